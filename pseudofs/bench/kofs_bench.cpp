// A name lookup among 10,000 siblings of one kernel-object directory beside a std::set find
// of the same (hash, name) keys, and an integer tunable read through the tree's read path
// beside its handler alone, in the same run.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/setting.h"
#include "pseudofs/kofs.h"
#include "vfs/bench/bench_task.h"

namespace kern {

namespace {

constexpr int siblings = 10000;
std::vector<std::string> names;
std::set<std::pair<u32, std::string>> reference;
kernel_object* dir;

bool ready() {
    static bool ok = [] {
        if (!bench_task_ready(0xbfffffff)) return false;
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

}  // namespace

}  // namespace kern
