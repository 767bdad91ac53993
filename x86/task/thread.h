#pragma once
// The thread record at the base of every 8 KB kernel stack, and how the running code finds it.
#include "base/types.h"

namespace kern {

struct task_record;

constexpr u32 kernel_stack_size = 8192;

// How an interrupted system call restarts: a callback and the argument words it needs.
struct restart_record {
    long (*callback)(restart_record*);
    u32 args[6];
};

struct thread_record {
    task_record* owner_task;
    void* execution_domain;
    u32 flag_word;          // set by other CPUs too: locked bit operations only
    u32 status_word;        // changed only by the owning thread
    u32 cpu_number;
    s32 nesting_count;      // preemption | soft-interrupt | hard-interrupt | NMI depths
    u32 user_address_limit; // highest address the user-copy routines accept
    restart_record restart;
    u32 sysenter_return_ip;
    u32 interrupted_stack_ptr;
    u32 user_access_fault;
};
static_assert(offsetof(thread_record, flag_word) == 8);
static_assert(offsetof(thread_record, nesting_count) == 20);

// flag_word bits (bit numbers)
constexpr u32 tif_syscall_trace = 0;
constexpr u32 tif_notify_resume = 1;
constexpr u32 tif_signal_pending = 2;
constexpr u32 tif_need_resched = 3;
constexpr u32 tif_single_step = 4;
constexpr u32 tif_irq_return = 5;
constexpr u32 tif_syscall_emu = 6;

// status_word values
constexpr u32 ts_polling = 0x4;
constexpr u32 ts_restore_sigmask = 0x8;

// nesting_count layout
constexpr s32 preempt_unit = 0x1;
constexpr s32 softirq_unit = 0x100;      // while soft-interrupt work runs
constexpr s32 softirq_disable_unit = 0x200;
constexpr s32 hardirq_unit = 0x10000;
constexpr s32 nmi_unit = 0x4000000;
constexpr s32 preempt_active = 0x10000000;
constexpr s32 preempt_mask = 0xff;
constexpr s32 softirq_mask = 0xff00;
constexpr s32 hardirq_mask = 0x3ff0000;

inline thread_record* thread_of_stack(uptr sp) {
    return reinterpret_cast<thread_record*>(sp & ~uptr(kernel_stack_size - 1));
}

#if KERN_IMAGE
inline thread_record* current_thread() {
    uptr sp;
    asm("movl %%esp, %0" : "=r"(sp));
    return thread_of_stack(sp);
}
#else
// The host build has no kernel stacks by default: each host thread carries a record of its
// own, and the kernel-stack fixture points this at the record at the base of its stack.
// Null means the host thread's own default record; constant-initialised, so a read is one
// thread-local load with no initialisation call, as the image's stack mask is one instruction.
extern thread_local constinit thread_record* host_current_thread;
thread_record* host_default_thread();
inline thread_record* current_thread() {
    thread_record* t = host_current_thread;
    return __builtin_expect(t != nullptr, 1) ? t : host_default_thread();
}
#endif

inline bool thread_flag_test(const thread_record* t, u32 bit) {
    return __atomic_load_n(&t->flag_word, __ATOMIC_RELAXED) & (1u << bit);
}
inline void thread_flag_set(thread_record* t, u32 bit) {
    __atomic_fetch_or(&t->flag_word, 1u << bit, __ATOMIC_SEQ_CST);
}
inline void thread_flag_clear(thread_record* t, u32 bit) {
    __atomic_fetch_and(&t->flag_word, ~(1u << bit), __ATOMIC_SEQ_CST);
}

}  // namespace kern
