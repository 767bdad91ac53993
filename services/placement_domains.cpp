// The scheduler's domain partition from the sets with load balancing, and the rescan after
// CPUs or memory nodes go away.
#include "base/assertion.h"
#include "base/log.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/balance/affinity.h"
#include "sched/balance/domains.h"
#include "sched/work/work_queue.h"
#include "services/placement_set.h"

namespace kern {

namespace {

// A breadth-first walk through the queue links: push children at the tail, pop the head.
struct set_queue {
    placement_set* head = nullptr;
    placement_set* tail = nullptr;
    void push(placement_set* s) {
        s->queue_next = nullptr;
        if (tail) tail->queue_next = s;
        else head = s;
        tail = s;
    }
    placement_set* pop() {
        placement_set* s = head;
        if (s && !(head = s->queue_next)) tail = nullptr;
        return s;
    }
};

void children_push(set_queue* q, placement_set* s) {
    control_group* g = s->state.group;
    if (!g) return;
    list_for_each_entry(c, &g->children, control_group, sibling_link) q->push(placement_of_group(c));
}

// The largest relax level among the balancing sets with CPUs at and below s.
void domain_attr_update(placement_set* s, s32* level) {
    set_queue q;
    q.push(s);
    while (placement_set* p = q.pop()) {
        if (!p->cpus) continue;
        if (placement_flag(p, placement_load_balance) && p->relax_level > *level) *level = p->relax_level;
        children_push(&q, p);
    }
}

constexpr int collect_max = 64;

}  // namespace

// The sets partition the active CPUs as follows (top without balancing; a, b, c balance):
//
//        top (off)            a = {0,1}  b = {1,2}  c = {3}
//       /   |   \             a and b overlap: one domain {0,1,2}; c its own {3}
//      a    b    c
int placement_domains_generate(cpu_mask** masks_out, domain_attr_record** attrs_out) {
    *masks_out = nullptr;
    *attrs_out = nullptr;
    placement_set* top = &placement_top_set;
    u32 active = *placement_active_cpus;
    if (placement_flag(top, placement_load_balance)) {
        cpu_mask* masks = cpu_mask_array_alloc(1);
        auto* attrs = static_cast<domain_attr_record*>(sized_alloc(sizeof(domain_attr_record), alloc_kernel));
        if (!masks || !attrs) {
            if (masks) cpu_mask_array_free(masks);
            object_free(attrs);
            return 1;
        }
        masks[0].bits = top->cpus & active;
        attrs[0].relax_level = -1;
        domain_attr_update(top, &attrs[0].relax_level);
        *masks_out = masks;
        *attrs_out = attrs;
        return 1;
    }
    placement_set* collected[collect_max];
    int count = 0;
    set_queue q;
    children_push(&q, top);
    while (placement_set* s = q.pop()) {
        if (!s->cpus) continue;
        if (placement_flag(s, placement_load_balance)) {
            if (count < collect_max) collected[count++] = s;
            continue;
        }
        children_push(&q, s);
    }
    for (int i = 0; i < count; i++) collected[i]->partition = i;
    int domains = count;
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < count; i++)
            for (int j = 0; j < count; j++) {
                placement_set* a = collected[i];
                placement_set* b = collected[j];
                if (a->partition == b->partition || !(a->cpus & b->cpus)) continue;
                int lost = b->partition;
                for (int k = 0; k < count; k++)
                    if (collected[k]->partition == lost) collected[k]->partition = a->partition;
                domains--;
                changed = true;
            }
    }
    cpu_mask* masks = cpu_mask_array_alloc(domains ? domains : 1);
    auto* attrs = static_cast<domain_attr_record*>(
        sized_alloc(sizeof(domain_attr_record) * u32(domains ? domains : 1), alloc_kernel));
    if (!masks || !attrs) {
        if (masks) cpu_mask_array_free(masks);
        object_free(attrs);
        return 1;
    }
    int built = 0;
    static int budget = 8;  // reports of inconsistent sets
    for (int i = 0; i < count; i++) {
        int p = collected[i]->partition;
        if (p < 0) continue;
        if (built == domains) {
            if (budget > 0 && budget--) log_printf(KERN_ERR "placement: more partitions than counted\n");
            break;
        }
        masks[built].bits = 0;
        attrs[built].relax_level = -1;
        for (int k = i; k < count; k++) {
            if (collected[k]->partition != p) continue;
            masks[built].bits |= collected[k]->cpus & active;
            domain_attr_update(collected[k], &attrs[built].relax_level);
            collected[k]->partition = -1;
        }
        built++;
    }
    KERN_ASSERT(built == domains);
    *masks_out = masks;
    *attrs_out = attrs;
    return domains;
}

