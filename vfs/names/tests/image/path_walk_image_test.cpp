// Path walks under all four CPUs: three CPUs walk d1/d2/f and e1/d2/f (lock-free first) while
// the fourth moves d2 between d1 and e1; every walk finds f through a consistent tree or
// nothing, and no reference stays behind.
#include "base/delay.h"
#include "base/image_test.h"
#include "vfs/tests/image/cpu_jobs.h"
#include "base/percpu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

// Builds a small deviceless file system, mounts it without attaching it to a directory, and races
// lookups against renames on it. Setup registers the type, mounts it, and makes the four entries
// before any CPU starts. The CPUs then share the entry pointers, while each walker counts its
// results in its own array slot. Once they finish, the test reads those tallies and compares
// reference counts with the ones it saved. A name that is not cached reaches the directory's
// lookup routine, which caches it as an entry without an inode.
direntry* dir_lookup(inode_record*, direntry* e, void*) {
    direntry_instantiate(e, nullptr);
    direntry_rehash(e);
    return nullptr;
}
const inode_ops dir_ops = {.lookup = dir_lookup};

int fill(superblock_record* sb, void*, int) {
    // The two sizes must agree: 1 << 12 is 4096.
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
// The list head is initialised with its own address, so the type starts with an empty list of
// superblocks.
fs_type_record walk_type = {.name = "walktestfs", .flags = 0, .mount = mount_it, .kill_sb = sb_kill_anonymous,
                            .owner = nullptr, .next = nullptr,
                            .superblocks = KERN_LIST_HEAD_INIT(walk_type.superblocks)};

// The caller keeps the returned entry and puts it at the end of the test. The inode is attached
// before the entry is hashed, so a walk cannot find the name half made.
direntry* child(direntry* dir, const char* name, u16 mode) {
    direntry* e = direntry_alloc_named(dir, name);
    inode_record* i = inode_new(dir->sb);
    i->number = inode_number_next();
    i->mode = mode;
    if (mode_is_dir(mode))
        i->ops = &dir_ops;
    direntry_instantiate(e, i);
    direntry_rehash(e);
    return e;
}

using cpu_jobs::run_everywhere;
using cpu_jobs::keep_going;

mount_public* mnt;
direntry *d1, *e1, *d2, *f;
// Indexed by CPU, so walkers count without locks or atomics. The test reads the slots after
// run_everywhere returns.
u32 found[max_cpus], missing[max_cpus], wrong[max_cpus];
constexpr u32 moves = 2000;
constexpr u32 least_walk_rounds = 100;   // each walker, even if the moves end before it gets far
bool walkers_all_started;

void walks_against_moves(int cpu) {
    if (cpu == 0) {
        // The moves race the walks only once every walker runs.
        walkers_all_started = cpu_jobs::wait_others_started();
        cpu_jobs::move_back_and_forth(d2, d1, e1, "d2", moves);
        return;
    }
    cpu_jobs::announce_start();
    for (u32 round = 0; keep_going(round, least_walk_rounds); round++) {
        // The last spelling also ends at d1/d2/f: ".." leaves e1 for the root, "." stays in d1,
        // and the double slash counts as one.
        for (const char* name : {"d1/d2/f", "e1/d2/f", "/e1/../d1/./d2//f"}) {
            path_pair p;
            int r = path_lookup_under_root(mnt->root, mnt, name, lookup_follow, &p);
            // A miss is legitimate: d2 has one parent at a time, so while it is under e1 the d1
            // spelling finds nothing.
            if (r == -enoent) {
                missing[cpu]++;
                continue;
            }
            // f itself never moves, so its parent must be d2 wherever d2 is. An error other than
            // -enoent also counts as wrong.
            if (r || p.entry != f || p.mount != mnt || f->parent != d2)
                wrong[cpu]++;
            else
                found[cpu]++;
            // A successful walk is dropped even when its result was wrong, or the reference counts
            // checked later would be off.
            if (!r)
                path_drop(&p);
        }
    }
}

KERN_IMAGE_TEST(vfs_walks_race_renames_of_their_directories) {
    image_expect_eq(fstype_register(&walk_type), 0);
    mnt = fstype_mount_into(&walk_type, 0, "walk", nullptr);
    image_expect(!is_err(mnt));
    if (is_err(mnt))
        return;
    d1 = child(mnt->root, "d1", inode_mode_directory | 0755);
    e1 = child(mnt->root, "e1", inode_mode_directory | 0755);
    d2 = child(d1, "d2", inode_mode_directory | 0755);
    f = child(d2, "f", inode_mode_regular | 0644);
    // Saved once the tree is complete, so a difference afterwards comes from the walks or the
    // moves.
    u32 f_count = f->count, d2_count = d2->count;
    image_expect(run_everywhere(walks_against_moves));
    image_expect(walkers_all_started);
    u32 hits = 0;
    for (int c = 0; c < max_cpus; c++) {
        image_expect_eq(wrong[c], 0u);
        hits += found[c];
    }
    // Without a hit, walks that always missed would pass too.
    image_expect(hits > 0);
    image_expect_eq(d2->parent, d1);
    image_expect_eq(f->count, f_count);
    image_expect_eq(d2->count, d2_count);
    // Children are put before their parents, and the mount is released last.
    for (direntry* e : {f, d2, e1, d1})
        direntry_put(e);
    mount_release(mnt);
}

}  // namespace
}  // namespace kern
