// User space and the freezable kernel threads frozen while a writer and a reader stream a
// numbered sequence through a pipe on two other CPUs: both park, nothing moves while frozen,
// and after the thaw the reader gets every word in order. The pair play user tasks: no kernel
// thread flag, and after every call the pending check that the return to user space makes.
#include "base/delay.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/wait_child.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "base/wake_source.h"
#include "services/early_suspend.h"
#include "services/freezer.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "x86/interrupts/apic.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u32 chunk_words = 1024;
constexpr u32 total_words = 2u << 20;   // 8 MB

open_file* rd;
open_file* wr;
volatile u32 words_read;
volatile long failure;
volatile u32 finished;
task_record* pair[2];

// What a user task does between calls: it freezes in signal delivery when asked.
void user_return_point() {
    if (!thread_flag_test(current_thread(), tif_signal_pending)) return;
    signal_info_record info{};
    signal_action action{};
    signal_next_for_delivery(&info, &action, nullptr);
}

void become_user_task(int which) {
    task_record* self = current_task();
    __atomic_fetch_and(&self->task_flags, ~(task_flag_kernel_thread | task_flag_no_freeze), __ATOMIC_SEQ_CST);
    current_thread()->user_address_limit = ~0u;   // the pipe's user copies read kernel buffers
    pair[which] = self;
}

bool interrupted(long n) { return n == -erestart_sys || n == -eintr; }

int writer(void*) {
    become_user_task(0);
    auto* buf = static_cast<u32*>(sized_alloc(chunk_words * 4, alloc_kernel));
    u32 next = 0;
    while (buf && next < total_words) {
        for (u32 i = 0; i < chunk_words; i++) buf[i] = next + i;
        u32 off = 0;
        while (off < chunk_words * 4) {
            long n = wr->ops->write(wr, reinterpret_cast<char*>(buf) + off, chunk_words * 4 - off, nullptr);
            user_return_point();
            if (n > 0) {
                off += u32(n);
            } else if (!interrupted(n)) {
                failure = n;
                next = total_words;
                break;
            }
        }
        next += chunk_words;
    }
    object_free(buf);
    __atomic_fetch_add(&finished, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

int reader(void*) {
    become_user_task(1);
    auto* buf = static_cast<u8*>(sized_alloc(chunk_words * 4, alloc_kernel));
    u32 fill = 0, expect = 0;
    while (buf && expect < total_words) {
        long n = rd->ops->read(rd, reinterpret_cast<char*>(buf) + fill, chunk_words * 4 - fill, nullptr);
        user_return_point();
        if (n <= 0) {
            if (interrupted(n)) continue;
            failure = n ? n : -1;
            break;
        }
        fill += u32(n);
        u32 words = fill / 4;
        for (u32 i = 0; i < words; i++)
            if (reinterpret_cast<u32*>(buf)[i] != expect++) failure = -1000 - long(expect);
        for (u32 i = 0; i < fill - words * 4; i++) buf[i] = buf[words * 4 + i];
        fill -= words * 4;
        __atomic_store_n(&words_read, expect, __ATOMIC_RELEASE);
        if (failure) break;
    }
    object_free(buf);
    __atomic_fetch_add(&finished, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

bool frozen(task_record* t) { return __atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE) & task_flag_frozen; }

}  // namespace

KERN_IMAGE_TEST(freezing_stops_a_pipe_pair_and_thaw_loses_no_data) {
    wr = pipe_create_write_end(0);
    rd = pipe_create_read_end(wr, 0);
    image_expect(!is_err(wr) && !is_err(rd));
    words_read = 0;
    failure = 0;
    finished = 0;
    pair[0] = pair[1] = nullptr;
    system_thread_fn jobs[2] = {writer, reader};
    task_record* threads[2];
    int self = this_cpu_id(), placed = 0;
    for (int i = 0; i < 2; i++) {
        threads[i] = system_thread_spawn(jobs[i], nullptr, -1, "%s", i ? "freeze_reader" : "freeze_writer");
        image_expect(!is_err(threads[i]));
        for (int c = placed; c < max_cpus; c++)
            if (c != self && (cpu_online_mask() & (1u << c))) {
                system_thread_pin_cpu(threads[i], c);
                placed = c + 1;
                break;
            }
        task_record_get(threads[i]);
        task_wake(threads[i]);
    }
    // Under way first, then freeze the way a suspend does.
    for (int k = 0; k < 20000 && __atomic_load_n(&words_read, __ATOMIC_ACQUIRE) < 65536; k++) delay_us(500);
    image_expect(__atomic_load_n(&words_read, __ATOMIC_ACQUIRE) >= 65536);
    // A suspend runs with the display side off, so without the main wake lock.
    wakeup_release(&main_wake_lock);
    image_expect_eq(processes_freeze(), 0);
    image_expect_eq(kernel_threads_freeze(), 0);
    image_expect(pair[0] && pair[1] && frozen(pair[0]) && frozen(pair[1]));
    image_expect_eq(oom_killer_off, 1);
    u32 at_freeze = __atomic_load_n(&words_read, __ATOMIC_ACQUIRE);
    delay_us(200000);
    image_expect_eq(__atomic_load_n(&words_read, __ATOMIC_ACQUIRE), at_freeze);
    kernel_threads_thaw();
    processes_thaw();
    wakeup_hold(&main_wake_lock);
    image_expect_eq(oom_killer_off, 0);
    for (int k = 0; k < 240000 && __atomic_load_n(&finished, __ATOMIC_ACQUIRE) < 2; k++) delay_us(500);
    image_expect_eq(finished, 2u);
    image_expect_eq(failure, 0);
    image_expect_eq(words_read, total_words);
    image_expect(!frozen(pair[0]) && !frozen(pair[1]));
    for (task_record* t : threads) {
        if (finished == 2) system_thread_halt(t);
        task_record_put(t);
    }
    file_put(rd);
    file_put(wr);
}

}  // namespace kern
