// A control group's tasks counted by state, for the group-statistics request: the descriptor
// must name a directory of the group file system.
#include "core/process/task_record.h"
#include "services/control_group.h"
#include "services/task_stats.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Adds a group's tasks, sorted by run state, to the caller's counters, which are only incremented
// and so must start at zero. Bad entries are refused with -einval before the walk takes
// membership_lock.
int group_stats_build(group_stats_record* stats, direntry* entry) {
    inode_record* inode = entry ? entry->inode : nullptr;
    if (!inode || !inode->sb || inode->sb->type != &group_fs_type || !mode_is_dir(inode->mode)) return -einval;
    auto* g = static_cast<control_group*>(inode->private_data);
    if (!g) return -einval;
    group_task_iterator it;
    group_task_iter_start(g, &it);
    while (task_record* t = group_task_iter_next(g, &it)) {
        // With the wakekill bit masked off, an uninterruptible sleeper that also carries it still
        // matches its case.
        switch (__atomic_load_n(&t->run_state, __ATOMIC_RELAXED) & ~task_state_wakekill) {
        case task_state_running:
            stats->running++;
            break;
        case task_state_interruptible:
            stats->sleeping++;
            break;
        case task_state_uninterruptible:
            stats->uninterruptible++;
            break;
        case task_state_stopped:
            stats->stopped++;
            break;
        default:
            break;
        }
        // Independent of the state: one task can raise both uninterruptible and io_wait.
        if (t->task_bits & task_bit_in_io_wait) stats->io_wait++;
    }
    // Releases the read lock held since group_task_iter_start, which kept the task links stable.
    group_task_iter_end(g, &it);
    return 0;
}

}  // namespace kern
