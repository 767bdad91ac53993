// The log device: a read hands out the whole log at once (2816 bytes or more, from offset 0)
// and clears it; poll says whether records wait; three requests tell the record and log
// lengths and take the overflow flag. The node carries physical addresses: our roots make it
// 0600, and the requests need the administrator.
//
// A read stages the records in a kernel buffer and clears the slots and the index only once
// they reached the reader, so a bad buffer loses nothing:
//
//   stage [0, next) ... copy out ... next grew? stage the rest ... copy out
//   then zero [0, end) and CAS next end -> 0 (a writer in between: stage and copy again)
#include "x86/mce/mce_log.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"
#include "sched/work/cross_call.h"
#include "vfs/files/char_device.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

long (*mce_write_hook)(open_file* file, const char* user_buffer, u32 count, s64* position);

namespace {

sleeping_mutex mce_device_read_mutex = SLEEPING_MUTEX_INIT(mce_device_read_mutex);
spinlock mce_device_open_lock = SPINLOCK_INIT("mce_device_open_lock");
u32 mce_device_open_count;
u32 mce_device_open_exclusive;
u32 mce_first_read_done;

constexpr u32 record_size = sizeof(machine_check_record);
constexpr u32 two_ticks_us = 2 * 10000;

bool slot_finished(const machine_check_record* slot) { return __atomic_load_n(&slot->finished, __ATOMIC_ACQUIRE); }

// A writer that claimed a slot gets two ticks to publish it.
bool slot_wait(const machine_check_record* slot) {
    for (u32 t = 0;; t += 10) {
        if (slot_finished(slot)) return true;
        if (t >= two_ticks_us) return false;
        delay_us(10);
    }
}

void tsc_sample(void* samples) { static_cast<u64*>(samples)[this_cpu(this_cpu_number)] = tsc_read(); }

}  // namespace

int mce_device_open(inode_record* inode, open_file* file) {
    {
        spinlock_guard g(mce_device_open_lock);
        bool want_exclusive = file->status_flags & mce_open_exclusive_flag;
        if (mce_device_open_exclusive || (want_exclusive && mce_device_open_count)) return -ebusy;
        mce_device_open_count++;
        if (want_exclusive) mce_device_open_exclusive = 1;
    }
    return open_nonseekable(inode, file);
}

int mce_device_release(inode_record*, open_file*) {
    spinlock_guard g(mce_device_open_lock);
    mce_device_open_count--;
    mce_device_open_exclusive = 0;
    return 0;
}

long mce_device_read(open_file*, char* user_buffer, u32 count, s64* position) {
    // The samples are 64 bits wide: a record's whole time stamp is compared with them.
    auto* samples = static_cast<u64*>(sized_alloc(max_cpus * sizeof(u64), alloc_kernel));
    auto* staging = static_cast<machine_check_record*>(sized_alloc(mce_log_bytes, alloc_kernel));
    if (!samples || !staging) {
        object_free(samples);
        object_free(staging);
        return -enomem;
    }
    mutex_acquire(&mce_device_read_mutex);
    long result = 0;
    bool first = !mce_first_read_done;
    mce_first_read_done = 1;
    if ((first && count < record_size) || *position != 0 || count < mce_log_bytes) {
        result = -einval;
    } else {
        u32 staged = 0;  // records copied out so far
        u32 end = 0;     // slots looked at so far
        bool fault = false;
        for (;;) {
            u32 next = __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE);
            if (next > mce_log_slots) next = mce_log_slots;
            if (next > end) {
                u32 from = staged;
                for (u32 i = end; i < next; i++) {
                    // A slot still unfinished after two ticks is cleared with the others and
                    // skipped; the time-stamp pass below catches it if it was published late.
                    if (slot_wait(&mce_log.entry[i]) && staged < mce_log_slots) staging[staged++] = mce_log.entry[i];
                }
                end = next;
                if (copy_to_user_space(user_buffer + from * record_size, staging + from,
                                       (staged - from) * record_size)) {
                    fault = true;
                    break;
                }
                continue;
            }
            // All of [0, end) reached the reader: clear it and reset the index, unless a
            // writer claimed a slot meanwhile.
            for (u32 i = 0; i < end; i++) __builtin_memset(&mce_log.entry[i], 0, record_size);
            __atomic_thread_fence(__ATOMIC_RELEASE);
            u32 expected = end;
            if (__atomic_compare_exchange_n(&mce_log.next, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                break;
        }
        if (fault) {
            result = -efault;
        } else {
            // Writers that claimed a slot before the reset and published it since: a record
            // finished but older than its CPU's sample.
            rcu_wait_grace_sched_flavour();
            for (int c = 0; c < max_cpus; c++) samples[c] = ~0ull;
            cross_call_all(tsc_sample, samples, true);
            for (u32 i = 0; i < mce_log_slots && !fault; i++) {
                machine_check_record* slot = &mce_log.entry[i];
                if (!slot_finished(slot) || staged >= mce_log_slots) continue;
                u32 cpu = slot->cpu_full;
                if (cpu >= u32(max_cpus) || slot->tsc >= samples[cpu]) continue;
                if (copy_to_user_space(user_buffer + staged * record_size, slot, record_size)) {
                    fault = true;
                    break;
                }
                staged++;
                __builtin_memset(slot, 0, record_size);
            }
            result = fault ? -efault : long(staged * record_size);
        }
    }
    mutex_release(&mce_device_read_mutex);
    object_free(staging);
    object_free(samples);
    return result;
}

u32 mce_device_poll(open_file* file, poll_table_record* table) {
    poll_wait(file, &mce_log_waitq, table);
    return __atomic_load_n(&mce_log.next, __ATOMIC_ACQUIRE) ? poll_in | poll_read_normal : 0;
}

long mce_device_ioctl(open_file*, u32 command, uptr argument) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    u32 value;
    switch (command) {
    case mce_ioctl_record_length: value = record_size; break;
    case mce_ioctl_log_length: value = mce_log_slots; break;
    case mce_ioctl_flags_take: {
        // Taken only once the reader has it: a bad address leaves the flags as they were.
        u32 flags = __atomic_load_n(&mce_log.flags, __ATOMIC_ACQUIRE);
        do {
            if (copy_to_user_space(reinterpret_cast<void*>(argument), &flags, sizeof flags)) return -efault;
        } while (!__atomic_compare_exchange_n(&mce_log.flags, &flags, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
        return 0;
    }
    default: return -enotty;
    }
    if (copy_to_user_space(reinterpret_cast<void*>(argument), &value, sizeof value)) return -efault;
    return 0;
}

long mce_device_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    auto hook = __atomic_load_n(&mce_write_hook, __ATOMIC_ACQUIRE);
    if (!hook) return -einval;
    return hook(file, user_buffer, count, position);
}

const file_ops mce_device_ops = {.read = mce_device_read,
                                 .write = mce_device_write,
                                 .poll = mce_device_poll,
                                 .ioctl = mce_device_ioctl,
                                 .open = mce_device_open,
                                 .release = mce_device_release};

#if !KERN_IMAGE
void mce_log_device_reset() {
    mce_device_open_count = mce_device_open_exclusive = mce_first_read_done = 0;
    mce_write_hook = nullptr;
    __builtin_memset(mce_trigger_path, 0, sizeof mce_trigger_path);
}
#endif

namespace {

int mce_device_init() {
    return chardev_register_whole(mce_device_major, mce_device_minor, 1, "machine_check", &mce_device_ops);
}
KERN_INIT_CALL(mce_device_init);

}  // namespace

}  // namespace kern
