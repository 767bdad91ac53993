// Leaving the old image and setting up the new one: the point of no return, the stack moved
// to its final top, credentials installed, task name and dumpable mode.
#include "base/lib/string.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/rwlock.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/process/resource_limit.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/task_trace.h"
#include "irq_time/timers/posix_timers.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/remote_access.h"
#include "memory/space/mmap.h"
#include "memory/space/mprotect.h"
#include "memory/space/pagetable.h"
#include "memory/objects/sized_alloc.h"
#include "trace/perf/pmc.h"
#include "vfs/exec/dumpable.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/elf_format.h"
#include "vfs/exec/exec_internal.h"
#include "vfs/files/open_file.h"
#include "x86/task/ldt.h"
#include "x86/paging/mmap_layout.h"
#include "x86/paging/page_table.h"
#include "x86/task/thread.h"
#include "x86/task/thread_copy.h"

namespace kern {

// Turns the running task into the new program in stages that share one request. exec_switch_mm
// comes first: it ends the other threads and makes the prepared space the task's own, which
// exec_new_image_setup and exec_args_setup then work on through own_address_space.
// exec_new_image_setup compares the caller's present credentials with those in the request, so it
// has to run before exec_credentials_install hands them over. The name and dumpable helpers below
// serve these stages and other callers alike.
u32 setuid_dump_mode;

namespace {

constexpr u32 personality_read_implies_exec = 0x400000;
constexpr u32 dumpable_mask = 3;

}  // namespace

// Keeps what follows the last slash, at most 15 bytes, and fills the rest with zeros, so the
// result is terminated: "/sbin/init" gives "init" and twelve zeros. A path ending in a slash gives
// an empty name.
void exec_task_name_of(char out[16], const char* file_name) {
    const char* base = file_name;
    for (const char* p = file_name; *p; p++)
        if (*p == '/') base = p + 1;
    u32 i = 0;
    for (; i < 15 && base[i]; i++) out[i] = base[i];
    for (; i < 16; i++) out[i] = 0;
}

// Every error return comes before the spaces are exchanged. Until then new_space stays in the
// request and exec_run drops it on failure; afterwards it is null and the task owns the space.
int exec_switch_mm(exec_request* request) {
    task_record* self = current_task();
    if (int err = exec_threads_end(self)) return err;
    self->exit_notify_signal = sig_chld;
    posix_timers_delete_all(self->signal_record);
    signal_timer_flush_all();
    if (int err = exec_handler_table_unshare(self)) return err;
    if (self->leader_task && self->leader_task != self) panic_halt("exec: the caller is not its process's leader");

    address_space_record* fresh = request->new_space;
    // The space gets its own reference to the program file, separate from the request's, and any
    // file it already named is let go.
    if (fresh->exe_file) file_put(fresh->exe_file);
    fresh->exe_file = request->file;
    if (request->file) file_get(request->file);
    exec_task_name_of(request->task_name, request->file_name);
    // The argument pages were charged to the old space. They must be taken back while
    // own_address_space still points there, because the accounting finds its target through that
    // pointer.
    exec_arg_size_account(request, 0);

    address_space_record* old = self->own_address_space;
    address_space_release_on_exit(self, old);
    // Taken and dropped at once: getting past this point means that a writer already holding the
    // old space's region_sem has finished.
    if (old) {
        rw_sem_read(&old->region_sem);
        rw_sem_release_read(&old->region_sem);
    }
    // The task's own and active space become the new one (the request's reference moves to
    // the task). A process's active space is its own and holds no reference of its own; a
    // kernel thread's borrowed one does, and adoption gives it back.
    if (old) {
        // Both pointers change under the task's lock, so a reader holding it sees them agree.
        // Interrupts are off while the space is loaded.
        spinlock_acquire(&self->task_pointer_lock);
        self->own_address_space = fresh;
        self->active_address_space = fresh;
        u32 f = irq_save();
        address_space_load(fresh);
        irq_restore(f);
        spinlock_release(&self->task_pointer_lock);
    } else {
        address_space_adopt(fresh);
        address_space_drop(fresh);  // the adoption's hold: the task's reference is the request's
    }
    address_space_owner_set(fresh, self);
    mmap_layout_select(fresh);
    if (old) {
        process_signal_record* sig = self->signal_record;
        // The recorded high-water mark can lag behind the present count, so the larger one is
        // used: a mark of 300 pages with 340 resident reports 340. The process's maximum is only
        // ever raised.
        u32 rss = u32(old->resident[resident_file] + old->resident[resident_anon]);
        u32 hi = old->hiwater_resident > rss ? old->hiwater_resident : rss;
        if (sig && hi > sig->max_resident) sig->max_resident = hi;
        address_space_owner_update(old);
        address_space_put(old);
    }
    // The point of no return.
    request->new_space = nullptr;
    // A kernel caller such as program_run arrives with the limit at ~0u so that its kernel strings
    // can be read. The new program must be held to user addresses again.
    current_thread()->user_address_limit = user_space_end - 1;
    __atomic_fetch_and(&self->task_flags, ~(0x400000u | task_flag_kernel_thread | 0x8000u | task_flag_forked_no_exec),
                       __ATOMIC_RELAXED);
    thread_flush_on_exec();
    // exec_header_prepare only noted these bits; clearing them this late leaves the personality
    // untouched when an exec fails earlier. exec_args_setup picks the default stack mode from what
    // remains.
    self->personality &= ~request->personality_clear;
    return 0;
}

void exec_new_image_setup(exec_request* request) {
    task_record* self = current_task();
    address_space_record* space = self->own_address_space;
    mmap_layout_select(space);
    // The alternate signal stack lay in the old image's memory, which is no longer mapped for this
    // task.
    self->alt_stack_base = self->alt_stack_size = 0;
    const credentials* c = current_creds();
    // From the credentials the caller runs with: a change of identity the new credentials
    // bring is told to the space when they are installed.
    if (c->effective_uid == c->real_uid && c->effective_gid == c->real_gid)
        mm_dumpable_set(space, 1);
    else
        mm_dumpable_set(space, setuid_dump_mode);
    task_name_set(self, request->task_name);
    event_name_change_notify(self);
    // The new real ids are set against the caller's present effective ids: a new real uid of 1000
    // under a present effective uid of 0 takes this branch, 1000 under 1000 the other.
    if (request->creds->real_uid != c->effective_uid || request->creds->real_gid != c->effective_gid) {
        self->parent_death_signal = 0;
        // A new identity: the old one's counters may not watch the new image.
        event_task_exit(self);
    } else {
        exec_dumpability_check(request, request->file);
        if (request->interpreter_flags & exec_interp_not_dumpable) mm_dumpable_set(space, setuid_dump_mode);
    }
    self->self_exec_generation++;
    // Handler addresses belong to the old image. exec_switch_mm has already made the table
    // private, so the reset does not reach a process that shared it.
    signal_handlers_reset(self, false);
    exec_close_on_exec();
    event_exec_enable(self);
}

// Moves the temporary stack region down from the end of user space to its final top, sets its
// protection and gives it room to grow. The strings keep their place within the region, so each
// recorded address drops by the same shift.
int exec_args_setup(exec_request* request, u32 stack_top, u32 stack_mode) {
    task_record* self = current_task();
    address_space_record* space = self->own_address_space;
    region_record* r = request->stack_region;
    stack_top = u32(page_round_up(stack_top_align_random(stack_top)));
    if (stack_top < mmap_min_address) return -enomem;
    // The moved region must stay above the lowest mappable address: with a minimum of 0x10000 and
    // a top of 0x12000, three pages do not fit.
    if (r->end - r->start >= stack_top - mmap_min_address) return -enomem;
    // Relies on stack_top being no higher than the region's end. An end of 0xc0000000 and a top of
    // 0xbf800000 give 0x800000, and an argument top of 0xbffffe00 becomes 0xbf7ffe00.
    u32 shift = u32(r->end) - stack_top;
    request->arg_top -= shift;
    space->arg_start = request->arg_top;
    if (request->loader_position) request->loader_position -= shift;
    request->exec_position -= shift;

    rw_sem_write(&space->region_sem);
    int err = 0;
    u32 flags;
    if (stack_mode == elf_stack_enable)
        flags = 0x100177;
    else if (stack_mode == elf_stack_disable)
        flags = 0x100173;
    else
        flags = (self->personality & personality_read_implies_exec) ? 0x100177 : 0x100173;
    // The set-up marks stay on while the region is being moved and come off only once that has
    // succeeded.
    flags |= space->default_flags | exec_stack_setup_flags;
    region_record* prev = nullptr;
    err = region_protection_change(r, &prev, r->start, r->end, flags);
    if (!err && shift) {
        uptr old_start = r->start, old_end = r->end;
        uptr new_start = old_start - shift, new_end = old_end - shift;
        // Finding this same region from the lower address shows that no other region lies in the
        // gap it is about to cover.
        if (region_find(space, new_start) != r) {
            // The region is first widened to span both places, then its pages move, then it
            // shrinks to the new range. For 0xbfffd000 to 0xc0000000 and a shift of 0x800000, it
            // starts at 0xbf7fd000 throughout and finally ends at 0xbf800000.
            err = -efault;
        } else if (region_adjust(r, new_start, old_end, r->page_offset, nullptr)) {
            err = -enomem;
        } else if (pagetables_move_range(r, old_start, r, new_start, u32(old_end - old_start)) !=
                   u32(old_end - old_start)) {
            err = -enomem;
        } else {
            unmap_batch batch;
            unmap_batch_begin(&batch, space, false);
            uptr ceiling = r->next ? r->next->start : 0;
            // When the ranges overlap, only the part above the new end may lose its page tables,
            // as the rest now serves the moved pages. Three pages shifted by one free just the
            // topmost page's range.
            if (new_end > old_start)
                pagetables_free_range(&batch, new_end, old_end, new_end, ceiling);
            else
                pagetables_free_range(&batch, old_start, old_end, new_end, ceiling);
            unmap_batch_end(&batch, new_end, old_end);
            region_adjust(r, new_start, new_end, r->page_offset, nullptr);
        }
    }
    if (!err) {
        r->flags &= ~exec_stack_setup_flags;
        u32 limit = resource_limit_current(3);
        // Infinity is kept out of the rounding because the test below compares for equality with
        // it.
        if (limit != limit_infinity) limit &= ~4095u;
        u32 size = u32(r->end - r->start);
        uptr target;
        // Room for 128 KiB more is made at once unless the limit is smaller: a 0x3000 region under
        // a limit of 0x10000 grows to 0x10000 in total. The sum is taken in 64 bits so that it
        // cannot wrap.
        if (limit != limit_infinity && u64(size) + 0x20000 > limit)
            target = r->end - limit;
        else
            target = r->start - 0x20000;
        space->stack_start = request->arg_top;
        if (region_grow_stack(r, target)) err = -efault;
    }
    rw_sem_release_write(&space->region_sem);
    return err;
}

// Ends what credentials_prepare began: the mutex it took is released here. Clearing request->creds
// tells exec_record_free neither to abort the credentials nor to release the mutex a second time.
// The first hook still finds the new credentials in the request, the second does not.
void exec_credentials_install(exec_request* request) {
    task_record* self = current_task();
    sechook_exec_committing_creds(request);
    creds_commit(request->creds);
    request->creds = nullptr;
    sechook_exec_committed_creds(request);
    mutex_release(&self->signal_record->creds_change_mutex);
}

void task_name_set(task_record* task, const char* name) {
    spinlock_acquire(&task->task_pointer_lock);
    // Fired before the wipe, while the task still carries its old name.
    tracepoint_fire(tracepoint_task_rename, task, name);
    memset(task->command_name, 0, sizeof task->command_name);
    // The zeros are ordered before the new bytes, and strlcpy keeps the last byte zero, so a
    // reader without the lock may see a partial name but still finds a terminator.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    strlcpy(task->command_name, name, sizeof task->command_name);
    spinlock_release(&task->task_pointer_lock);
}

// The buffer must be as large as command_name, since strncpy pads it to that full size.
char* task_name_copy(char* buffer, task_record* task) {
    spinlock_acquire(&task->task_pointer_lock);
    strncpy(buffer, task->command_name, sizeof task->command_name);
    spinlock_release(&task->task_pointer_lock);
    return buffer;
}

void mm_dumpable_set(address_space_record* space, u32 mode) {
    if (!space) return;
    switch (mode) {
    case 0:
        // The low bit goes first: leaving mode 2, stored as 3, passes through 2, where the other
        // order would briefly read as mode 1.
        __atomic_fetch_and(&space->flags, ~1u, __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&space->flags, ~2u, __ATOMIC_SEQ_CST);
        break;
    case 1:
        __atomic_fetch_or(&space->flags, 1u, __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&space->flags, ~2u, __ATOMIC_SEQ_CST);
        break;
    case 2:
        // The high bit goes first, so a change from 0 to 2 never reads as mode 1 in between. The
        // stored value ends as 3.
        __atomic_fetch_or(&space->flags, 2u, __ATOMIC_SEQ_CST);
        __atomic_fetch_or(&space->flags, 1u, __ATOMIC_SEQ_CST);
        break;
    default:
        break;
    }
}

// Stored values 2 and 3 both read as mode 2. Unlike the setter, this needs a space that is not
// null.
u32 mm_dumpable_get(const address_space_record* space) {
    u32 m = __atomic_load_n(&space->flags, __ATOMIC_RELAXED) & dumpable_mask;
    return m > 2 ? 2 : m;
}

}  // namespace kern
