// ext3 on an mke2fs volume (4 KB blocks): random name lookups in a directory of 50,000 names
// that carries the hashed index, beside the same lookups in a directory of one block; and the
// permission check of a file with a 6-entry access list beside one of a file without a list.
// The large directory's names are created on the mounted volume (which indexes it as it
// grows); each lookup goes to the directory's own entry search, so no name cache answers it,
// and the directory blocks stay in the buffer cache. The permission checks run as someone who
// is neither owner nor in a named entry, so the whole list is walked before the others' entry
// answers; the list is cached on the inode (sealed, as every published list), as after the
// first check.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "extfs/bench/ext_dir_lookup.h"
#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/shared/ext_acl.h"
#include "sched/rcu/rcu.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

constexpr u32 large_names = 50000;
// Names of 11 bytes take 20 bytes each: 150 of them and the two dots fill most of a 4 KB block.
constexpr u32 small_names = 150;

file_block_device* disk;
inode_record* large_dir;
inode_record* small_dir;
inode_record* listed_file;
inode_record* plain_file;

// owner rw-, user 1234 rw-, group r--, group 77 rw-, mask rw-, others r--.
bool give_list(inode_record* inode) {
    pacl_record* a = pacl_record_alloc(6, alloc_kernel);
    if (!a)
        return false;
    a->entries[0] = {pacl_user_obj, 6, pacl_undefined_id};
    a->entries[1] = {pacl_user, 6, 1234};
    a->entries[2] = {pacl_group_obj, 4, pacl_undefined_id};
    a->entries[3] = {pacl_group, 6, 77};
    a->entries[4] = {pacl_mask, 6, pacl_undefined_id};
    a->entries[5] = {pacl_other, 4, pacl_undefined_id};
    int r = ext_xattr_ops_of(inode)->acl_transact(inode, ext_acl_type_access, a);
    pacl_release(a);
    return r == 0;
}

bool ready() {
    static bool ok = [] {
        if (!bench_task_ready(0xfffffffe) || fstype_register(&e3_fs_type))
            return false;
        disk = ext_bench_dir_image("-t ext3 -O dir_index -b 4096 -I 256 -N 60000", "96M", small_names, 3,
                                   {"listed", "plain"});
        if (!disk)
            return false;
        mount_public* m = ext_bench_mount_and_fill(&e3_fs_type, disk->disk.name, "acl", large_names);
        if (!m || !ext_bench_dirs_open(m, e3_dirs, &large_dir, &small_dir))
            return false;
        listed_file = ext_bench_open(m, "listed");
        plain_file = ext_bench_open(m, "plain");
        if (!listed_file || !plain_file || !give_list(listed_file))
            return false;
        // Checked as someone else: neither owner, nor the named user, nor in either group.
        for (inode_record* i : {listed_file, plain_file}) {
            i->owner = 1000;
            i->group = 500;
        }
        return true;
    }();
    return ok;
}

void dir_lookup(benchmark::State& st, bool large) {
    if (!ready())
        return st.SkipWithError("setup");
    inode_record* dir = large ? large_dir : small_dir;
    ext_bench_lookup_loop(st, e3_dirs(dir), dir, large ? large_names : small_names);
}

void permission(benchmark::State& st, bool listed) {
    if (!ready())
        return st.SkipWithError("setup");
    inode_record* inode = listed ? listed_file : plain_file;
    // The first check caches what the volume holds: the list, or none.
    void* cached = nullptr;
    if (inode_access_check(inode, may_read) == 0)
        cached = __atomic_load_n(&inode->access_list, __ATOMIC_ACQUIRE);
    if (listed ? !cached || cached == access_list_not_cached() : cached != nullptr)
        return st.SkipWithError("the list is not what the check found");
    if (listed && !static_cast<pacl_record*>(cached)->summary)
        return st.SkipWithError("the cached list was published unsealed");
    for (auto _ : st)
        benchmark::DoNotOptimize(inode_access_check(inode, may_read));
    st.SetItemsProcessed(s64(st.iterations()));
}

BENCHMARK_CAPTURE(dir_lookup, large, true)->Name("e3_lookup_indexed_50k");
BENCHMARK_CAPTURE(dir_lookup, small, false)->Name("e3_lookup_one_block");
BENCHMARK_CAPTURE(permission, listed, true)->Name("e3_permission_access_list_6");
BENCHMARK_CAPTURE(permission, plain, false)->Name("e3_permission_no_list");

}  // namespace
}  // namespace kern
