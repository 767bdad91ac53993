// Call-chain capture. It runs inside the overflow path, often the counter NMI, so it uses
// buffers made beforehand (one entry per CPU and interrupt level, the level's flag refusing a
// nested capture at the same level) and reads user stacks with the copy that never faults.
//
//   entry:  count | -128 | kernel ip | return ... | -512 | user ip | return ... |   (<= 255)
#include "trace/perf/pmc_callchain.h"

#include <climits>

#include "base/assertion.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/traps.h"
#include "x86/task/tls.h"

namespace kern {

namespace {

constexpr int callchain_levels = 4;

struct callchain_buffers {
    rcu_callback_head rcu;
    pmc_callchain_entry* cpu_entries[max_cpus];  // callchain_levels entries each
};

callchain_buffers* buffers;
long users;
sleeping_mutex buffers_mutex = SLEEPING_MUTEX_INIT(buffers_mutex);
s32 capturing[max_cpus][callchain_levels];

void buffers_free(callchain_buffers* b) {
    for (auto* entries : b->cpu_entries) object_free(entries);
    object_free(b);
}

void buffers_free_rcu(rcu_callback_head* h) { buffers_free(container_of(h, callchain_buffers, rcu)); }

void store(pmc_callchain_entry* entry, u64 address) {
    if (entry->count < callchain_max) entry->ip[entry->count++] = address;
}

void kernel_address(void* data, u32 address, int reliable) {
    if (reliable) store(static_cast<pmc_callchain_entry*>(data), address);
}
int kernel_stack(void*, const char*) { return 0; }
const stack_walk_ops kernel_walk = {kernel_address, kernel_stack, context_stack_walk_frames};

}  // namespace

long callchain_users() { return __atomic_load_n(&users, __ATOMIC_RELAXED); }

namespace {

int buffers_get_locked() {
    if (users == LONG_MAX) {
        KERN_ASSERT_WARN(users != LONG_MAX);
        return -22;
    }
    if (users) {
        if (!buffers) return -12;
        users++;
        return 0;
    }
    auto* b = static_cast<callchain_buffers*>(sized_alloc(sizeof(callchain_buffers), alloc_kernel | alloc_zero));
    if (!b) return -12;
    for (auto& entries : b->cpu_entries) {
        entries = static_cast<pmc_callchain_entry*>(
            sized_alloc(callchain_levels * sizeof(pmc_callchain_entry), alloc_kernel | alloc_zero));
        if (!entries) {
            buffers_free(b);
            return -12;
        }
    }
    __atomic_store_n(&buffers, b, __ATOMIC_RELEASE);
    users = 1;
    return 0;
}

void buffers_put_locked() {
    if (KERN_ASSERT_WARN(users > 0)) return;
    if (--users) return;
    callchain_buffers* b = buffers;
    __atomic_store_n(&buffers, nullptr, __ATOMIC_RELEASE);
    // Captures run with interrupts or preemption off: a grace period of that flavour has let
    // every capture that read the pointer finish.
    if (b) rcu_defer_call_sched_flavour(&b->rcu, buffers_free_rcu);
}

}  // namespace

int callchain_buffers_get() {
    mutex_acquire(&buffers_mutex);
    int rc = buffers_get_locked();
    mutex_release(&buffers_mutex);
    return rc;
}

void callchain_buffers_put() {
    mutex_acquire(&buffers_mutex);
    buffers_put_locked();
    mutex_release(&buffers_mutex);
}

void callchain_kernel_capture(pmc_callchain_entry* entry, register_frame* frame) {
    store(entry, frame->ip);
    stack_frames_walk(current_task(), frame, frame_stack_pointer(frame), frame->bp, &kernel_walk, entry);
}

// Each frame record (next frame pointer, return address) is read with the copy that stops at
// an unmapped page; the chain ends at an unreadable record, at a frame below the stack pointer
// or past the user split, and at a frame that does not move up the stack (a loop).
void callchain_user_capture(pmc_callchain_entry* entry, register_frame* frame) {
    store(entry, frame->ip);
    if (!current_address_space()) return;
    u32 fp = frame->bp, sp = frame->sp;
    while (entry->count < callchain_max) {
        if (fp < sp || fp > user_space_end - 8) break;
        u32 record[2];
        if (copy_from_user_space_nofault(record, reinterpret_cast<const void*>(uptr(fp)), 8)) break;
        store(entry, record[1]);
        if (record[0] <= fp) break;
        fp = record[0];
    }
}

pmc_callchain_entry* event_callchain_capture(register_frame* frame) {
    int level = in_nmi() ? 3 : in_hardirq() ? 2 : in_serving_softirq() ? 1 : 0;
    s32* flag = &capturing[this_cpu_id()][level];
    if (*flag) return nullptr;
    *flag = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    pmc_callchain_entry* entry = nullptr;
    if (callchain_buffers* b = __atomic_load_n(&buffers, __ATOMIC_ACQUIRE)) {
        entry = &b->cpu_entries[this_cpu_id()][level];
        entry->count = 0;
        register_frame* user = frame;
        if (!frame_from_user(frame)) {
            store(entry, callchain_kernel_marker);
            callchain_kernel_capture(entry, frame);
            task_record* t = current_task();
            user = (t && t->own_address_space) ? task_user_frame(t) : nullptr;
        }
        if (user) {
            if (entry->count < callchain_max) store(entry, callchain_user_marker);
            callchain_user_capture(entry, user);
        }
    }
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    *flag = 0;
    return entry;
}

}  // namespace kern
