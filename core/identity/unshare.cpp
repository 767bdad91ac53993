// Taking back what a process shares (its file-system context, its open-files table, its
// namespaces), the exec path's private open-files table, and the set-tid-address call.
#include "core/identity/unshare.h"

#include "base/spinlock.h"
#include "core/process/clone_flags.h"
#include "core/identity/namespace_set.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"

namespace kern {

namespace {

// Thread, handlers, memory, files, fs context, semaphore undo and the mount, host-name,
// shared-memory and network namespaces.
constexpr u32 unshare_allowed = 0x4c070f00;
constexpr u32 unshare_inseparable = clone_thread | clone_share_handlers | clone_share_memory;

}  // namespace

int private_files_table_make(u32 flags, descriptor_table** out) {
    *out = nullptr;
    descriptor_table* files = current_task()->files;
    if (!(flags & clone_share_files) || !files || __atomic_load_n(&files->count, __ATOMIC_ACQUIRE) < 2) return 0;
    int err;
    descriptor_table* copy = fd_table_dup(files, &err);
    if (!copy) return err;
    *out = copy;
    return 0;
}

int private_files_for_exec(descriptor_table** displaced) {
    *displaced = nullptr;
    descriptor_table* copy;
    if (int err = private_files_table_make(clone_share_files, &copy)) return err;
    if (!copy) return 0;
    task_record* self = current_task();
    spinlock_irqsave_guard g(&self->task_pointer_lock);
    *displaced = self->files;
    self->files = copy;
    return 0;
}

int unshare_call(u32 flags) {
    if (flags & ~unshare_allowed) return -einval;
    task_record* self = current_task();
    address_space_record* space = self->own_address_space;
    // These cannot be taken back while another task uses the space; alone, nothing changes.
    if ((flags & unshare_inseparable) && space && __atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) > 1)
        return -einval;
    if (flags & clone_new_mount_ns) flags |= clone_share_fs_context;

    fs_context* new_fs = nullptr;
    fs_context* fs = self->fs;
    if ((flags & clone_share_fs_context) && fs) {
        s32 users;
        {
            spinlock_irqsave_guard g(&fs->lock);
            users = fs->users;
        }
        if (users != 1 && !(new_fs = fs_context_copy(fs))) return -enomem;
    }
    descriptor_table* new_files;
    if (int err = private_files_table_make(flags, &new_files)) {
        if (new_fs) fs_context_put(new_fs);
        return err;
    }
    namespace_set* new_ns = nullptr;
    if (int err = nsset_unshare(flags, &new_ns, new_fs ? new_fs : fs)) {
        if (new_fs) fs_context_put(new_fs);
        if (new_files) files_table_put(new_files);
        return err;
    }
    // No undo records exist yet: dropping them (new shared-memory namespace, undo named)
    // has nothing to do.
    if (new_ns) nsset_switch(self, new_ns);
    fs_context* old_fs = nullptr;
    descriptor_table* old_files = nullptr;
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        if (new_fs) {
            old_fs = self->fs;
            self->fs = new_fs;
        }
        if (new_files) {
            old_files = self->files;
            self->files = new_files;
        }
    }
    if (old_fs) fs_context_put(old_fs);
    if (old_files) files_table_put(old_files);
    return 0;
}

s32 tid_address_set_call(u32 address) {
    task_record* self = current_task();
    self->exit_tid_address = address;
    return task_number_ns(self, id_link_task, task_id_namespace(self));
}

}  // namespace kern
