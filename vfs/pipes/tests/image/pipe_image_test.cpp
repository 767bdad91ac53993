// Pipes between CPUs: 64 MB from a writer on one CPU to a reader on another with a checksum,
// and a select on this CPU woken by a write from another.
#include "base/delay.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "x86/interrupts/apic.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// A test publishes the pipe's two ends and the delay in file-scope variables, then wakes kernel
// threads that run the writer and reader jobs. Each job leaves its checksum or failure there and
// stores its done flag last, with release order, so a test that sees the flag through an acquire
// load also sees the results. The variables are shared by both tests, so each sets what it depends
// on before waking a thread.
constexpr u32 chunk = 65536;
constexpr u32 total = 64u << 20;

open_file* rd;
open_file* wr;
volatile u32 done[2];
volatile u32 sum_in, sum_out;
volatile long failure;
volatile u32 delay_then_write_ms;

// Depends on order: the multiplier is odd, so each step is reversible and one changed word always
// changes the sum.
u32 mix(u32 h, u32 v) { return (h ^ v) * 16777619u; }

// The pipe's user copies read kernel buffers here: the thread lifts its address limit.
int writer(void*) {
    current_thread()->user_address_limit = ~0u;
    // A nonzero delay selects the select test's job: one late byte, no checksum.
    if (delay_then_write_ms) {
        delay_us(delay_then_write_ms * 1000);
        s64 ignored;
        wr->ops->write(wr, "x", 1, &ignored);
        __atomic_store_n(&done[0], 1u, __ATOMIC_RELEASE);
        return 0;
    }
    auto* buf = static_cast<u32*>(sized_alloc(chunk, alloc_kernel));
    u32 h = 2166136261u, word = 0;
    for (u32 sent = 0; buf && sent < total; sent += chunk) {
        // The counter runs on across chunks and its multiplier is odd, so all 16M words differ and
        // a repeated or misplaced chunk shows in the sum.
        for (u32 i = 0; i < chunk / 4; i++) h = mix(h, buf[i] = word++ * 2654435761u);
        long n = wr->ops->write(wr, reinterpret_cast<char*>(buf), chunk, nullptr);
        // A short count is a failure too: the sum already covers the whole chunk.
        if (n != long(chunk)) {
            failure = n;
            break;
        }
    }
    sum_in = h;
    object_free(buf);
    __atomic_store_n(&done[0], 1u, __ATOMIC_RELEASE);
    return 0;
}

int reader(void*) {
    current_thread()->user_address_limit = ~0u;
    auto* buf = static_cast<u8*>(sized_alloc(chunk, alloc_kernel));
    // Must start from the writer's value, or equal data would give unequal sums.
    u32 h = 2166136261u, got = 0, partial = 0, fill = 0;
    while (buf && got < total) {
        // Reads end at slot edges: gather whole words before mixing.
        long n = rd->ops->read(rd, reinterpret_cast<char*>(buf) + fill, chunk - fill, nullptr);
        if (n <= 0) {
            // An end of file before the total is stored as -1, since 0 would read as success.
            failure = n ? n : -1;
            break;
        }
        got += u32(n);
        fill += u32(n);
        // With 10 bytes gathered, 2 words are mixed and bytes 8 and 9 move to the front; the next
        // read lands behind them at offset 2.
        u32 words = fill / 4;
        for (u32 i = 0; i < words; i++) h = mix(h, reinterpret_cast<u32*>(buf)[i]);
        partial = fill - words * 4;
        for (u32 i = 0; i < partial; i++) buf[i] = buf[words * 4 + i];
        fill = partial;
    }
    sum_out = h;
    object_free(buf);
    __atomic_store_n(&done[1], 1u, __ATOMIC_RELEASE);
    return 0;
}

