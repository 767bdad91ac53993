// Least form of the machine-check event log until its device exists: records are kept
// without a lock (a slot is claimed by compare-exchange on the next index and published by its
// finished flag), a notification only says that events were logged.
#include "x86/mce/mce_log.h"

#include "base/log.h"
#include "sched/work/cross_call.h"

namespace kern {

mce_log_buffer mce_log;
u32 mce_notify_pending;

void mce_log_record(machine_check_record* m) {
    __atomic_store_n(&m->finished, 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    u32 i;
    for (;;) {
        i = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
        // Past the slots still holding an unread record.
        while (i < mce_log_slots && __atomic_load_n(&mce_log.entry[i].finished, __ATOMIC_ACQUIRE)) i++;
        if (i >= mce_log_slots) {
            // Full: the oldest records stay, the new one is dropped.
            __atomic_fetch_or(&mce_log.flags, mce_log_overflow, __ATOMIC_RELAXED);
            return;
        }
        u32 expected = __atomic_load_n(&mce_log.next, __ATOMIC_RELAXED);
        if (expected > i) continue;  // another writer took it meanwhile
        if (__atomic_compare_exchange_n(&mce_log.next, &expected, i + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            break;
    }
    machine_check_record* slot = &mce_log.entry[i];
    *slot = *m;
    slot->finished = 0;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&slot->finished, 1, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&m->finished, 1, __ATOMIC_RELAXED);
    __atomic_fetch_or(&mce_notify_pending, 1u, __ATOMIC_RELEASE);
}

int mce_notify() {
    if (!(__atomic_fetch_and(&mce_notify_pending, ~1u, __ATOMIC_ACQ_REL) & 1)) return 0;
    static ratelimit_state rs = KERN_RATELIMIT_INIT(60 * 100, 2);
    if (ratelimit_allow(&rs, __func__)) log_printf(KERN_INFO "Machine check events logged\n");
    return 1;
}

void mce_deferred_notify() {
    mce_notify();
    const mce_action_ring* r = &this_cpu(mce_ao_ring);
    if (r->start != r->end) mce_action_optional_work();
}

void mce_record_print(const machine_check_record* m) {
    log_printf(KERN_EMERG "CPU %u: Machine Check Exception: bank %u global status %#llx status %#llx\n",
               m->cpu_full, m->bank, (unsigned long long)m->global_status, (unsigned long long)m->status);
    if (m->ip)
        log_printf(KERN_EMERG "%s ip %02x:%#010llx\n", (m->global_status & mcg_status_eipv) ? "exact" : "inexact",
                   m->code_segment, (unsigned long long)m->ip);
    log_printf(KERN_EMERG "TSC %llx", (unsigned long long)m->tsc);
    if (m->address) log_printf(" address %llx", (unsigned long long)m->address);
    if (m->misc) log_printf(" misc %llx", (unsigned long long)m->misc);
    log_printf("\n");
    log_printf(KERN_EMERG "vendor %u cpuid %#x time %llu package %u apic %x\n", m->vendor, m->cpuid_eax,
               (unsigned long long)m->wall_seconds, m->package_id, m->apic_id);
}

}  // namespace kern
