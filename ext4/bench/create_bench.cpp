// File creation on a journalled volume (ordered data) from one and from four CPUs: each CPU's
// task, on a host thread of its own, creates 10,000 empty files in a directory of its own.
// Tasks sleep for real where creation waits (a transaction locked for its commit, a sleeping
// lock held on another CPU); a transaction that fills is committed by the task that finds it
// full, as here without a commit thread. The volume has eight flexible groups (of two groups),
// as a volume of 8 GB or more has with the default of sixteen, so that the spread of top-level
// directories gives each CPU's directory, and the inodes made in it, a flexible group of its
// own; on a smaller volume of one flexible group the four share every inode table block.
// The directories of a pass are made first (untimed, one after another, so that each counts the
// others); the files are removed between passes (untimed), from as many CPUs. The floor of the
// four against one: the same CPUs started the same way, each naming its 10,000 files into a
// hash table of its own (no allocation, nothing shared), which shows what this machine, as
// loaded in this run, gives four CPUs at all.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "ext4/bench/e4_bench_setup.h"
#include "ext4/inode/e4_handle.h"
#include "memory/cache/dirty_limits.h"
#include "sched/host/host_cpus.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/names/name_ops.h"

namespace kern {

namespace {

constexpr u32 files_per_cpu = 10000;

mount_public* cmount;

bool create_ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        file_block_device* d =
            e4_bench_image("-t ext4 -O ^metadata_csum -b 4096 -G 2 -N 262144 -E nodiscard", "", "2047M", 8);
        cmount = d ? e4_bench_mount(d, 0) : nullptr;
        // As a volume mounted in the tree is: each open's mount reference is then dropped on
        // its own CPU, not under the lock of every CPU.
        if (cmount)
            mount_make_longterm(cmount);
        // No flusher runs here: the throttle must not wait for one (commits and checkpoints
        // write the metadata out).
        dirty_setting.dirty_bytes = 1u << 30;
        dirty_setting.background_bytes = 1u << 29;
        return cmount != nullptr;
    }();
    return ok;
}

struct pass {
    u32 number;
    int failed;  // first error of any CPU
};

void as_bench_task(task_record* t, int, void*) {
    t->fs = &bench_task.context;
    t->real_credentials = t->active_credentials = bench_task.task.real_credentials;
}

void dir_name(char* out, size_t n, u32 number, int cpu) { std::snprintf(out, n, "/p%u_%d", number, cpu); }

void fail(pass* p, int err) {
    int none = 0;
    __atomic_compare_exchange_n(&p->failed, &none, err, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// `op` on the path of each file of the CPU's directory of the pass; false at its first error.
template <typename Op>
bool each_file(pass* p, int cpu, Op op) {
    char dir[32], path[48];
    dir_name(dir, sizeof dir, p->number, cpu);
    for (u32 i = 0; i < files_per_cpu; ++i) {
        std::snprintf(path, sizeof path, "%s/f%u", dir, i);
        if (int err = op(path)) {
            fail(p, err);
            return false;
        }
    }
    return true;
}

void create_files(int cpu, void* arg) {
    each_file(static_cast<pass*>(arg), cpu, [](const char* path) {
        open_file* f = open_by_kernel_path(path, open_create | open_exclusive | 0x1, 0644);
        if (is_err(f))
            return int(ptr_err(f));
        file_close(f, nullptr);
        return 0;
    });
}

void remove_files(int cpu, void* arg) {
    auto* p = static_cast<pass*>(arg);
    if (!each_file(p, cpu, [](const char* path) { return int(unlink_call(path)); }))
        return;
    char dir[32];
    dir_name(dir, sizeof dir, p->number, cpu);
    if (long r = rmdir_call(dir))
        fail(p, int(r));
}

void e4_create(benchmark::State& st, int cpus) {
    if (!create_ready())
        return st.SkipWithError("setup");
    bench_task_root(cmount);
    static u32 passes;
    for (auto _ : st) {
        st.PauseTiming();
        pass p{passes++, 0};
        // One after another, so that each lands where the spread of top-level directories
        // puts it with the others already counted.
        for (int cpu = 0; cpu < cpus && !p.failed; ++cpu) {
            char dir[32];
            dir_name(dir, sizeof dir, p.number, cpu);
            if (long r = mkdir_call(dir, 0755))
                p.failed = int(r);
        }
        st.ResumeTiming();
        if (!p.failed)
            host_cpus_run(cpus, create_files, &p, as_bench_task);
        st.PauseTiming();
        if (!p.failed)
            host_cpus_run(cpus, remove_files, &p, as_bench_task);
        if (!p.failed)
            p.failed = e4_commit_force(cmount->sb);
        st.ResumeTiming();
        if (p.failed) {
            char why[48];
            std::snprintf(why, sizeof why, "create or remove: %d", p.failed);
            return st.SkipWithError(why);
        }
    }
    st.SetItemsProcessed(s64(st.iterations()) * cpus * files_per_cpu);
}

// The floor's tables: one per CPU, each in lines of its own, filled by hashes of the names.
constexpr u32 floor_slots = 1u << 15;
constexpr u32 floor_rounds = 8;  // the body runs long beside the CPUs' start and stop
struct alignas(64) name_table {
    u32 slots[floor_slots];
};
name_table floor_tables[4];

void name_files(int cpu, void* arg) {
    name_table& t = floor_tables[cpu];
    for (u32 round = 0; round < floor_rounds; ++round) {
        std::memset(t.slots, 0, sizeof t.slots);
        each_file(static_cast<pass*>(arg), cpu, [&t](const char* path) {
            u32 h = 2166136261u;
            for (const char* c = path; *c; ++c)
                h = (h ^ u8(*c)) * 16777619u;
            h |= 1;
            u32 i = h & (floor_slots - 1);
            while (t.slots[i])
                i = (i + 1) & (floor_slots - 1);
            t.slots[i] = h;
            return 0;
        });
    }
}

void private_names(benchmark::State& st, int cpus) {
    if (!create_ready())
        return st.SkipWithError("setup");
    static u32 passes;
    for (auto _ : st) {
        pass p{passes++, 0};
        host_cpus_run(cpus, name_files, &p, as_bench_task);
    }
    st.SetItemsProcessed(s64(st.iterations()) * cpus * files_per_cpu * floor_rounds);
}

BENCHMARK_CAPTURE(e4_create, one, 1)->Name("e4_create_10k_1cpu")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(e4_create, four, 4)->Name("e4_create_10k_4cpus")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(private_names, one, 1)->Name("private_names_10k_1cpu")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(private_names, four, 4)
    ->Name("private_names_10k_4cpus")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kern
