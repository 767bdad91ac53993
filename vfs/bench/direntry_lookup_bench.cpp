// Lock-free entry lookups: hits over 100,000 cached names beside a hash map of the same keys
// in the same run, and one hot entry looked up by one and by four threads.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"
#include "sched/rcu/rcu.h"
#include "vfs/bench/bench_node.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {
namespace {

constexpr u32 keys = 100000;
superblock_record sb;
direntry* root;
std::vector<std::string> names;
std::vector<name_record> lookups;
std::unordered_map<std::string, direntry*> reference;

bool ready() {
    static bool ok = [] {
        if (!bench_node_ready())
            return false;
        name_record slash = {0, 1, "/"};
        root = direntry_alloc(&sb, &slash);
        names.reserve(keys);
        for (u32 i = 0; i < keys; ++i)
            names.push_back("file-" + std::to_string(i * 2654435761u));
        for (const std::string& n : names) {
            direntry* e = direntry_alloc_named(root, n.c_str());
            if (!e)
                return false;
            direntry_rehash(e);
            reference.emplace(n, e);
        }
        for (u32 i = 0; i < keys; ++i) {
            u32 k = (i * 7919u) % keys;
            lookups.push_back({name_hash_words(names[k].c_str(), u32(names[k].size())), u32(names[k].size()),
                               names[k].c_str()});
        }
        return true;
    }();
    return ok;
}

void direntry_hits(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no memory node");
        return;
    }
    u32 i = 0;
    for (auto _ : state) {
        rcu_reader_enter();
        u32 seq;
        inode_record* ino = nullptr;
        direntry* e = direntry_lookup_rcu(root, &lookups[i], &seq, &ino);
        rcu_reader_exit();
        benchmark::DoNotOptimize(e);
        i = i + 1 == keys ? 0 : i + 1;
    }
}
BENCHMARK(direntry_hits)->Name("lookup_rcu/100k");

void map_hits(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no memory node");
        return;
    }
    u32 i = 0;
    for (auto _ : state) {
        const name_record& n = lookups[i];
        auto it = reference.find(std::string(n.name, n.length));
        benchmark::DoNotOptimize(it);
        i = i + 1 == keys ? 0 : i + 1;
    }
}
BENCHMARK(map_hits)->Name("unordered_map/100k");

void hot_entry(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no memory node");
        return;
    }
    // Each thread is a CPU with a running task of its own, as in the kernel: a reader marks only
    // its own task's read-section depth (with no task, readers share the boot-time counter).
    static task_record cpu_tasks[max_cpus];
    int cpu = state.thread_index() % max_cpus;
    host_set_current_cpu(cpu);
    this_cpu(running_task) = &cpu_tasks[cpu];
    const name_record n = lookups[0];
    for (auto _ : state) {
        rcu_reader_enter();
        u32 seq;
        inode_record* ino = nullptr;
        direntry* e = direntry_lookup_rcu(root, &n, &seq, &ino);
        rcu_reader_exit();
        benchmark::DoNotOptimize(e);
    }
    this_cpu(running_task) = nullptr;
}
BENCHMARK(hot_entry)->Name("hot_entry")->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace kern
