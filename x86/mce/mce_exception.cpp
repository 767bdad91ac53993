// The machine-check exception. Every CPU that takes it gathers its banks, then all of them meet
// in a rendezvous so that one (the monarch, first to arrive) judges the whole machine:
//
//   arrive: arrivals++ gives each CPU its order; spin until all online CPUs are in
//   scan:    in order of arrival (turn == order), each CPU grades and logs its banks
//   leave:   turn++; the monarch waits for turn > CPUs, reigns (grades every CPU's worst
//            record, panics if need be), then resets; the others wait for turn == 0
//
// A CPU that never arrives makes the others time out: with tolerance 0 that panics, else each
// goes on alone with the CPU marked missing.
#include "base/delay.h"
#include "base/hw.h"
#include "base/preempt.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "core/log/kernel_log.h"
#include "core/log/taint.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "irq_time/irq/irq_work.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_queue.h"
#include "services/lockup_detector.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/user_return.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_log.h"
#include "x86/task/thread.h"

namespace kern {

// Judges a machine check on each CPU and carries out the verdict: mce_handle_exception grades the
// local banks, settles the outcome with the other CPUs through the shared counters, then halts,
// marks the current task for recovery or signals it. Work that cannot be done inside the exception
// is handed on: page numbers travel through a per-CPU ring to a work item, and a marked task finds
// its details in the recovery table when mce_action_required_notify runs. The fatal paths go
// through mce_fatal_halt, which returns while the fake-panic switch is on, so the code after each
// call has to cope with that.
s32 mce_entry_count;
s32 mce_rendezvous_arrivals;
s32 mce_rendezvous_turn;
s32 mce_global_no_way_out;
s32 mce_fatal_entered;
s32 mce_cpu_missing;
s32 mce_fake_panic;
s32 mce_fake_panic_count;
mce_recovery_slot mce_recovery_table[mce_recovery_slots];

// Pages with action-optional errors: the exception on this CPU is the producer and the work item
// queued to the same CPU is the consumer. Start equal to end means empty.
KERN_PERCPU(mce_action_ring, mce_ao_ring);

void (*machine_check_vector)(register_frame* frame, u32 error) = mce_unexpected_exception;

namespace {

void ao_work_fn(work_item*) { mce_action_optional_work(); }
void deferred_fn(nmi_callback_item*) { mce_deferred_notify(); }

KERN_PERCPU(work_item, mce_ao_work) = WORK_ITEM_INIT(ao_work_fn);
KERN_PERCPU(nmi_callback_item, mce_deferred_item) = {0, nullptr, deferred_fn};

constexpr s64 step_ns = 100;

// Counts only CPUs 0 to 3: an online word of 0x7 gives 3.
int online_cpus() { return __builtin_popcount(__atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE) & 0xf); }

void delay_100ns() {
    // A rate in kHz divided by 10000 is the number of ticks in 100 ns, rounded up: 2400000 kHz
    // gives 240 ticks. A rate of zero gives zero ticks, and the delay ends at once.
    u64 ticks = (u64(__atomic_load_n(&tsc_khz, __ATOMIC_RELAXED)) + 9999) / 10000;
    u64 start = tsc_read();
    while (tsc_read() - start < ticks) cpu_relax();
}

s32 load(const s32& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

void ring_push(u32 page) {
    mce_action_ring* r = &this_cpu(mce_ao_ring);
    u16 next = u16((r->end + 1) % mce_ring_slots);
    // One slot stays unused so that a full ring differs from an empty one; the ring therefore
    // holds mce_ring_slots - 1 pages.
    if (next == r->start) return;  // full: dropped
    r->pages[r->end] = page;
    // The release store comes after the page is written, so a consumer that sees the new end also
    // sees the page.
    __atomic_store_n(&r->end, next, __ATOMIC_RELEASE);
}

void schedule_ao_work() {
    const mce_action_ring* r = &this_cpu(mce_ao_ring);
    // If the work queues are not up yet, the pages stay in the ring until a later call finds them
    // ready.
    if (r->start != r->end && system_work_queue_ready())
        system_work_enqueue_on_cpu(this_cpu_id(), &this_cpu(mce_ao_work));
}

void rendezvous_reset() {
    __atomic_store_n(&mce_global_no_way_out, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mce_rendezvous_arrivals, 0, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The turn is cleared last, behind a full fence, because the waiting CPUs leave as soon as
    // they see zero. One of them may take another machine check straight away and must then find
    // the arrival count already cleared.
    __atomic_store_n(&mce_rendezvous_turn, 0, __ATOMIC_RELEASE);
}

// Returns this CPU's order of arrival (1 = monarch), or -1 for no rendezvous (switched off or
// timed out); no_way_out comes back as the machine's.
int rendezvous_enter(bool* no_way_out) {
    if (!load(mce_monarch_timeout_us)) return -1;
    s64 timeout = s64(load(mce_monarch_timeout_us)) * 1000;
    // The verdict is added before the arrival is announced. Once the arrival count is complete,
    // the sum therefore holds every CPU's vote, and a nonzero sum means that at least one CPU
    // cannot go on.
    __atomic_add_fetch(&mce_global_no_way_out, *no_way_out ? 1 : 0, __ATOMIC_ACQ_REL);
    int order = __atomic_add_fetch(&mce_rendezvous_arrivals, 1, __ATOMIC_ACQ_REL);
    while (load(mce_rendezvous_arrivals) != online_cpus()) {
        if (mce_rendezvous_wait_step(timeout)) {
            __atomic_store_n(&mce_global_no_way_out, 0, __ATOMIC_RELEASE);
            return -1;
        }
        // The budget is counted in steps, not read from a clock, and what the arrival loop uses up
        // is missing from the wait for the turn below. A timeout of 1000 us allows about 10000
        // steps for both together.
        timeout -= step_ns;
        delay_100ns();
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    *no_way_out = load(mce_global_no_way_out) != 0;
    if (order == 1) {
        // Opens the scan for the monarch. Each CPU adds one to the turn when it leaves, which lets
        // the next order in, so the banks are graded by one CPU at a time.
        __atomic_store_n(&mce_rendezvous_turn, 1, __ATOMIC_RELEASE);
    } else {
        while (load(mce_rendezvous_turn) < order) {
            if (mce_rendezvous_wait_step(timeout)) {
                __atomic_store_n(&mce_global_no_way_out, 0, __ATOMIC_RELEASE);
                return -1;
            }
            timeout -= step_ns;
            delay_100ns();
        }
    }
    return order;
}

// The monarch's judgement over every CPU's worst record.
void reign() {
    int worst = 0;
    const char* msg = nullptr;
    const machine_check_record* worst_rec = nullptr;
    for (int c = 0; c < max_cpus; c++) {
        const char* m = nullptr;
        const machine_check_record* r = &per_cpu(mce_seen_record, c);
        int sev = mce_severity_grade(r, load(mce_tolerance), &m);
        // A strict comparison keeps the lowest-numbered CPU's record when several are equally bad.
        if (sev > worst) {
            worst = sev;
            msg = m;
            worst_rec = r;
        }
    }
    if (worst > mce_sev_action_required && load(mce_tolerance) < 3)
        mce_fatal_halt("Fatal machine check", worst_rec, msg);
    // All CPUs came in, yet none holds a record worse than "keep": nothing explains the exception,
    // so the machine is not trusted to continue unless tolerance is 3 or more.
    if (worst <= mce_sev_keep && load(mce_tolerance) < 3)
        mce_fatal_halt("Machine check from unknown source", nullptr, nullptr);
    // Clears the records so that the next judgement does not grade leftovers from this one. The
    // other CPUs are still held in rendezvous_leave, so none is writing its record now.
    for (int c = 0; c < max_cpus; c++) per_cpu(mce_seen_record, c) = machine_check_record{};
}

// 0 when the rendezvous ended normally, -1 when this CPU falls back to deciding alone.
int rendezvous_leave(int order) {
    if (order < 0) {
        // Dropping out also resets the counters: CPUs waiting for a turn of zero are let go, and
        // the next exception starts counting afresh.
        rendezvous_reset();
        return -1;
    }
    s64 timeout = s64(load(mce_monarch_timeout_us)) * 1000;
    __atomic_add_fetch(&mce_rendezvous_turn, 1, __ATOMIC_ACQ_REL);
    if (order == 1) {
        // The turn started at 1 and each CPU adds one, so with four CPUs it reaches 5 when the
        // last has finished its scan. Only then are all the seen records complete for reign.
        while (load(mce_rendezvous_turn) <= online_cpus()) {
            if (mce_rendezvous_wait_step(timeout)) {
                rendezvous_reset();
                return -1;
            }
            timeout -= step_ns;
            delay_100ns();
        }
        reign();
        rendezvous_reset();
        return 0;
    }
    while (load(mce_rendezvous_turn) != 0) {
        if (mce_rendezvous_wait_step(timeout)) {
            rendezvous_reset();
            return -1;
        }
        timeout -= step_ns;
        delay_100ns();
    }
    return 0;
}

bool ao_address_usable(const machine_check_record* m) {
    if (!(m->status & mci_status_miscv) || !(m->status & mci_status_addrv)) return false;
    // The low six bits of misc give the lowest valid address bit, so 12 or less locates the error
    // within one 4 KiB page. Bits 6 to 8 give the address mode, where 2 is a physical address. For
    // example, 0x8c passes: its low bits are 12 and its mode is 2.
    return (m->misc & 0x3f) <= 12 && ((m->misc >> 6) & 7) == 2;
}

}  // namespace

void mce_action_optional_schedule() { schedule_ao_work(); }

void machine_check_entry(register_frame* f, u32 error) {
    __atomic_load_n(&machine_check_vector, __ATOMIC_ACQUIRE)(f, error);
}

void mce_unexpected_exception(register_frame*, u32) {
    log_printf(KERN_ERR "CPU#%d: unexpected machine check exception\n", this_cpu_id());
}

// One polling step for all the rendezvous loops: 0 means keep waiting, 1 means time is up.
int mce_rendezvous_wait_step(s64 remaining_ns) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    // Another CPU is bringing the machine down: its report is what counts.
    if (load(mce_fatal_entered) > 0 && !load(mce_fake_panic))
        for (;;) cpu_relax();
    // If the timeout is set to zero while CPUs are already waiting, they go on waiting without a
    // limit.
    if (!load(mce_monarch_timeout_us)) return 0;
    if (remaining_ns < step_ns) {
        if (load(mce_tolerance) < 1)
            mce_fatal_halt("Timeout synchronizing machine check over CPUs", nullptr, nullptr);
        // Reached with tolerance 1 or more, or with tolerance 0 when a fake panic let
        // mce_fatal_halt return. The mark makes a later fatal report mention the silent CPUs.
        __atomic_store_n(&mce_cpu_missing, 1, __ATOMIC_RELEASE);
        return 1;
    }
    // CPUs can spin here for a long time, which the lockup detectors would otherwise report as a
    // hang.
    lockup_detectors_touch();
    return 0;
}

void mce_fatal_halt(const char* message, const machine_check_record* final, const char* explanation) {
    bool fake = load(mce_fake_panic) != 0;
    if (!fake) {
        if (__atomic_add_fetch(&mce_fatal_entered, 1, __ATOMIC_ACQ_REL) > 1)
            for (;;) cpu_relax();  // the first CPU's panic is on its way
        lock_debugging_off();
        if (console_level) console_level = 15;
    } else if (__atomic_add_fetch(&mce_fake_panic_count, 1, __ATOMIC_ACQ_REL) > 1) {
        return;
    }
    u32 n = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
    if (n > mce_log_slots) n = mce_log_slots;
    // Corrected errors print first, then uncorrected ones, and the record that decided the panic
    // last, where it is most likely to remain on the screen. The second loop skips that record so
    // that it does not appear twice.
    for (u32 i = 0; i < n; i++) {
        const machine_check_record* m = &mce_log.entry[i];
        if (m->finished && (m->status & mci_status_val) && !(m->status & mci_status_uc)) mce_record_print(m);
    }
    for (u32 i = 0; i < n; i++) {
        const machine_check_record* m = &mce_log.entry[i];
        if (!m->finished || !(m->status & mci_status_val) || !(m->status & mci_status_uc)) continue;
        if (final && m->status == final->status && m->address == final->address && m->cpu == final->cpu &&
            m->bank == final->bank)
            continue;
        mce_record_print(m);
    }
    if (final) mce_record_print(final);
    if (load(mce_cpu_missing)) log_printf(KERN_EMERG "Some CPUs didn't answer in synchronization\n");
    if (explanation) log_printf(KERN_EMERG "Machine check: %s\n", explanation);
    if (fake) {
        log_printf(KERN_EMERG "Fake kernel panic: %s\n", message);
        return;
    }
    // A reboot delay that is already set is respected; only zero is replaced by the machine-check
    // default.
    if (__atomic_load_n(&panic_timeout_s, __ATOMIC_RELAXED) == 0)
        __atomic_store_n(&panic_timeout_s, mce_panic_timeout_s, __ATOMIC_RELAXED);
    panic_halt("%s", message);
}

void mce_handle_exception(register_frame* f, u32) {
    __atomic_add_fetch(&mce_entry_count, 1, __ATOMIC_ACQ_REL);
    this_cpu(machine_check_event_count)++;
    if (mce_bank_count) {
        s32 tolerance = load(mce_tolerance);
        int worst = 0;
        const char* msg = nullptr;
        u32 to_clear = 0;
        machine_check_record m, worst_rec;
        mce_record_setup(&m);
        m.global_status = mce_bank_read(msr_mcg_status);
        // The saved instruction pointer is used only when the hardware marks it as valid for
        // restarting or as related to the error.
        if (f && (m.global_status & (mcg_status_ripv | mcg_status_eipv))) {
            m.ip = f->ip;
            m.code_segment = u8(f->cs);
            // In virtual-8086 mode the low bits of the code segment are not a privilege level, so
            // they are forced to 3 to make the record count as user mode.
            if (f->flags & eflags_vm) m.code_segment |= 3;
        }
        if (mce_rip_msr) m.ip = mce_bank_read(mce_rip_msr);
        // Stored before the scan, so that reign has a current record for this CPU even if no bank
        // turns out worse.
        this_cpu(mce_seen_record) = m;
        worst_rec = m;

        // Does any bank already say the machine cannot go on?
        bool no_way_out = false;
        // A first pass over the status registers alone, ending at the first fatal bank. The
        // verdict has to be known before the rendezvous, because that is where it is shared.
        for (u32 i = 0; i < mce_bank_count && !no_way_out; i++) {
            m.status = mce_bank_read(mce_bank_status_msr(i));
            const char* why;
            if (mce_severity_grade(&m, tolerance, &why) > mce_sev_action_required) {
                no_way_out = true;
                msg = why;
            }
        }
        // Without a restart address the interrupted code cannot simply resume.
        bool kill = !(m.global_status & mcg_status_ripv);

        // On success no_way_out becomes the whole machine's verdict, so a CPU with harmless banks
        // also logs them fully when another CPU's are fatal. A CPU that times out while counting
        // arrivals keeps its own verdict.
        int order = rendezvous_enter(&no_way_out);

        for (u32 i = 0; i < mce_bank_count; i++) {
            if (!mce_banks[i].control) continue;
            m.misc = 0;
            m.address = 0;
            m.bank = u8(i);
            m.status = mce_bank_read(mce_bank_status_msr(i));
            if (!(m.status & mci_status_val)) continue;
            if (!mce_exception_class(m.status) && !no_way_out) continue;
            taint_flag_add(taint_machine_check);
            const char* why = nullptr;
            int sev = mce_severity_grade(&m, tolerance, &why);
            // A corrected error is the poller's unless the machine goes down.
            if (sev == mce_sev_keep && !no_way_out) continue;
            // The bit is set even for a grade of none, so such a bank is cleared too although
            // nothing is logged. A 32-bit mask can stand for banks 0 to 31 only.
            to_clear |= 1u << i;
            if (sev == mce_sev_none) continue;
            mce_aux_read(&m, i);
            if (sev == mce_sev_action_optional && ao_address_usable(&m)) ring_push(u32(m.address >> 12));
            mce_log_record(&m);
            if (sev > worst) {
                worst = sev;
                msg = why;
                worst_rec = m;
                // Must be written before rendezvous_leave, since the monarch reads it as soon as
                // the last CPU has passed its turn on.
                this_cpu(mce_seen_record) = m;
            }
        }
        // When the machine is going down, the banks keep their contents.
        if (!no_way_out)
            for (u32 i = 0; i < mce_bank_count; i++)
                if (to_clear & (1u << i)) mce_bank_clear(mce_bank_status_msr(i));

        // Without a completed rendezvous nobody has judged the whole machine, so this CPU decides
        // from its own worst record alone.
        if (rendezvous_leave(order) < 0) no_way_out = worst > mce_sev_action_required;

        if (tolerance < 3) {
            if (no_way_out) {
                mce_fatal_halt("Fatal machine check on current CPU", &worst_rec, msg);
            } else if (worst == mce_sev_action_required) {
                // The task is dealt with on its way back to user mode.
                mce_recovery_slot* slot = nullptr;
                for (mce_recovery_slot& s : mce_recovery_table) {
                    s32 free = 0;
                    // The compare-exchange lets several CPUs claim slots at once without a lock.
                    // The notify flag is set only after the slot is filled, so the task finds
                    // complete data.
                    if (__atomic_compare_exchange_n(&s.in_use, &free, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                        slot = &s;
                        break;
                    }
                }
                if (!slot) mce_fatal_halt("Too many concurrent recoverable errors", &worst_rec, msg);
                else {
                    slot->task = current_task();
                    slot->address = worst_rec.address;
                    slot->restartable = u32(m.global_status & mcg_status_ripv);
                    thread_flag_set(current_thread(), tif_mce_notify);
                }
            } else if (kill) {
                // A kernel frame without a restart address cannot be resumed, and signalling
                // whatever kernel thread runs here would not help.
                if (!f || !frame_from_user(f))
                    mce_fatal_halt("Fatal machine check on current CPU", &worst_rec,
                                   "no restart address in kernel context");
                else
                    signal_force(sig_bus, current_task());
            }
        }

        if (worst > 0) {
            // With interrupts enabled in the interrupted code, readers can be woken directly.
            // Otherwise that code may be holding a lock the wakeup needs, so the job is put off
            // through the callback queue.
            if (f && (f->flags & (eflags_if | eflags_vm))) {
                mce_notify();
                schedule_ao_work();
            } else {
                nmi_callback_queue(&this_cpu(mce_deferred_item));
            }
        }
        // Clears the in-progress bit. While it is set, another machine check would shut the
        // processor down, so this has to be reached before returning.
        msr_write_safe(msr_mcg_status, 0, 0);
    }
    __atomic_sub_fetch(&mce_entry_count, 1, __ATOMIC_ACQ_REL);
    cpuid(0, 0);  // serialise
}

void mce_action_optional_work() {
    mce_action_ring* r = &this_cpu(mce_ao_ring);
    for (;;) {
        preempt_disable();
        u16 start = __atomic_load_n(&r->start, __ATOMIC_ACQUIRE);
        bool empty = start == __atomic_load_n(&r->end, __ATOMIC_ACQUIRE);
        // The page is read before start moves on, because from then on the exception may reuse the
        // slot. When the ring is empty the value read is simply ignored.
        u32 page = r->pages[start];
        if (!empty) __atomic_store_n(&r->start, u16((start + 1) % mce_ring_slots), __ATOMIC_RELEASE);
        preempt_enable();
        if (empty) return;
        memory_failure_report(page, 18, 0);
    }
}

void mce_action_required_notify() {
    task_record* t = current_task();
    mce_recovery_slot* slot = nullptr;
    for (mce_recovery_slot& s : mce_recovery_table)
        if (__atomic_load_n(&s.in_use, __ATOMIC_ACQUIRE) && s.task == t) {
            slot = &s;
            break;
        }
    if (!slot) {
        mce_fatal_halt("Action required: task lost in the recovery table", nullptr, nullptr);
        // Reached only with a fake panic, where mce_fatal_halt comes back and there is no slot to
        // work on.
        return;
    }
    thread_flag_clear(current_thread(), tif_mce_notify);
    log_printf(KERN_ERR "Uncorrected hardware memory error in user-access at %llx\n",
               (unsigned long long)slot->address);
    u32 flags = memory_failure_action_required | (slot->restartable ? 0 : memory_failure_not_restartable);
    if (memory_failure_report(u32(slot->address >> 12), 18, flags) < 0) {
        log_printf(KERN_ERR "Memory error not recovered\n");
        signal_force(sig_bus, t);
    }
    // The task pointer is cleared before the slot is released; in the other order it could wipe
    // out the entry of a CPU that had just claimed the slot.
    slot->task = nullptr;
    __atomic_store_n(&slot->in_use, 0, __ATOMIC_RELEASE);
}

// There is no page recovery here: an action-optional report only logs; a task that touched the
// page is given SIGBUS by the caller.
int memory_failure_report(u32 page, int vector, u32 flags) {
    if (!(flags & memory_failure_action_required)) {
        log_printf(KERN_ERR "MCE %#x: uncorrected error in page %#x ignored (vector %d)\n", page, page, vector);
        return 0;
    }
    log_printf(KERN_ERR "MCE %#x: action required error in page %#x not recoverable\n", page, page);
    // The negative result is what makes mce_action_required_notify send SIGBUS. The
    // not-restartable flag makes no difference to it.
    return -eio;
}

s32 mce_fake_panic_get() { return load(mce_fake_panic); }

// Every store re-arms the machinery, even one that repeats the current value: the rendezvous
// counters, the panic counts and the missing mark go back to zero. The switch itself changes last,
// so a CPU that sees the new setting also sees the cleared counts.
void mce_fake_panic_set(s32 on) {
    rendezvous_reset();
    __atomic_store_n(&mce_fatal_entered, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mce_fake_panic_count, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mce_cpu_missing, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mce_fake_panic, on ? 1 : 0, __ATOMIC_RELEASE);
}

}  // namespace kern
