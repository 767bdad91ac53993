// The CPU hotplug core: the bitmaps, the CPU chain and its verdicts, the online references
// with their one writer, the forbidden switch and the take-down of the secondary CPUs.
#include "core/kernel/cpu_hotplug.h"

#include "base/lib/bitmap.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/cpu_teardown.h"

namespace kern {

// Keeps the CPU bitmaps, lets readers hold the online set stable against one writer, and takes the
// secondary CPUs down and up around system sleep. Readers take the reference mutex just long
// enough to change a count, while the writer keeps it for its whole section. The map mutex is the
// outer lock, held across a complete take-down or bring-back and around changes of the forbidden
// flag. The take-down notes each CPU it stopped in frozen_cpus_mask, and the bring-back empties
// that mask and starts those CPUs.
u32 cpu_possible_word = 1;
// Bit 0 alone is set at first, as in the words beside it, so only CPU 0 counts until the mask
// functions change that.
u32 cpu_present_word = 1;
u32 cpu_active_word = 1;
u32 cpu_hotplug_forbidden;
u32 frozen_cpus_mask;
int (*cpu_down_core_fn)(int cpu, int frozen) = nullptr;
notify_chain_raw cpu_notifier_chain = NOTIFY_CHAIN_RAW_INIT(cpu_notifier_chain);

namespace {

sleeping_mutex cpu_map_mutex = SLEEPING_MUTEX_INIT(cpu_map_mutex);

// The count changes only under the mutex. The writer field is also stored and read without it,
// hence the atomic accesses.
struct hotplug_ref {
    task_record* writer;
    sleeping_mutex mutex;
    u32 count;
};
hotplug_ref cpu_hotplug_ref = {nullptr, SLEEPING_MUTEX_INIT(cpu_hotplug_ref.mutex), 0};

void bit_set(u32* word, int cpu, u8 on) {
    // Numbers out of range are ignored, which also keeps the shift defined. The atomic operation
    // changes one bit without losing another CPU's concurrent update.
    if (cpu < 0 || cpu >= max_cpus) return;
    if (on)
        __atomic_fetch_or(word, 1u << cpu, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(word, ~(1u << cpu), __ATOMIC_SEQ_CST);
}

// Needs no mutex: only the running task stores itself as writer, so the answer about itself cannot
// change underneath it.
bool is_writer() {
    task_record* w = __atomic_load_n(&cpu_hotplug_ref.writer, __ATOMIC_ACQUIRE);
    return w && w == current_task();
}

}  // namespace

void cpu_mask_online_set(int cpu, u8 on) { bit_set(&cpu_online_word, cpu, on); }
void cpu_mask_possible_set(int cpu, u8 on) { bit_set(&cpu_possible_word, cpu, on); }
void cpu_mask_present_set(int cpu, u8 on) { bit_set(&cpu_present_word, cpu, on); }
void cpu_mask_active_set(int cpu, u8 on) { bit_set(&cpu_active_word, cpu, on); }
void cpu_mask_online_init(const u32* word) { cpu_online_word = *word; }
void cpu_mask_possible_init(const u32* word) { cpu_possible_word = *word; }
void cpu_mask_present_init(const u32* word) { cpu_present_word = *word; }

int cpu_notifier_add(notify_block* block) { return notify_chain_raw_add(&cpu_notifier_chain, block); }
int cpu_notifier_remove(notify_block* block) { return notify_chain_raw_remove(&cpu_notifier_chain, block); }

int cpu_notify_counted(unsigned long event, void* data, int n, int* count) {
    return notify_to_errno(notify_chain_raw_run_n(&cpu_notifier_chain, event, data, n, count));
}

void cpu_notify_must_succeed(unsigned long event, void* data) {
    // ud2 raises an invalid-opcode exception.
    if (cpu_notify_plain(event, data)) asm volatile("ud2");
}

// ---- online references

void cpus_hold_online() {
    // The writer already owns this mutex and would block on itself. The release skips the same
    // way, so a hold and its release must both fall inside the writer's section or both outside
    // it.
    if (is_writer()) return;
    mutex_acquire(&cpu_hotplug_ref.mutex);
    cpu_hotplug_ref.count++;
    mutex_release(&cpu_hotplug_ref.mutex);
}

void cpus_release_online() {
    if (is_writer()) return;
    mutex_acquire(&cpu_hotplug_ref.mutex);
    // Decrementing zero would wrap the count to 4294967295 and leave a writer waiting.
    if (!cpu_hotplug_ref.count) asm volatile("ud2");   // a release without a hold
    // The writer waits for the last reader; the mutex keeps it from leaving meanwhile.
    if (!--cpu_hotplug_ref.count && cpu_hotplug_ref.writer) task_wake(cpu_hotplug_ref.writer);
    mutex_release(&cpu_hotplug_ref.mutex);
}

// The caller holds cpu_map_lock, as a second writer would overwrite the writer field. It must hold
// no reference of its own, or it waits for itself.
void cpu_hotplug_exclusive_begin() {
    __atomic_store_n(&cpu_hotplug_ref.writer, current_task(), __ATOMIC_RELEASE);
    for (;;) {
        mutex_acquire(&cpu_hotplug_ref.mutex);
        // Returns with the mutex held; cpu_hotplug_exclusive_end releases it.
        if (!cpu_hotplug_ref.count) return;
        // Set before the mutex is dropped: the last reader's wake-up cannot fall between.
        __atomic_store_n(&current_task()->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
        mutex_release(&cpu_hotplug_ref.mutex);
        // New readers can still enter while the mutex is free, so the count is tested again after
        // each wake-up.
        run_scheduler();
    }
}

bool cpu_hotplug_exclusive_try_begin() {
    if (!mutex_try_acquire(&cpu_hotplug_ref.mutex)) return false;
    if (cpu_hotplug_ref.count) {
        mutex_release(&cpu_hotplug_ref.mutex);
        return false;
    }
    // Stored only once entry is certain, so a failed try leaves no trace.
    __atomic_store_n(&cpu_hotplug_ref.writer, current_task(), __ATOMIC_RELEASE);
    return true;
}

void cpu_hotplug_exclusive_end() {
    // Cleared while the mutex is still held, so the next reader does not find a stale writer to
    // wake.
    __atomic_store_n(&cpu_hotplug_ref.writer, static_cast<task_record*>(nullptr), __ATOMIC_RELEASE);
    mutex_release(&cpu_hotplug_ref.mutex);
}

// The two loads are separate, so writer and count may come from different moments.
cpu_hotplug_ref_state cpu_hotplug_ref_read() {
    return {__atomic_load_n(&cpu_hotplug_ref.writer, __ATOMIC_ACQUIRE), __atomic_load_n(&cpu_hotplug_ref.count, __ATOMIC_ACQUIRE)};
}

// ---- map lock and the forbidden switch

void cpu_map_lock() { mutex_acquire(&cpu_map_mutex); }
void cpu_map_unlock() { mutex_release(&cpu_map_mutex); }
bool cpu_map_try_lock() { return mutex_try_acquire(&cpu_map_mutex); }

void cpu_hotplug_forbid() {
    // Taking the lock waits out a change already running under it, so none is still in progress
    // when the flag is set.
    cpu_map_lock();
    cpu_hotplug_forbidden = 1;
    cpu_map_unlock();
}

void cpu_hotplug_allow() {
    cpu_map_lock();
    cpu_hotplug_forbidden = 0;
    cpu_map_unlock();
}

// Forbidding and allowing take the map lock, so the caller must not hold it.
int cpu_hotplug_pm_event(notify_block*, unsigned long event, void*) {
    switch (event) {
    case 1:
    case 3: cpu_hotplug_forbid(); return notify_ok;
    case 2:
    case 4: cpu_hotplug_allow(); return notify_ok;
    default: return notify_done;
    }
}

// ---- taking the secondary CPUs down

int secondary_cpus_take_down() {
    cpu_map_lock();
    u32 online = __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE) & ((1u << max_cpus) - 1);
    // The lowest online CPU stays up: with word 1011 in binary CPU 0 is kept and CPUs 1 and 3 go
    // down. An empty word is handled apart because the count of trailing zeros is undefined for 0.
    int first = online ? __builtin_ctz(online) : 0;
    frozen_cpus_mask = 0;
    nonboot_cpu_offline_batch_begin();
    log_printf(KERN_INFO "disabling the secondary CPUs\n");
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        // A CPU whose last take-down still waits for its death report is tried again.
        if (cpu == first || (!cpu_is_online(cpu) && !cpu_down_owed(cpu))) continue;
        int r = cpu_down_core_fn ? cpu_down_core_fn(cpu, 1) : -ebusy;
        if (r) {
            // CPUs already stopped keep their bits in frozen_cpus_mask, so
            // secondary_cpus_bring_back can still start them. The forbidden flag is not set on
            // this path.
            log_printf(KERN_ERR "taking CPU %d down failed: %d\n", cpu, r);
            nonboot_cpu_offline_batch_end();
            log_printf(KERN_ERR "the secondary CPUs are not disabled\n");
            cpu_map_unlock();
            return r;
        }
        // Marked only after success, so the CPU that failed is not among those brought back.
        __atomic_fetch_or(&frozen_cpus_mask, 1u << cpu, __ATOMIC_SEQ_CST);
    }
    nonboot_cpu_offline_batch_end();
    if (popcount32(cpu_online_word & 0xfu) > 1) asm volatile("ud2");
    // Written directly, since cpu_hotplug_forbid would take the map lock already held here.
    cpu_hotplug_forbidden = 1;   // until the resume path or cpu_hotplug_allow
    cpu_map_unlock();
    return 0;
}

void secondary_cpus_bring_back() {
    cpu_map_lock();
    cpu_hotplug_forbidden = 0;
    // Reading and emptying in one step means a second call finds nothing to start.
    u32 mask = __atomic_exchange_n(&frozen_cpus_mask, 0u, __ATOMIC_SEQ_CST);
    if (mask) {
        log_printf(KERN_INFO "enabling the secondary CPUs\n");
        nonboot_cpu_online_batch_begin();
        for (int cpu = 0; cpu < max_cpus; ++cpu) {
            if (!(mask & (1u << cpu))) continue;
            // A failure does not stop the loop. The CPU's bit is already gone, so a later call
            // will not try it again.
            if (int r = cpu_up_core(cpu, 1)) log_printf(KERN_ERR "bringing CPU %d back failed: %d\n", cpu, r);
        }
        nonboot_cpu_online_batch_end();
    }
    cpu_map_unlock();
}

}  // namespace kern
