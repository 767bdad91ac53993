// A lock-free walk of a cached five-component path (the lookup with its final reference and
// the drop of it) beside five hash-map finds of the same names in the same run, and beside the
// floor of those finds with the least each fixed step of a walk can cost.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "vfs/bench/bench_task.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/files/lock_group.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

const char* const parts[5] = {"usr", "share", "locale", "en_GB", "messages"};
const char* const full = "/usr/share/locale/en_GB/messages";

direntry* dir_lookup(inode_record*, direntry* e, void*) {
    direntry_instantiate(e, nullptr);
    direntry_rehash(e);
    return nullptr;
}
const inode_ops dir_ops = {.lookup = dir_lookup};

int fill(superblock_record* sb, void*, int) {
    sb->block_bits = 12;
    sb->block_size = 4096;
    inode_record* root = inode_new(sb);
    if (!root)
        return -enomem;
    root->number = 1;
    root->mode = inode_mode_directory | 0755;
    root->ops = &dir_ops;
    sb->root = direntry_make_root(root);
    return sb->root ? 0 : -enomem;
}
direntry* mount_it(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_without_device(type, flags, data, fill);
}
fs_type_record bench_type = {.name = "benchfs", .flags = 0, .mount = mount_it, .kill_sb = sb_kill_anonymous,
                             .owner = nullptr, .next = nullptr,
                             .superblocks = KERN_LIST_HEAD_INIT(bench_type.superblocks)};

std::unordered_map<std::string, int> map;

bool ready() {
    static bool ok = [] {
        if (!bench_task_ready(0xbfffffff))
            return false;
        if (fstype_register(&bench_type))
            return false;
        mount_public* m = fstype_mount_into(&bench_type, 0, "bench", nullptr);
        if (is_err(m))
            return false;
        // In a name space, as every mount a task walks is: releases then take no global lock.
        mount_hold(m);
        if (is_err(mount_ns_create(m)))
            return false;
        direntry* d = m->root;
        for (const char* p : parts) {
            direntry* e = direntry_alloc_named(d, p);
            inode_record* i = inode_new(d->sb);
            i->number = inode_number_next();
            i->mode = inode_mode_directory | 0755;
            i->ops = &dir_ops;
            direntry_instantiate(e, i);
            direntry_rehash(e);
            d = e;
        }
        bench_task_root(m);
        for (int i = 0; i < 5; ++i)
            map.emplace(parts[i], i);
        path_pair p;
        if (path_lookup_kernel(full, lookup_follow, &p))
            return false;
        path_drop(&p);
        return true;
    }();
    return ok;
}

void walk(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    for (auto _ : state) {
        path_pair p;
        int r = path_lookup_kernel(full, lookup_follow, &p);
        benchmark::DoNotOptimize(r);
        path_drop(&p);
    }
}
BENCHMARK(walk)->Name("path_walk/5");

// The steps every lock-free walk takes whatever its length, alone: this CPU's mount read lock
// and read section around the walk, the final entry and mount references, and their drop
// (argument 0), and each pair alone: the mount read lock (1), the entry reference (2), the
// mount reference (3).
void fixed_steps(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    path_pair p;
    if (path_lookup_kernel(full, lookup_follow, &p)) {
        state.SkipWithError("no path");
        return;
    }
    const int which = int(state.range(0));
    for (auto _ : state) {
        if (which == 0 || which == 1) {
            mount_lock_local();
            rcu_reader_enter();
        }
        if (which == 0 || which == 2) {
            bool raised = direntry_hold_if_used(p.entry);
            benchmark::DoNotOptimize(raised);
        }
        if (which == 0 || which == 3)
            mount_hold(p.mount);
        if (which == 0 || which == 1) {
            rcu_reader_exit();
            mount_unlock_local();
        }
        if (which == 0 || which == 2)
            direntry_put(p.entry);
        if (which == 0 || which == 3)
            mount_release(p.mount);
    }
    path_drop(&p);
}
BENCHMARK(fixed_steps)->Name("path_walk/fixed_steps")->DenseRange(0, 3);

void finds(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    // The names arrive as text, as the walk's do.
    std::string keys[5];
    for (int i = 0; i < 5; ++i)
        keys[i] = parts[i];
    for (auto _ : state) {
        int sum = 0;
        for (const std::string& k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(finds)->Name("unordered_map/5");

// The floor a five-component walk is judged against: the fixed steps above and five hash-map
// finds of the names, in one loop.
void fixed_steps_and_finds(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    path_pair p;
    if (path_lookup_kernel(full, lookup_follow, &p)) {
        state.SkipWithError("no path");
        return;
    }
    std::string keys[5];
    for (int i = 0; i < 5; ++i)
        keys[i] = parts[i];
    for (auto _ : state) {
        mount_lock_local();
        rcu_reader_enter();
        int sum = 0;
        for (const std::string& k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
        bool raised = direntry_hold_if_used(p.entry);
        benchmark::DoNotOptimize(raised);
        mount_hold(p.mount);
        rcu_reader_exit();
        mount_unlock_local();
        direntry_put(p.entry);
        mount_release(p.mount);
    }
    path_drop(&p);
}
BENCHMARK(fixed_steps_and_finds)->Name("path_walk/fixed_steps_and_finds");

// The floor a five-component walk is judged against, written without our code: five hash-map
// finds of the names and the least the fixed steps can be, an uncontended lock word of this
// CPU taken and released, a nesting count raised and lowered around the finds, the final
// entry's count raised and dropped by locked operations (other CPUs count it too) and the
// mount's by plain ones (a count of this CPU's).
void walk_floor(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no world");
        return;
    }
    std::string keys[5];
    for (int i = 0; i < 5; ++i)
        keys[i] = parts[i];
    static u32 lock_word, nesting, entry_count = 1, mount_count = 1;
    for (auto _ : state) {
        while (__atomic_exchange_n(&lock_word, 1u, __ATOMIC_ACQUIRE))
            ;
        nesting++;
        compiler_barrier();
        int sum = 0;
        for (const std::string& k : keys)
            sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
        __atomic_fetch_add(&entry_count, 1u, __ATOMIC_RELAXED);
        mount_count++;
        compiler_barrier();
        nesting--;
        __atomic_store_n(&lock_word, 0u, __ATOMIC_RELEASE);
        __atomic_fetch_sub(&entry_count, 1u, __ATOMIC_RELEASE);
        mount_count--;
        compiler_barrier();
    }
}
BENCHMARK(walk_floor)->Name("path_walk/floor");

}  // namespace
}  // namespace kern
