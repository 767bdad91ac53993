// A name lookup among 10,000 siblings of one kernel-object directory beside a std::set find
// of the same (hash, name) keys, and an integer tunable read through the tree's read path
// beside its handler alone, in the same run.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/spinlock.h"
#include "core/kernel/setting.h"
#include "pseudofs/kofs.h"
#include "pseudofs/pifs.h"
#include "pseudofs/tunables.h"
#include "vfs/bench/bench_task.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr int siblings = 10000;
std::vector<std::string> names;
std::set<std::pair<u32, std::string>> reference;
kernel_object* dir;

bool task_ready() {
    static bool ok = bench_task_ready(0xbfffffff);
    return ok;
}

bool ready() {
    static bool ok = [] {
        if (!task_ready()) return false;
        dir = kernel_object_create_and_add("bench", nullptr);
        if (!dir) return false;
        names.reserve(siblings);
        for (int i = 0; i < siblings; i++) {
            names.push_back("entry" + std::to_string(i * 7919 % 100003));
            kofs_dirent* e = kofs_entry_new(names.back().c_str(), 0x8000 | 0444, kofs_type_attr);
            if (!e) return false;
            kofs_change c;
            kofs_change_begin(&c, dir->dirent);
            int err = kofs_entry_add(&c, e);
            kofs_change_end(&c);
            if (err) return false;
            reference.emplace(kofs_entry_hash(nullptr, names.back().c_str()), names.back());
        }
        return true;
    }();
    return ok;
}

void kofs_lookup(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no tree");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        kofs_dirent* e = kofs_find(dir->dirent, nullptr, names[i].c_str());
        benchmark::DoNotOptimize(e);
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(kofs_lookup)->Name("kofs_lookup/10000");

void set_find(benchmark::State& state) {
    if (!ready()) {
        state.SkipWithError("no tree");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        // The key is made as the tree makes its own: hash, then the name.
        auto it = reference.find({kofs_entry_hash(nullptr, names[i].c_str()), names[i]});
        benchmark::DoNotOptimize(it);
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(set_find)->Name("set_find/10000");

// The integer tunable: its file opened through a mount of the process-information tree.
s32 tunable_value = 4096;
tunable_entry tunable_table[] = {
    {.name = "value", .data = &tunable_value, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
    {},
};
open_file tunable_file;
char text[64];

direntry* lookup(direntry* dir, const char* name) {
    mutex_acquire(&dir->inode->mutex);
    direntry* d = lookup_single_name(name, dir, int(strlen(name)));
    mutex_release(&dir->inode->mutex);
    return is_err_or_null(d) || !d->inode ? nullptr : d;
}

bool tunable_ready() {
    static bool ok = [] {
        if (!task_ready() || tunables_init() || !tunables_register_path("bench", tunable_table)) return false;
        if (!fstype_find("proc") && fstype_register(&pifs_fs_type)) return false;
        mount_public* m = fstype_mount_into(&pifs_fs_type, 0, "proc", nullptr);
        if (is_err(m)) return false;
        direntry* d = m->root;
        for (const char* name : {"sys", "bench", "value"})
            if (!(d = lookup(d, name))) return false;
        tunable_file.path = {m, d};
        tunable_file.mode = file_mode_read;
        tunable_file.ops = d->inode->default_file_ops;
        return !tunable_file.ops->open || tunable_file.ops->open(d->inode, &tunable_file) == 0;
    }();
    return ok;
}

void tunable_read(benchmark::State& state) {
    if (!tunable_ready()) {
        state.SkipWithError("no tunable");
        return;
    }
    for (auto _ : state) {
        s64 pos = 0;
        benchmark::DoNotOptimize(tunables_rw(&tunable_file, text, sizeof text, &pos, 0));
    }
}
BENCHMARK(tunable_read)->Name("tunables_rw/int");

void handler_read(benchmark::State& state) {
    if (!tunable_ready()) {
        state.SkipWithError("no tunable");
        return;
    }
    for (auto _ : state) {
        size_t length = sizeof text;
        u64 pos = 0;
        benchmark::DoNotOptimize(tunable_table[0].handler(&tunable_table[0], 0, text, &length, &pos));
    }
}
BENCHMARK(handler_read)->Name("tunable_handler/int");

// The handler with a use of a header taken and given back, each under an uncontended spin lock:
// what every read through the tree paid while its uses were counted under the tree's lock.
void handler_with_uses(benchmark::State& state) {
    if (!tunable_ready()) {
        state.SkipWithError("no tunable");
        return;
    }
    spinlock lock = SPINLOCK_INIT("bench.tunables");
    s32 used = 0;
    completion_record* wait = nullptr;
    for (auto _ : state) {
        spinlock_acquire(&lock);
        benchmark::DoNotOptimize(wait);
        used++;
        spinlock_release(&lock);
        size_t length = sizeof text;
        u64 pos = 0;
        benchmark::DoNotOptimize(tunable_table[0].handler(&tunable_table[0], 0, text, &length, &pos));
        spinlock_acquire(&lock);
        if (--used == 0)
            benchmark::DoNotOptimize(wait);
        spinlock_release(&lock);
    }
}
BENCHMARK(handler_with_uses)->Name("tunable_handler_and_uses/int");

}  // namespace

}  // namespace kern
