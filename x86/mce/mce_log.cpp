// The machine-check event log: records are kept without a lock (a slot is claimed by
// compare-exchange on the next index and published by its finished flag), offered to the
// decoder chain first, and announced to the device's readers and the trigger program.
//
//   writer:  claim i (CAS next i -> i+1) ... copy ... barrier ... slot[i].finished = 1
//   reader:  sees next, waits for finished, copies; resets next by CAS (x86/mce/mce_log_device.cpp)
#include "x86/mce/mce_log.h"

#include "base/delay.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/kernel/user_helper.h"
#include "memory/objects/sized_alloc.h"
#include "services/symbol_table.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/mce/mce_events.h"

namespace kern {

mce_log_buffer mce_log;
u32 mce_notify_pending;
notify_chain_atomic mce_decoder_chain = NOTIFY_CHAIN_ATOMIC_INIT(mce_decoder_chain);
wait_head_record mce_log_waitq = WAIT_HEAD_INIT(mce_log_waitq);
char mce_trigger_path[mce_trigger_path_size];

namespace {

// Orders the trigger's stores against the readers' copies of the path.
spinlock trigger_lock = SPINLOCK_INIT("mce_trigger_lock");
ratelimit_state decoder_hint_limit = KERN_RATELIMIT_INIT(60 * 100, 2);

void trigger_run(work_item*);
work_item trigger_job = WORK_ITEM_INIT(trigger_run);

// The job's copy of the path and its argument vector live until the helper is done with them.
struct trigger_args {
    char path[mce_trigger_path_size];
    const char* argv[2];
};
const char* const no_environment[] = {nullptr};

void trigger_args_free(user_helper_request* r) { object_free(r->data); }

void trigger_run(work_item*) {
    auto* a = static_cast<trigger_args*>(sized_alloc(sizeof(trigger_args), alloc_kernel));
    if (!a) return;
    {
        spinlock_guard g(trigger_lock);
        __builtin_memcpy(a->path, mce_trigger_path, mce_trigger_path_size);
    }
    a->path[mce_trigger_path_size - 1] = 0;
    if (!a->path[0]) {
        object_free(a);
        return;
    }
    a->argv[0] = a->path;
    a->argv[1] = nullptr;
    user_helper_request* r = user_helper_prepare(a->path, a->argv, no_environment, alloc_kernel);
    if (!r) {
        object_free(a);
        return;
    }
    user_helper_set_hooks(r, nullptr, trigger_args_free, a);
    user_helper_run(r, user_helper_mode_no_wait);
}

}  // namespace

void mce_log_record(machine_check_record* m) {
    tracepoint_fire(tracepoint_machine_check_record, static_cast<const machine_check_record*>(m));
    if (notifier_chain_call_atomic(&mce_decoder_chain.first, 0, m) == notify_stop) return;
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
    wait_queue_wake(&mce_log_waitq, 1, 1, nullptr);
    // Queueing an item already pending does nothing; before the queues exist there is no one
    // to run the program.
    if (__atomic_load_n(&mce_trigger_path[0], __ATOMIC_ACQUIRE) && system_work_queue_ready())
        system_work_enqueue(&trigger_job);
    static ratelimit_state rs = KERN_RATELIMIT_INIT(60 * 100, 2);
    if (ratelimit_allow(&rs, __func__)) log_printf(KERN_INFO "Machine check events logged\n");
    return 1;
}

void mce_deferred_notify() {
    mce_notify();
    mce_action_optional_schedule();
}

void mce_record_print(const machine_check_record* m) {
    log_printf(KERN_EMERG "CPU %u: Machine Check Exception: bank %u global status %#llx status %#llx\n",
               m->cpu_full, m->bank, (unsigned long long)m->global_status, (unsigned long long)m->status);
    if (m->ip) {
        const char* kind = (m->global_status & mcg_status_eipv) ? "exact" : "inexact";
        if (m->code_segment == 0x60) {
            char name[symbol_format_size];
            symbol_format_with_offset(name, uptr(m->ip));
            log_printf(KERN_EMERG "%s ip %02x:%#010llx %s\n", kind, m->code_segment, (unsigned long long)m->ip, name);
        } else {
            log_printf(KERN_EMERG "%s ip %02x:%#010llx\n", kind, m->code_segment, (unsigned long long)m->ip);
        }
    }
    log_printf(KERN_EMERG "TSC %llx", (unsigned long long)m->tsc);
    if (m->address) log_printf(" address %llx", (unsigned long long)m->address);
    if (m->misc) log_printf(" misc %llx", (unsigned long long)m->misc);
    log_printf("\n");
    u32 microcode = m->cpu_full < u32(max_cpus) ? per_cpu(percpu_cpu_info, int(m->cpu_full)).microcode : 0;
    log_printf(KERN_EMERG "vendor %u cpuid %#x time %llu package %u apic %x microcode %x\n", m->vendor,
               m->cpuid_eax, (unsigned long long)m->wall_seconds, m->package_id, m->apic_id, microcode);
    machine_check_record copy = *m;
    if (notifier_chain_call_atomic(&mce_decoder_chain.first, 0, &copy) == notify_stop) return;
    if (ratelimit_allow(&decoder_hint_limit, __func__))
        log_printf(KERN_EMERG "Run the records through a machine-check decoder for details\n");
}

namespace {

// Up to about six ticks for a writer that claimed a slot to publish it.
bool slot_wait_finished(const machine_check_record* slot, u32 us) {
    for (u32 t = 0;; t += 10) {
        if (__atomic_load_n(&slot->finished, __ATOMIC_ACQUIRE)) return true;
        if (t >= us) return false;
        delay_us(10);
    }
}

}  // namespace

int mce_decoder_register(notify_block* block) {
    if (int err = notify_chain_atomic_add(&mce_decoder_chain, block)) return err;
    // Show the new decoder what is logged already. The slots stay: the log device still owes
    // them to its reader.
    u32 done = 0;
    for (;;) {
        u32 next = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
        if (next > mce_log_slots) next = mce_log_slots;
        if (next <= done) break;
        for (u32 i = done; i < next; i++) {
            machine_check_record* slot = &mce_log.entry[i];
            if (!slot_wait_finished(slot, 3 * 2 * 10000)) {
                log_printf(KERN_INFO "MCE: skipping a record still being written\n");
                continue;
            }
            machine_check_record copy = *slot;
            notifier_chain_call_atomic(&mce_decoder_chain.first, 0, &copy);
        }
        done = next;
    }
    return 0;
}

int mce_decoder_unregister(notify_block* block) { return notify_chain_atomic_remove(&mce_decoder_chain, block); }

long mce_trigger_show(char* page) {
    spinlock_guard g(trigger_lock);
    u32 n = 0;
    for (; n < mce_trigger_path_size - 1 && mce_trigger_path[n]; n++) page[n] = mce_trigger_path[n];
    page[n++] = '\n';
    page[n] = 0;
    return long(n);
}

// The program runs with full credentials: only the administrator names it, and only by an
// absolute path (or none). A path that does not fit is refused rather than cut to another.
long mce_trigger_store(const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    size_t len = 0;
    while (len < count && text[len] && text[len] != '\n') len++;
    if (len >= mce_trigger_path_size) return -einval;
    if (len && text[0] != '/') return -einval;
    spinlock_guard g(trigger_lock);
    // Relaxed stores: notification tests the first byte without the lock.
    for (size_t i = 0; i < mce_trigger_path_size; i++)
        __atomic_store_n(&mce_trigger_path[i], i < len ? text[i] : 0, __ATOMIC_RELAXED);
    return long(count);
}

}  // namespace kern
