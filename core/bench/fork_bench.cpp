// A fork with its child's exit, teardown and reap, in the same run: from a process whose ten
// anonymous regions hold 1,000 and 10,000 touched pages (the cost may grow with the pages, no
// faster), from a process with an empty space, and the copy of a kernel thread (no space,
// file-system context and open files shared), which an empty-space fork must stay near.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/clone_flags.h"
#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/wait_child.h"
#include "memory/host/bench_node.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread.h"

namespace kern {

extern thread_local thread_record* host_current_thread;

namespace {

constexpr u32 fork_flags = sig_chld;
constexpr u32 kernel_thread_flags = sig_chld | clone_share_fs_context | clone_share_files;
constexpr uptr region_base = 0x10000000;
constexpr u32 region_count = 10;

// 160 MB of frames in the linear window (mapped without backing until touched).
constexpr u32 frames = 160u << 8;

// The running process: root, its own ids, a process record, handlers, file-system context and
// open files, on CPU 0's run queue beside an idle task.
struct world {
    task_record self{};
    thread_record* stack = nullptr;
    task_record idle{};
    thread_record* idle_stack = nullptr;
    process_signal_record sig{};
    signal_handler_table handlers{};
    fs_context fs{};
    descriptor_table files{};
    register_frame frame{};
};
world* w;

thread_record* stack_alloc() {
    auto* s = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    std::memset(s, 0, kernel_stack_size);
    return s;
}

void run_as(task_record* t) {
    this_cpu(running_task) = t;
    host_current_thread = t->stack;
}

bool memory_ready() { return bench_memory_node_ready(frames) && zero_page_init() == 0; }

bool world_ready() {
    static bool ready = [] {
        host_set_current_cpu(0);
        if (!memory_ready() || identity_init() != 0 || process_caches_init() != 0) return false;
        w = new world;
        task_record* t = &w->self;
        list_init(&all_tasks);
        t->stack = w->stack = stack_alloc();
        w->stack->owner_task = t;
        w->stack->user_address_limit = 0xbfffffff;
        t->leader_task = t;
        t->static_priority = t->priority = t->normal_priority = 120;
        t->fair.weight = 1024;
        t->class_ops = &fair_sched_class;
        t->use_count = 2;
        t->allowed_cpus.bits = 1;
        list_init(&t->thread_group_link);
        list_init(&t->fair.task_link);
        list_init(&t->rt.list_link);
        list_init(&t->children);
        spinlock_init(&t->inherit_lock, "bench.inherit");
        spinlock_init(&t->task_pointer_lock, "bench.pointer");
        credentials* c = creds_for_kernel_service(nullptr);
        __atomic_fetch_add(&c->user->process_count, 1, __ATOMIC_RELAXED);
        t->real_credentials = t->active_credentials = c;
        t->namespaces = nsset_get(&initial_namespace_set);
        process_id_record* rec = id_record_create(&initial_id_namespace);
        if (!rec) return false;
        rwlock_write_acquire_irq(&task_list_lock);
        task_id_link(t, id_link_task, rec);
        task_id_link(t, id_link_group, rec);
        task_id_link(t, id_link_session, rec);
        list_add_tail(&t->all_tasks_link, &all_tasks);
        rwlock_write_release_irq(&task_list_lock);
        t->exit_notify_signal = sig_chld;
        t->id_number = task_number_ns(t, id_link_task, &initial_id_namespace);
        t->thread_group_id = t->id_number;
        initial_id_namespace.reaper = t;

        process_signal_record* s = &w->sig;
        s->use_count = s->live_threads = s->thread_count = 1;
        wait_head_init(&s->child_wait);
        list_init(&s->shared_pending.queued);
        rw_sem_init(&s->thread_group_change);
        resource_limits_default(s->limits);
        w->handlers.ref_count = 1;
        spinlock_init(&w->handlers.lock, "bench.handlers");
        t->signal_record = s;
        t->handler_table = &w->handlers;
        w->fs.users = 1;
        spinlock_init(&w->fs.lock, "bench.fs");
        fd_table_init(&w->files);
        t->fs = &w->fs;
        t->files = &w->files;

        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        w->idle.stack = w->idle_stack = stack_alloc();
        w->idle_stack->owner_task = &w->idle;
        w->idle.class_ops = &idle_sched_class;
        w->idle.priority = w->idle.static_priority = w->idle.normal_priority = 140;
        spinlock_init(&w->idle.inherit_lock, "bench.idle");
        run_queue_init(0, &w->idle);
        cpu_run_queue(0)->active_task = t;
        t->running_on_cpu = 1;
        w->frame.cs = 0x73;
        w->frame.sp = 0x1000;
        run_as(t);
        return true;
    }();
    return ready;
}

// A space of `pages` written pages over ten regions (none: an empty space).
address_space_record* space_with(u32 pages) {
    address_space_record* space = address_space_alloc();
    if (!space || !pages) return space;
    u32 per_region = pages / region_count;
    for (u32 r = 0; r < region_count; r++) {
        // A page of gap between regions, so that they stay ten.
        uptr start = region_base + uptr(r) * (per_region + 1) * page_size;
        long at = region_map_core(space, nullptr, start, per_region * page_size, rf_read | rf_write,
                                  map_private | map_anonymous | map_fixed, 0);
        if (at != long(start)) return nullptr;
        region_record* region = region_find(space, start);
        for (u32 i = 0; i < per_region; i++) fault_entry(space, region, start + uptr(i) * page_size, fault_flag_write);
    }
    return space;
}

// One fork of the running process, the child's exit as if it ran, the reap by the parent's
// wait and what the child's last switch away does.
bool fork_exit_reap(u32 flags) {
    task_record* self = &w->self;
    task_record* child = task_copy(flags, 0x2000, &w->frame, 0, 0, nullptr, 0);
    if (is_err(child)) return false;
    run_as(child);
    task_exit_release(0);
    run_as(self);
    s32 pid = task_number_ns(child, id_link_task, nullptr);
    if (wait4_call(pid, nullptr, wait_no_hang | wait_all_children, nullptr) != pid) return false;
    if (child->active_address_space) address_space_drop(child->active_address_space);
    child->active_address_space = nullptr;
    task_record_put(child);
    rcu_callbacks_run();
    return true;
}

void fork_run(benchmark::State& state, u32 pages, bool with_space, u32 flags) {
    if (!world_ready()) return state.SkipWithError("no memory node");
    task_record* self = &w->self;
    address_space_record* space = with_space ? space_with(pages) : nullptr;
    if (with_space && !space) return state.SkipWithError("no address space");
    self->own_address_space = self->active_address_space = space;
    for (auto _ : state) {
        if (!fork_exit_reap(flags)) {
            state.SkipWithError("fork, exit or reap failed");
            break;
        }
    }
    self->own_address_space = self->active_address_space = nullptr;
    if (space) address_space_put(space);
    rcu_callbacks_run();
    if (pages) state.counters["pages"] = pages;
}

void fork_touched_pages(benchmark::State& state) { fork_run(state, u32(state.range(0)), true, fork_flags); }
BENCHMARK(fork_touched_pages)->Arg(1000)->Arg(10000);

void fork_empty_space(benchmark::State& state) { fork_run(state, 0, true, fork_flags); }
BENCHMARK(fork_empty_space);

void kernel_thread_copy(benchmark::State& state) { fork_run(state, 0, false, kernel_thread_flags); }
BENCHMARK(kernel_thread_copy);

// The floor of the fork's growth with its pages, what each touched page costs any fork and
// teardown: the parent's 8-byte table entry write-protected and copied into the child's table,
// the page's record counted once more as mapped and used (locked, as other CPUs count too), and
// at the child's exit the entry cleared and both counts dropped. Nothing else: no tables to
// allocate, no regions, no process.
void fork_page_floor(benchmark::State& state) {
    const u32 pages = u32(state.range(0));
    constexpr u64 writable = 2;
    std::vector<u64> parent(pages), child(pages);
    std::vector<page_record> records(pages);
    for (u32 i = 0; i < pages; i++) parent[i] = (u64(i) << 12) | 0x67;
    for (auto _ : state) {
        for (u32 i = 0; i < pages; i++) {
            u64 e = parent[i] & ~writable;
            parent[i] = e;
            child[i] = e;
            __atomic_fetch_add(&records[i].map_count, 1, __ATOMIC_RELAXED);
            __atomic_fetch_add(&records[i].ref_count, 1, __ATOMIC_RELAXED);
        }
        benchmark::ClobberMemory();
        for (u32 i = 0; i < pages; i++) {
            child[i] = 0;
            __atomic_fetch_sub(&records[i].map_count, 1, __ATOMIC_RELAXED);
            __atomic_fetch_sub(&records[i].ref_count, 1, __ATOMIC_RELAXED);
        }
        benchmark::ClobberMemory();
    }
    state.counters["pages"] = pages;
}
BENCHMARK(fork_page_floor)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace kern
