#pragma once
// What the ext family's directory-lookup benchmarks share: the names, a fixed scattered pick
// of them, a directory kept open for the run, and the timed loop of the directory's own entry
// search (no name cache answers it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "extfs/ext_dir.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"

namespace kern {

constexpr u32 ext_bench_lookups = 4096;

inline std::string ext_bench_name(u32 i) {
    char b[16];
    std::snprintf(b, sizeof b, "name-%06u", i);
    return b;
}

// The inode of the name under the mount's root, opened for the whole run; null on failure.
inline inode_record* ext_bench_open(mount_public* m, const char* name) {
    open_file* f = open_from_root(m->root, m, name, 0);
    if (is_err(f)) {
        std::fprintf(stderr, "open %s: %ld\n", name, ptr_err(f));
        return nullptr;
    }
    return f->inode;
}

// A fixed scattered sequence of the directory's names.
inline std::vector<std::string> ext_bench_picks(u32 count) {
    std::vector<std::string> v;
    u32 x = 12345;
    for (u32 i = 0; i < ext_bench_lookups; ++i) {
        x = x * 1103515245u + 12345u;
        v.push_back(ext_bench_name((x >> 8) % count));
    }
    return v;
}

inline void ext_bench_lookup_loop(benchmark::State& st, const ext_dir_volume* v, inode_record* dir, u32 count) {
    const std::vector<std::string> names = ext_bench_picks(count);
    u32 i = 0;
    for (auto _ : st) {
        const std::string& n = names[i++ % ext_bench_lookups];
        name_record name{0, u32(n.size()), n.c_str()};
        ext_dir_slot slot{};
        if (ext_dir_find_entry(v, dir, &name, &slot) != 1)
            return st.SkipWithError(("not found: " + n).c_str());
        buffer_release(slot.buffer);
    }
    st.SetItemsProcessed(s64(st.iterations()));
}

}  // namespace kern