// Runs each job on a CPU other than this one (two of them when there are); true when all ended.
bool run_on_other_cpus(system_thread_fn a, system_thread_fn b) {
    int self = this_cpu_id(), cpus[2] = {-1, -1}, n = 0;
    // Two CPUs found: one job each. One: both jobs share it. None: the threads stay unpinned.
    for (int c = 0; c < max_cpus && n < 2; c++)
        if (c != self && (cpu_online_mask() & (1u << c))) cpus[n++] = c;
    system_thread_fn jobs[2] = {a, b};
    task_record* threads[2] = {};
    for (int i = 0; i < 2; i++) {
        done[i] = jobs[i] ? 0 : 1;
        if (!jobs[i]) continue;
        threads[i] = system_thread_spawn(jobs[i], nullptr, -1, "%s", "pipe job");
        if (is_err(threads[i])) return false;
        if (cpus[n > 1 ? i : 0] >= 0) system_thread_pin_cpu(threads[i], cpus[n > 1 ? i : 0]);
        // The job may return before it is halted below; this reference keeps its record valid
        // until then.
        task_record_get(threads[i]);
    }
    for (task_record* t : threads)
        if (t) task_wake(t);
    bool all = true;
    for (int i = 0; i < 2; i++) {
        if (!threads[i]) continue;
        // Waits at most 120000 * 500 us = 60 s for each job, so a stuck pipe fails the test
        // instead of hanging it.
        for (int k = 0; k < 120000 && !__atomic_load_n(&done[i], __ATOMIC_ACQUIRE); k++) delay_us(500);
        all &= done[i] != 0;
        if (done[i]) system_thread_halt(threads[i]);
        task_record_put(threads[i]);
    }
    return all;
}

KERN_IMAGE_TEST(pipe_carries_64_mb_between_two_cpus_intact) {
    wr = pipe_create_write_end(0);
    image_expect(!is_err(wr));
    rd = pipe_create_read_end(wr, 0);
    image_expect(!is_err(rd));
    failure = 0;
    delay_then_write_ms = 0;
    image_expect(run_on_other_cpus(writer, reader));
    image_expect_eq(failure, 0);
    image_expect_eq(sum_in, sum_out);
    file_put(rd);
    file_put(wr);
}

KERN_IMAGE_TEST(select_wakes_on_a_write_from_another_cpu) {
    task_record* t = current_task();
    descriptor_table* own = t->files;
    auto* table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
    fd_table_init(table);
    // A table of its own keeps the test's descriptor out of the task's real one.
    t->files = table;
    u32 limit = current_thread()->user_address_limit;
    // The set and the time-out given to select lie on this kernel stack.
    current_thread()->user_address_limit = ~0u;

    wr = pipe_create_write_end(0);
    rd = pipe_create_read_end(wr, 0);
    int fd = fd_alloc(0, 0);
    fd_slot_install(u32(fd), rd);
    // One reference goes with the table, the other with the test's own put at the end.
    file_get(rd);
    u32 in = 1u << fd;
    // The write comes 200 ms in; the time-out of 20 s must not be what ends the wait.
    delay_then_write_ms = 200;
    s32 tv[2] = {20, 0};
    s64 start = mono_time_ns();
    long r = -1;
    bool ended = false;
    {
        task_record* w = system_thread_spawn(writer, nullptr, -1, "%s", "pipe writer");
        image_expect(!is_err(w));
        for (int c = 0; c < max_cpus; c++)
            if (c != this_cpu_id() && (cpu_online_mask() & (1u << c))) {
                system_thread_pin_cpu(w, c);
                break;
            }
        task_record_get(w);
        // An earlier run may have left this at 1; cleared before the wake, or the wait below would
        // end at once.
        done[0] = 0;
        task_wake(w);
        r = select_call(fd + 1, &in, nullptr, nullptr, tv);
        // Select can return before the writer has finished with the write end, so its end is
        // awaited before the files are put.
        for (int k = 0; k < 20000 && !__atomic_load_n(&done[0], __ATOMIC_ACQUIRE); k++) delay_us(500);
        ended = done[0];
        if (ended) system_thread_halt(w);
        task_record_put(w);
    }
    s64 took = mono_time_ns() - start;
    image_expect_eq(r, 1);
    image_expect_eq(in, 1u << fd);
    image_expect(ended);
    image_expect(took < 10 * ns_per_second);
    // After about 0.2 s of 20 s, 19 whole seconds remain.
    image_expect(tv[0] < 20 && tv[0] >= 9);   // the remaining time came back

    current_thread()->user_address_limit = limit;
    t->files = own;
    files_table_put(table);
    file_put(rd);
    file_put(wr);
}

}  // namespace
}  // namespace kern
