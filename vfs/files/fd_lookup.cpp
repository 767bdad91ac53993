// Descriptor lookups without locks: the current array is read inside a read-side section and
// a file's count is raised only from a non-zero value, so a file in its last put is refused.
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {

open_file* lookup(u32 fd, bool raw) {
    open_file* f = nullptr;
    rcu_reader_enter();
    f = fd_slot_lookup_rcu(fd);
    if (f && ((!raw && (f->mode & file_mode_path_only)) || !file_get_unless_zero(f))) f = nullptr;
    rcu_reader_exit();
    return f;
}

open_file* lookup_light(u32 fd, int* needs_put, bool raw) {
    *needs_put = 0;
    descriptor_table* t = current_task()->files;
    if (t && __atomic_load_n(&t->count, __ATOMIC_ACQUIRE) == 1) {
        // Only this task uses the table: nobody can close the descriptor under us.
        open_file* f = fd_slot_lookup_rcu(fd);
        if (f && !raw && (f->mode & file_mode_path_only)) return nullptr;
        return f;
    }
    open_file* f = lookup(fd, raw);
    if (f) *needs_put = 1;
    return f;
}

}  // namespace

open_file* fd_slot_lookup_rcu(u32 fd) {
    descriptor_table* t = current_task()->files;
    if (!t) return nullptr;
    descriptor_array* a = __atomic_load_n(&t->current, __ATOMIC_ACQUIRE);
    if (fd >= __atomic_load_n(&a->size, __ATOMIC_RELAXED)) return nullptr;
    return __atomic_load_n(&a->files[fd], __ATOMIC_ACQUIRE);
}

open_file* file_from_descriptor(u32 fd) { return lookup(fd, false); }
open_file* file_from_descriptor_raw(u32 fd) { return lookup(fd, true); }
open_file* file_from_descriptor_light(u32 fd, int* needs_put) { return lookup_light(fd, needs_put, false); }
open_file* file_from_descriptor_light_raw(u32 fd, int* needs_put) { return lookup_light(fd, needs_put, true); }

void fd_put_light(open_file* file, int needs_put) {
    if (needs_put) file_put(file);
}

}  // namespace kern
