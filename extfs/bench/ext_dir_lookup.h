#pragma once
// What the ext family's directory-lookup benchmarks share: the names, the image with a full
// one-block folder and an empty large one, the mounted volume with its large folder filled, a
// fixed scattered pick of the names, the directories kept open for the run, and the timed loop
// of the directory's own entry search (no name cache answers it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/host/file_block_device.h"
#include "extfs/shared/ext_dir.h"
#include "vfs/block/block_device.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"

namespace kern {

constexpr u32 ext_bench_lookups = 4096;

inline std::string ext_bench_name(u32 i) {
    char b[16];
    std::snprintf(b, sizeof b, "name-%06u", i);
    return b;
}

// An empty host file at the path: false when it cannot be made.
inline bool ext_bench_host_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// `mke2fs <mk> -d tree image size` over a host tree of an empty folder "large", a folder
// "small" of `small_names` names and the empty files `files` at the top, opened as device
// (7, minor). Only the open file is kept: nothing stays behind in /tmp.
inline file_block_device* ext_bench_dir_image(const std::string& mk, const std::string& size, u32 small_names,
                                              u32 minor, std::initializer_list<const char*> files = {}) {
    char tmpl[] = "/tmp/extbenchXXXXXX";
    if (!mkdtemp(tmpl))
        return nullptr;
    std::string dir = tmpl, tree = dir + "/tree", image = dir + "/disk.img";
    bool ok = std::system(("mkdir -p " + tree + "/large " + tree + "/small").c_str()) == 0;
    for (u32 i = 0; ok && i < small_names; ++i)
        ok = ext_bench_host_file(tree + "/small/" + ext_bench_name(i));
    for (const char* f : files)
        ok = ok && ext_bench_host_file(tree + "/" + f);
    ok = ok && std::system(("mke2fs -q -F " + mk + " -d " + tree + " " + image + " " + size + " >/dev/null 2>&1")
                               .c_str()) == 0;
    file_block_device* d = ok ? file_block_device_open(image, device_number_of(7, minor), 0, false) : nullptr;
    (void)std::system(("rm -rf " + dir).c_str());
    return d;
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

// The volume on the disk mounted with the options as the bench task's root, and `count` names
// created in its folder "large" (indexed as it grows); null on failure.
inline mount_public* ext_bench_mount_and_fill(fs_type_record* type, const char* disk, const char* options, u32 count) {
    static char copy[64];
    std::snprintf(copy, sizeof copy, "%s", options);
    mount_public* m = fstype_mount_into(type, 0, disk, copy);
    if (is_err(m)) {
        std::fprintf(stderr, "mount: %ld\n", ptr_err(m));
        return nullptr;
    }
    bench_task_root(m);
    for (u32 i = 0; i < count; ++i) {
        std::string path = "/large/" + ext_bench_name(i);
        open_file* f = open_by_kernel_path(path.c_str(), open_create | open_exclusive | 0x1, 0644);
        if (is_err(f)) {
            std::fprintf(stderr, "create %s: %ld\n", path.c_str(), ptr_err(f));
            return nullptr;
        }
        file_close(f, nullptr);
    }
    return m;
}

// Opens "large" and "small" for the run; false unless the large one is indexed and the small
// one a single block (the comparison holds only for those shapes).
inline bool ext_bench_dirs_open(mount_public* m, const ext_dir_volume* (*dirs)(inode_record*), inode_record** large,
                                inode_record** small) {
    *large = ext_bench_open(m, "large");
    *small = ext_bench_open(m, "small");
    if (!*large || !*small)
        return false;
    int indexed = ext_dir_is_indexed(dirs(*large), *large);
    u64 blocks = ext_dir_blocks(dirs(*small), *small);
    if (!indexed || blocks != 1) {
        std::fprintf(stderr, "large directory indexed %d, small one %llu blocks\n", indexed,
                     static_cast<unsigned long long>(blocks));
        return false;
    }
    return true;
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
