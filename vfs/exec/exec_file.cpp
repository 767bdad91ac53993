// The program file: opened by name for execution (execute permission asked at open, no other
// step checks it), its writers denied while it runs, read and checked as exec needs; the
// close-on-exec sweep, the console for the first program, and the library call.
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_internal.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"

namespace kern {
namespace {

constexpr u32 mount_flag_no_exec = 0x4;
constexpr u16 mode_type_mask = 0xf000, mode_regular = 0x8000;

open_file* open_for_execution(const char* name, bool library) {
    open_request r = {open_large_file, 0, u32(may_exec | may_open), lookup_open};
    open_file* f = open_by_path_core(descriptor_cwd, name, &r, lookup_follow);
    if (is_err(f)) return f;
    inode_record* inode = f->inode;
    int err = 0;
    if (!inode || (inode->mode & mode_type_mask) != mode_regular)
        err = library ? -einval : -eacces;
    else if (f->path.mount && (f->path.mount->flags & mount_flag_no_exec))
        err = -eacces;
    if (err) {
        file_put(f);
        return err_ptr<open_file>(err);
    }
    return f;
}

}  // namespace

open_file* exec_file_open(const char* name) {
    open_file* f = open_for_execution(name, false);
    if (is_err(f)) return f;
    // Writers are denied while the program runs: a negative count.
    inode_record* inode = f->inode;
    s32 w = __atomic_load_n(&inode->writers, __ATOMIC_RELAXED);
    do {
        if (w > 0) {
            file_put(f);
            return err_ptr<open_file>(-etxtbsy);
        }
    } while (!__atomic_compare_exchange_n(&inode->writers, &w, w - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return f;
}

bool exec_inode_readable(open_file* file) { return inode_access_check(file->inode, may_read) == 0; }

void exec_close_on_exec() {
    descriptor_table* t = current_task()->files;
    if (!t) return;
    spinlock_acquire(&t->lock);
    for (u32 word = 0;; word++) {
        descriptor_array* a = t->current;
        if (word * 32 >= a->size) break;
        u32 bits = a->close_on_exec[word];
        if (!bits) continue;
        a->close_on_exec[word] = 0;
        spinlock_release(&t->lock);
        for (u32 b = 0; b < 32; b++)
            if (bits & (1u << b)) close_call(int(word * 32 + b));
        spinlock_acquire(&t->lock);
    }
    spinlock_release(&t->lock);
}

open_file* exec_console_open() { return open_by_kernel_path("/dev/console", 2, 0); }

int library_load_call(const char* user_name) {
    char* name = user_name_fetch(user_name);
    if (is_err(name)) return int(ptr_err(name));
    open_file* f = open_for_execution(name, true);
    path_name_free(name);
    if (is_err(f)) return int(ptr_err(f));
    int err = f->ops ? exec_library_formats_try(f) : -enoexec;
    file_put(f);
    return err;
}

}  // namespace kern
