// The object layer under all four CPUs: lock-free lookups on three CPUs while the fourth moves
// an entry between two directories, and writers on three CPUs against read-only remounts on
// the fourth.
//
// The work runs here and in one kernel task bound to each other CPU.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "vfs/tests/image/cpu_jobs.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

int fill(superblock_record* sb, void*, int) {
    sb->block_bits = 12;
    sb->block_size = 4096;
    inode_record* root = inode_new(sb);
    if (!root)
        return -enomem;
    root->number = 1;
    root->mode = inode_mode_directory | 0755;
    sb->root = direntry_make_root(root);
    return sb->root ? 0 : -enomem;
}
direntry* mount_it(fs_type_record* type, u32 flags, const char*, void* data) {
    return sb_mount_without_device(type, flags, data, fill);
}
fs_type_record image_type = {.name = "imagetestfs", .flags = 0, .mount = mount_it, .kill_sb = sb_kill_anonymous,
                             .owner = nullptr, .next = nullptr,
                             .superblocks = KERN_LIST_HEAD_INIT(image_type.superblocks)};

// Both cases mount the type; it is registered by whichever runs first (other types registered at
// start-up may follow it in the list, so its own link says nothing).
bool image_type_registered;
void type_register_once() {
    if (image_type_registered) return;
    image_expect_eq(fstype_register(&image_type), 0);
    image_type_registered = true;
}

direntry* child(direntry* dir, const char* name, u16 mode) {
    direntry* e = direntry_alloc_named(dir, name);
    inode_record* i = inode_new(dir->sb);
    i->mode = mode;
    direntry_instantiate(e, i);
    direntry_rehash(e);
    return e;
}

using cpu_jobs::run_everywhere;
using cpu_jobs::stop;
using cpu_jobs::keep_going;

mount_public* mnt;
direntry* dir_a;
direntry* dir_b;
direntry* moving;
u32 hits[max_cpus], wrong[max_cpus];
constexpr u32 moves = 3000;
constexpr u32 least_lookup_rounds = 100;   // each looker, even if the moves end before it gets far
bool lookers_all_started;

void lookups_against_moves(int cpu) {
    if (cpu == 0) {
        // The moves race the lookups only once every looker runs.
        lookers_all_started = cpu_jobs::wait_others_started();
        // The mover: X goes A/x -> B/x -> A/x ..., each time onto a fresh target entry.
        cpu_jobs::move_back_and_forth(moving, dir_a, dir_b, "x", moves);
        return;
    }
    name_record n = name_record_of("x");
    cpu_jobs::announce_start();
    for (u32 round = 0; keep_going(round, least_lookup_rounds); round++) {
        for (direntry* dir : {dir_a, dir_b}) {
            rcu_reader_enter();
            u32 seq;
            inode_record* ino = nullptr;
            direntry* e = direntry_lookup_rcu(dir, &n, &seq, &ino);
            if (e) {
                // What the reader saw holds unless the entry changed since it sampled it.
                // It is the moving entry, or a fresh negative target waiting for it.
                bool ok = e->parent == dir && e->name.length == 1 && e->name.name[0] == 'x' &&
                          (e == moving ? ino == moving->inode : ino == nullptr);
                bool killed = e->flags & de_killed;
                if (!seq_read_retry(&e->sequence, seq)) {
                    if (!ok || killed)
                        wrong[cpu]++;
                    else
                        hits[cpu]++;
                }
            }
            rcu_reader_exit();
        }
    }
}

KERN_IMAGE_TEST(vfs_lock_free_lookups_race_moves_between_directories) {
    type_register_once();
    mnt = fstype_mount_into(&image_type, 0, "image", nullptr);
    image_expect(!is_err(mnt));
    if (is_err(mnt))
        return;
    dir_a = child(mnt->root, "a", inode_mode_directory | 0755);
    dir_b = child(mnt->root, "b", inode_mode_directory | 0755);
    moving = child(dir_a, "x", inode_mode_regular | 0644);
    image_expect(this_cpu_id() == 0);
    image_expect(run_everywhere(lookups_against_moves));
    image_expect(lookers_all_started);
    u32 total = 0;
    for (int c = 0; c < max_cpus; c++) {
        image_expect_eq(wrong[c], 0u);
        total += hits[c];
    }
    image_expect(total > 0);
    image_expect_eq(moving->parent, dir_a);  // an even number of moves
    for (direntry* e : {moving, dir_b, dir_a})
        direntry_put(e);
    mount_release(mnt);
}

superblock_record* remount_sb;
u32 write_wins[max_cpus], write_refused[max_cpus], broken[max_cpus];
u32 ro_ok, ro_busy;

constexpr u32 least_write_rounds = 100;
bool writers_all_started;

void writers_against_remounts(int cpu) {
    if (cpu == 0) {
        writers_all_started = cpu_jobs::wait_others_started();
        for (int k = 0; k < 400; k++) {
            rw_sem_write(&remount_sb->umount_sem);
            int r = sb_remount(remount_sb, sb_read_only, nullptr, 0);
            if (r == 0) {
                // (Refused writers announce themselves for a moment, so the writers' sum is
                // not read here: the writers check the invariant from their side.)
                ro_ok++;
                sb_remount(remount_sb, 0, nullptr, 0);
            } else if (r == -ebusy) {
                ro_busy++;
            } else {
                broken[0]++;
            }
            rw_sem_release_write(&remount_sb->umount_sem);
            delay_us(20);
        }
        __atomic_store_n(&stop, 1u, __ATOMIC_RELEASE);
        return;
    }
    cpu_jobs::announce_start();
    for (u32 round = 0; keep_going(round, least_write_rounds); round++) {
        if (mount_write_begin(mnt) == 0) {
            // While this write is announced, no remount may finish going read-only.
            for (int i = 0; i < 50; i++) {
                if (__atomic_load_n(&remount_sb->flags, __ATOMIC_ACQUIRE) & sb_read_only)
                    broken[cpu]++;
                cpu_relax();
            }
            mount_write_end(mnt);
            write_wins[cpu]++;
        } else {
            write_refused[cpu]++;
        }
    }
}

KERN_IMAGE_TEST(vfs_writers_race_read_only_remounts) {
    type_register_once();
    mnt = fstype_mount_into(&image_type, 0, "image", nullptr);
    image_expect(!is_err(mnt));
    if (is_err(mnt))
        return;
    remount_sb = mnt->sb;
    image_expect(this_cpu_id() == 0);
    image_expect(run_everywhere(writers_against_remounts));
    image_expect(writers_all_started);
    u32 wins = 0;
    for (int c = 0; c < max_cpus; c++) {
        image_expect_eq(broken[c], 0u);
        wins += write_wins[c];
    }
    image_expect(wins > 0);
    image_expect_eq(ro_ok + ro_busy, 400u);
    image_expect_eq(mount_writers(mount_of(mnt)), 0);
    mount_release(mnt);
}

}  // namespace
}  // namespace kern
