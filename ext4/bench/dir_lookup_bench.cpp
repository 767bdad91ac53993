// Random name lookups in a directory of 100,000 names that carries the hashed index, beside the
// same lookups in a directory of one block. mke2fs -d makes the volume with the small
// directory full and the large one empty; the mounted volume then creates the large one's
// names, indexing it as it grows (mke2fs links names one by one into an unindexed directory,
// which takes minutes at this size). Each lookup goes to the directory's own entry search, so
// no name cache answers it; the directory blocks stay in the buffer cache, as they would for
// a busy directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "ext4/e4_mount.h"
#include "ext4/e4_namei.h"
#include "sched/rcu.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

constexpr u32 large_names = 100000;
// Names of 11 bytes take 20 bytes each: 150 of them and the two dots fill most of a 4 KB block.
constexpr u32 small_names = 150;
constexpr u32 lookups = 4096;

file_block_device* disk;
inode_record* large_dir;
inode_record* small_dir;

std::string name_of(u32 i) {
    char b[16];
    std::snprintf(b, sizeof b, "name-%06u", i);
    return b;
}

bool make_names(const std::string& dir, u32 count) {
    if (std::system(("mkdir -p " + dir).c_str()) != 0)
        return false;
    for (u32 i = 0; i < count; ++i) {
        int fd = ::open((dir + "/" + name_of(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

bool make_image() {
    char tmpl[] = "/tmp/e4benchXXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    std::string dir = tmpl, tree = dir + "/tree", image = dir + "/disk.img";
    bool ok = make_names(tree + "/large", 0) && make_names(tree + "/small", small_names) &&
              std::system(("mke2fs -q -F -t ext4 -O ^metadata_csum -b 4096 -N 110000 -d " + tree + " " + image +
                           " 128M >/dev/null 2>&1").c_str()) == 0;
    if (ok)
        disk = file_block_device_open(image, device_number_of(7, 2), 0, false);
    // Only the open file is needed from here on: nothing stays behind in /tmp.
    (void)std::system(("rm -rf " + dir).c_str());
    return ok && disk != nullptr;
}

inode_record* open_dir(mount_public* m, const char* name) {
    open_file* f = open_from_root(m->root, m, name, 0);
    if (is_err(f)) {
        std::fprintf(stderr, "open %s: %ld\n", name, ptr_err(f));
        return nullptr;
    }
    return f->inode;  // the open file keeps it for the whole run
}

bool ready() {
    static bool ok = [] {
        if (!bench_task_ready(0xfffffffe) || fstype_register(&e4_fs_type) || !make_image())
            return false;
        static char options[] = "";
        mount_public* m = fstype_mount_into(&e4_fs_type, 0, disk->disk.name, options);
        if (is_err(m)) {
            std::fprintf(stderr, "mount: %ld\n", ptr_err(m));
            return false;
        }
        bench_task_root(m);
        for (u32 i = 0; i < large_names; ++i) {
            std::string path = "/large/" + name_of(i);
            open_file* f = open_by_kernel_path(path.c_str(), open_create | open_exclusive | 0x1, 0644);
            if (is_err(f)) {
                std::fprintf(stderr, "create %s: %ld\n", path.c_str(), ptr_err(f));
                return false;
            }
            file_close(f, nullptr);
        }
        large_dir = open_dir(m, "large");
        small_dir = open_dir(m, "small");
        if (!large_dir || !small_dir)
            return false;
        // The comparison holds only for the shapes it names.
        if (!ext_dir_is_indexed(e4_dirs(large_dir), large_dir) || ext_dir_blocks(e4_dirs(small_dir), small_dir) != 1) {
            std::fprintf(stderr, "large directory indexed %d, small one %llu blocks\n",
                         ext_dir_is_indexed(e4_dirs(large_dir), large_dir),
                         static_cast<unsigned long long>(ext_dir_blocks(e4_dirs(small_dir), small_dir)));
            return false;
        }
        return true;
    }();
    return ok;
}

// A fixed scattered sequence of the directory's names.
std::vector<std::string> picks(u32 count) {
    std::vector<std::string> v;
    u32 x = 12345;
    for (u32 i = 0; i < lookups; ++i) {
        x = x * 1103515245u + 12345u;
        v.push_back(name_of((x >> 8) % count));
    }
    return v;
}

void dir_lookup(benchmark::State& st, bool large) {
    if (!ready())
        return st.SkipWithError("setup");
    inode_record* dir = large ? large_dir : small_dir;
    const std::vector<std::string> names = picks(large ? large_names : small_names);
    const ext_dir_volume* v = e4_dirs(dir);
    u32 i = 0;
    for (auto _ : st) {
        const std::string& n = names[i++ % lookups];
        name_record name{0, u32(n.size()), n.c_str()};
        ext_dir_slot slot{};
        if (ext_dir_find_entry(v, dir, &name, &slot) != 1)
            return st.SkipWithError(("not found: " + n).c_str());
        buffer_release(slot.buffer);
    }
    st.SetItemsProcessed(s64(st.iterations()));
}

BENCHMARK_CAPTURE(dir_lookup, large, true)->Name("e4_lookup_indexed_100k");
BENCHMARK_CAPTURE(dir_lookup, small, false)->Name("e4_lookup_one_block");

}  // namespace
}  // namespace kern
