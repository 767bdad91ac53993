// Membership sets: a task points to one shared set holding the states of all 32 subsystem
// slots that apply to it and linked to one group per hierarchy. Tasks in the same groups
// everywhere share a set; sets are found through 128 hash buckets keyed by their states.
//
//   task --> set {states[32]} --links--> top of hierarchy 1, group b of hierarchy 2, ...
//                                          ^ each group lists the links pointing at it
#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/control_group.h"
#include "services/group_internal.h"

namespace kern {

rwlock membership_lock = RWLOCK_INIT("membership_lock");
membership_set* membership_hash[membership_buckets];
int membership_set_count;
membership_set initial_membership_set;
u8 group_task_links_on;
u8 group_forkexit_needed;

namespace {

u32 hash_of(group_subsystem_state* const* states) {
    u32 s = 0;
    for (int i = 0; i < group_subsystem_slots; i++) s += u32(uptr(states[i]));
    return ((s ^ (s >> 16)) * 0x9E370001u) >> 25;
}

void hash_insert(membership_set* s) {
    membership_set** head = &membership_hash[hash_of(s->states)];
    s->hash_next = *head;
    if (*head) (*head)->hash_back = &s->hash_next;
    s->hash_back = head;
    *head = s;
}

void hash_remove(membership_set* s) {
    if (!s->hash_back) return;
    *s->hash_back = s->hash_next;
    if (s->hash_next) s->hash_next->hash_back = s->hash_back;
    s->hash_next = nullptr;
    s->hash_back = nullptr;
}

void set_init(membership_set* s) {
    *s = {};
    list_init(&s->tasks);
    list_init(&s->links);
}

// The link goes to the head of the group's list and the tail of the set's; the group counts it.
void link_add(membership_link* l, membership_set* s, control_group* g) {
    l->set = s;
    l->group = g;
    list_add(&l->group_link, &g->membership_links);
    list_add_tail(&l->set_link, &s->links);
    __atomic_fetch_add(&g->count, 1, __ATOMIC_ACQ_REL);
}

void links_free(list_node* spare) {
    while (!list_empty(spare)) {
        membership_link* l = list_first_entry(spare, membership_link, set_link);
        list_del(&l->set_link);
        object_free(l);
    }
}

// One spare link per hierarchy (the dummy one counts), chained through their set links.
bool links_alloc(list_node* spare, int count) {
    list_init(spare);
    for (int i = 0; i < count; i++) {
        auto* l = static_cast<membership_link*>(sized_alloc(sizeof(membership_link), alloc_kernel));
        if (!l) {
            links_free(spare);
            return false;
        }
        list_add(&l->set_link, spare);
    }
    return true;
}

membership_link* spare_take(list_node* spare) {
    KERN_ASSERT(!list_empty(spare));
    membership_link* l = list_first_entry(spare, membership_link, set_link);
    list_del(&l->set_link);
    return l;
}

// The candidate names the same group as the old set in every hierarchy but g's, and g there.
bool same_groups(membership_set* cand, membership_set* old, const control_group* g) {
    list_node* a = cand->links.next;
    list_node* b = old->links.next;
    for (; a != &cand->links && b != &old->links; a = a->next, b = b->next) {
        const control_group* ca = list_entry(a, membership_link, set_link)->group;
        const control_group* cb = list_entry(b, membership_link, set_link)->group;
        KERN_ASSERT(ca->hierarchy == cb->hierarchy);
        const control_group* want = cb->hierarchy == g->hierarchy ? g : cb;
        if (ca != want) return false;
    }
    return a == &cand->links && b == &old->links;
}

// The links left their groups when the set's last reference went; only memory is left.
void set_free_rcu(rcu_callback_head* head) {
    membership_set* s = reinterpret_cast<membership_set*>(reinterpret_cast<char*>(head) -
                                                          __builtin_offsetof(membership_set, rcu));
    while (!list_empty(&s->links)) {
        membership_link* l = list_first_entry(&s->links, membership_link, set_link);
        list_del(&l->set_link);
        object_free(l);
    }
    object_free(s);
}

}  // namespace

int membership_init() {
    for (auto& b : membership_hash) b = nullptr;
    set_init(&initial_membership_set);
    initial_membership_set.count = 1;
    for (int i = 0; i < group_subsystem_slots; i++)
        initial_membership_set.states[i] = dummy_hierarchy.top_group.states[i];
    static membership_link initial_link;
    link_add(&initial_link, &initial_membership_set, &dummy_hierarchy.top_group);
    hash_insert(&initial_membership_set);
    membership_set_count = 1;
    group_task_links_on = 0;
    return 0;
}

void membership_slot_replace(int id, group_subsystem_state* from, group_subsystem_state* to) {
    rwlock_write_acquire_irq(&membership_lock);
    for (auto& bucket : membership_hash) {
        membership_set* s = bucket;
        while (s) {
            membership_set* next = s->hash_next;
            if (s->states[id] == from) {
                hash_remove(s);
                s->states[id] = to;
                hash_insert(s);
            }
            s = next;
        }
    }
    rwlock_write_release_irq(&membership_lock);
}

membership_set* task_membership(const task_record* t) {
    membership_set* s = __atomic_load_n(&t->group_set, __ATOMIC_ACQUIRE);
    return s ? s : &initial_membership_set;
}

membership_set* membership_set_find(membership_set* old, control_group* g) {
    group_subsystem_state* tmpl[group_subsystem_slots];
    group_hierarchy* h = g->hierarchy;
    rwlock_read_acquire(&membership_lock);
    for (int i = 0; i < group_subsystem_slots; i++) {
        group_subsystem_ops* ss = group_subsystem_table[i];
        tmpl[i] = ss && ss->hierarchy == h && (h->bound_mask & (1u << i)) ? g->states[i] : old->states[i];
    }
    for (membership_set* c = membership_hash[hash_of(tmpl)]; c; c = c->hash_next) {
        if (memcmp(c->states, tmpl, sizeof tmpl) || !same_groups(c, old, g)) continue;
        __atomic_fetch_add(&c->count, 1, __ATOMIC_ACQ_REL);
        rwlock_read_release(&membership_lock);
        return c;
    }
    rwlock_read_release(&membership_lock);

    auto* s = static_cast<membership_set*>(sized_alloc(sizeof(membership_set), alloc_kernel));
    if (!s) return nullptr;
    list_node spare;
    if (!links_alloc(&spare, hierarchy_count + 1)) {
        object_free(s);
        return nullptr;
    }
    set_init(s);
    s->count = 1;
    memcpy(s->states, tmpl, sizeof tmpl);
    rwlock_write_acquire_irq(&membership_lock);
    list_for_each_entry(l, &old->links, membership_link, set_link) {
        control_group* target = l->group->hierarchy == h ? g : l->group;
        link_add(spare_take(&spare), s, target);
    }
    membership_set_count++;
    hash_insert(s);
    rwlock_write_release_irq(&membership_lock);
    // A hierarchy mounted since the old set was made gave it a link too: nothing is left over.
    KERN_ASSERT_WARN(list_empty(&spare));
    links_free(&spare);
    return s;
}

void membership_set_get(membership_set* s) {
    if (s != &initial_membership_set) __atomic_fetch_add(&s->count, 1, __ATOMIC_ACQ_REL);
}

// The initial set is static and holds every task that has never moved (and every exited
// one): it is not counted, so that tasks made before the groups were set up need nothing.
void membership_set_put(membership_set* s) {
    if (s == &initial_membership_set) return;
    for (;;) {
        s32 c = __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
        KERN_ASSERT(c >= 1);
        if (c == 1) break;
        if (__atomic_compare_exchange_n(&s->count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }
    rwlock_write_acquire_irq(&membership_lock);
    if (__atomic_sub_fetch(&s->count, 1, __ATOMIC_ACQ_REL) != 0) {
        rwlock_write_release_irq(&membership_lock);
        return;
    }
    hash_remove(s);
    membership_set_count--;
    // The groups lose the links at once, so that a group never outlives a link to it; a
    // group left without any is checked for release below.
    control_group* emptied[group_subsystem_slots + 1];
    int n = 0;
    list_for_each_entry(l, &s->links, membership_link, set_link) {
        list_del_init(&l->group_link);
        if (__atomic_sub_fetch(&l->group->count, 1, __ATOMIC_ACQ_REL) == 0 && l->group->parent &&
            n < int(KERN_ARRAY_SIZE(emptied)))
            emptied[n++] = l->group;
    }
    rwlock_write_release_irq(&membership_lock);
    for (int i = 0; i < n; i++) {
        group_flag_set(emptied[i], group_releasable_bit);
        group_release_check(emptied[i]);
    }
    rcu_defer_call(&s->rcu, set_free_rcu);
}

void membership_links_free(list_node* spare) { links_free(spare); }

int membership_links_prealloc(list_node* spare) { return links_alloc(spare, membership_set_count) ? 0 : -enomem; }

void membership_link_all(control_group* top, list_node* spare) {
    rwlock_write_acquire_irq(&membership_lock);
    for (membership_set* b : membership_hash)
        for (membership_set* s = b; s; s = s->hash_next) link_add(spare_take(spare), s, top);
    rwlock_write_release_irq(&membership_lock);
    links_free(spare);
}

// A hierarchy goes: its top group's links leave their sets.
void membership_unlink_all(control_group* top) {
    rwlock_write_acquire_irq(&membership_lock);
    while (!list_empty(&top->membership_links)) {
        membership_link* l = list_first_entry(&top->membership_links, membership_link, group_link);
        list_del(&l->group_link);
        list_del(&l->set_link);
        __atomic_fetch_sub(&top->count, 1, __ATOMIC_ACQ_REL);
        rwlock_write_release_irq(&membership_lock);
        object_free(l);
        rwlock_write_acquire_irq(&membership_lock);
    }
    rwlock_write_release_irq(&membership_lock);
}

control_group* task_group_in_hierarchy(task_record* t, group_hierarchy* h) {
    membership_set* s = task_membership(t);
    if (h == &dummy_hierarchy) return &dummy_hierarchy.top_group;
    list_for_each_entry(l, &s->links, membership_link, set_link)
        if (l->group->hierarchy == h) return l->group;
    KERN_ASSERT(false);
    return nullptr;
}

int group_task_count(control_group* g) {
    int n = 0;
    rwlock_read_acquire(&membership_lock);
    list_for_each_entry(l, &g->membership_links, membership_link, group_link)
        n += __atomic_load_n(&l->set->count, __ATOMIC_ACQUIRE);
    rwlock_read_release(&membership_lock);
    return n;
}

}  // namespace kern