namespace {

void rebuild_now() {
    cpus_hold_online();
    group_tree_lock();
    cpu_mask* masks;
    domain_attr_record* attrs;
    int n = placement_domains_generate(&masks, &attrs);
    group_tree_unlock();
    sched_domains_repartition(n, masks, attrs);
    cpus_release_online();
}

void rebuild_work(work_item*) { rebuild_now(); }
work_item rebuild_item = WORK_ITEM_INIT(rebuild_work);

// The nearest ancestor with CPUs and nodes to move an emptied set's tasks to.
placement_set* nonempty_ancestor(placement_set* s) {
    placement_set* p = s->parent;
    while (p->parent && (!p->cpus || !p->nodes)) p = p->parent;
    return p;
}

void tasks_move_up(placement_set* s) {
    control_group* g = s->state.group;
    control_group* to = nonempty_ancestor(s)->state.group;
    constexpr u32 batch = 32;
    task_record* tasks[batch];
    for (int passes = group_task_count(g) / int(batch) + 2; passes > 0 && group_task_count(g) > 0; passes--) {
        u32 n = 0;
        group_task_iterator it;
        group_task_iter_start(g, &it);
        while (n < batch)
            if (task_record* t = group_task_iter_next(g, &it)) {
                task_record_get(t);
                tasks[n++] = t;
            } else {
                break;
            }
        group_task_iter_end(g, &it);
        for (u32 i = 0; i < n; i++) {
            int err = group_attach_task(to, tasks[i]);
            if (err && err != -esrch)
                log_printf(KERN_ERR "placement: process %d cannot leave a set without CPUs: %d\n",
                           tasks[i]->id_number, err);
            task_record_put(tasks[i]);
        }
    }
}

bool cpus_differ(task_record* t, void* arg) { return cpu_mask_word(&t->allowed_cpus) != *static_cast<u32*>(arg); }
void cpus_apply(task_record* t, void* arg) {
    cpu_mask m{*static_cast<u32*>(arg)};
    task_allowed_cpus_set(t, &m);
}
bool any_task(task_record*, void*) { return true; }
void nodes_apply(task_record* t, void* arg) { placement_task_nodes_update(t, static_cast<placement_set*>(arg)); }

}  // namespace

void placement_domains_rebuild() { rebuild_now(); }

// Nothing writes a set before the work queues start.
void placement_rebuild_queue() {
    if (system_work_queue) work_enqueue(system_work_queue, &rebuild_item);
}

void placement_sets_hotplug_rescan() {
    placement_set* top = &placement_top_set;
    if (!top->state.group) {
        // No sets yet: the one partition of every active CPU.
        sched_domains_repartition(1, nullptr, nullptr);
        return;
    }
    group_tree_lock();
    u32 active = *placement_active_cpus;
    u32 memory = *placement_memory_nodes;
    mutex_acquire(&placement_mutex);
    top->cpus = active;
    mutex_release(&placement_mutex);
    set_queue q;
    children_push(&q, top);
    while (placement_set* s = q.pop()) {
        children_push(&q, s);
        if (!(s->cpus & ~active) && !(s->nodes & ~memory)) continue;
        mutex_acquire(&placement_mutex);
        s->cpus &= active;
        s->nodes &= memory;
        mutex_release(&placement_mutex);
        if (s->cpus && s->nodes) {
            u32 cpus = s->cpus;
            placement_tasks_visit(s, cpus_differ, cpus_apply, &cpus);
            placement_set_being_rebound = s;
            placement_tasks_visit(s, any_task, nodes_apply, s);
            placement_set_being_rebound = nullptr;
        } else if (group_task_count(s->state.group) > 0) {
            tasks_move_up(s);
        }
    }
    cpu_mask* masks;
    domain_attr_record* attrs;
    int n = placement_domains_generate(&masks, &attrs);
    group_tree_unlock();
    sched_domains_repartition(n, masks, attrs);
}

}  // namespace kern
