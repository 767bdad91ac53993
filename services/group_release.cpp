// Release notification: a group queued by group_release_check (releasable, notify on, no
// tasks, children or held states) gets its hierarchy's release agent run with the group's
// path, from a work item, one group at a time and without the hierarchy mutex held while the
// program starts.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/kernel/user_helper.h"
#include "memory/objects/sized_alloc.h"
#include "sched/work/work_queue.h"
#include "services/control_group.h"

namespace kern {

namespace {

// The agent's whole environment: it runs with full privileges, so nothing of the task that
// emptied the group reaches it.
const char* const agent_environment[] = {"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};

control_group* release_list_take() {
    spinlock_irqsave_guard guard(&group_release_lock);
    if (list_empty(&group_release_list)) return nullptr;
    control_group* g = list_first_entry(&group_release_list, control_group, release_link);
    list_del_init(&g->release_link);
    return g;
}

}  // namespace

work_item group_release_work = WORK_ITEM_INIT(group_release_agent_run);

void group_release_queue() {
    if (system_work_queue_ready()) system_work_enqueue(&group_release_work);
}

void group_release_agent_run(work_item* w) {
    KERN_ASSERT(w == &group_release_work);
    constexpr int buffer_size = group_agent_path_max + 1;
    group_tree_lock();
    while (control_group* g = release_list_take()) {
        char* path = static_cast<char*>(sized_alloc(buffer_size, alloc_kernel));
        char* agent = static_cast<char*>(sized_alloc(buffer_size, alloc_kernel));
        if (path && agent && !group_path_format(g, path, buffer_size)) {
            mutex_acquire(&group_root_mutex);
            strlcpy(agent, g->hierarchy->release_agent, buffer_size);
            mutex_release(&group_root_mutex);
            if (agent[0]) {
                const char* argv[] = {agent, path, nullptr};
                group_tree_unlock();
                // Waits until the program has started: it has its own copies of both texts.
                if (user_helper_request* r = user_helper_prepare(agent, argv, agent_environment, alloc_kernel))
                    user_helper_run(r, user_helper_mode_exec);
                group_tree_lock();
            }
        }
        object_free(path);
        object_free(agent);
    }
    group_tree_unlock();
}

}  // namespace kern
