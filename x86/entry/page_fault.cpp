// User page faults. A fault from kernel mode on a user address (a user copy) is resolved the
// same way when the region allows the access; otherwise the copy's fix-up reports -14.
#include "x86/entry/page_fault.h"

#include "base/lib/extable.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/reclaim/oom_kill.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/traps.h"
#include "trace/perf/pmc.h"

namespace kern {

namespace {

bool frame_is_user(const register_frame* f) { return (f->cs & 3) == 3 || (f->flags & (1u << 17)); }

void fault_signal(int signal, u32 error, u32 code, uptr address) {
    page_fault_signal_note(error, address);
    signal_info_record info = {signal, 0, fault_code(code), u32(address), {}};
    signal_force_info(signal, &info, current_task());
}

bool access_allowed(const region_record* r, u32 error) {
    if (error & pf_error_write) return r->flags & rf_write;
    if (error & pf_error_fetch) return r->flags & rf_exec;
    if (error & pf_error_present) return false;  // a read of a present page: no access at all
    return r->flags & (rf_read | rf_write | rf_exec);
}

}  // namespace

void page_fault_signal_note(u32 error, uptr address) {
    if (task_record* t = current_task()) {
        t->arch.trap_number = 14;
        t->arch.trap_error_code = error;
        t->arch.fault_address = u32(address);
    }
}

bool page_fault_user_address(register_frame* f, u32 error, uptr address) {
    if (address >= user_space_end || (error & pf_error_reserved)) return false;
    task_record* t = current_task();
    address_space_record* space = t ? t->own_address_space : nullptr;
    bool user = frame_is_user(f);
    if (!space || in_interrupt() || (!user && (preempt_count() & ~preempt_active))) return false;
    if (__atomic_load_n(&sw_event_users[sw_page_faults], __ATOMIC_RELAXED))
        event_software_count(u32(sw_page_faults), 1, f, address);
    rw_semaphore_record* sem = &space->region_sem;
    if (!rw_sem_try_read(sem)) {
        // A kernel access that may not fault here (no fix-up) must not sleep on the semaphore.
        if (!user && !kernel_exception_find(f->ip)) return false;
        rw_sem_read(sem);
    }
    region_record* r = region_find_or_grow(space, address);
    if (!r) {
        rw_sem_release_read(sem);
        if (!user) return false;
        fault_signal(sig_segv, error, 1, address);
        return true;
    }
    if (!access_allowed(r, error)) {
        rw_sem_release_read(sem);
        if (!user) return false;
        fault_signal(sig_segv, error, 2, address);
        return true;
    }
    u32 flags = (error & pf_error_write) ? fault_flag_write : 0;
    u32 ret = fault_entry(space, r, address, flags | fault_flag_killable);
    // A retry result means the semaphore was already given up (a fatal signal while waiting
    // for a page): a user access is repeated, or the task dies first. A kernel user copy goes
    // to its fix-up when the task is dying: repeated, it would fault again at once for as
    // long as the page stays locked, and the task would never reach its death.
    if (ret & fault_retry) return user || !fatal_signal_pending(t);
    rw_sem_release_read(sem);
    if (ret & fault_oom) {
        // The largest killable task goes, not whichever faulted; a user access is repeated
        // (or the task dies of its kill first).
        if (!user) return false;
        fault_oom_entry();
        return true;
    }
    if (ret & (fault_bus_error | fault_poison | fault_poison_large)) {
        if (!user) return false;
        fault_signal(sig_bus, error, 2, address);
        return true;
    }
    fault_count(t, ret);
    u32 kind = (ret & fault_major) ? u32(sw_major_faults) : u32(sw_minor_faults);
    if (__atomic_load_n(&sw_event_users[kind], __ATOMIC_RELAXED)) event_software_count(kind, 1, f, address);
    return true;
}

}  // namespace kern
