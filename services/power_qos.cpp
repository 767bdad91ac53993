// Power quality-of-service requests: the sorted request lists, their effective values and
// notifications, timed updates, and flag sets.
#include "services/power_qos.h"

#include "base/assertion.h"
#include "base/device_numbers.h"
#include "base/lib/string.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "core/process/time_convert.h"
#include "sched/waits/notifier.h"

namespace kern {

namespace {

spinlock qos_lock = SPINLOCK_INIT("qos_lock");

// Latencies default to "anything goes" (2000 s); throughput to nothing asked.
constexpr s32 latency_unbounded_us = 2000 * 1000 * 1000;

notify_chain_blocking cpu_latency_chain = NOTIFY_CHAIN_BLOCKING_INIT(cpu_latency_chain);
notify_chain_blocking network_latency_chain = NOTIFY_CHAIN_BLOCKING_INIT(network_latency_chain);
notify_chain_blocking network_throughput_chain = NOTIFY_CHAIN_BLOCKING_INIT(network_throughput_chain);

qos_constraints cpu_latency_constraints = {KERN_PRIO_LIST_HEAD_INIT(cpu_latency_constraints.requests),
                                           latency_unbounded_us, latency_unbounded_us, qos_kind_min,
                                           &cpu_latency_chain};
qos_constraints network_latency_constraints = {
    KERN_PRIO_LIST_HEAD_INIT(network_latency_constraints.requests), latency_unbounded_us, latency_unbounded_us,
    qos_kind_min, &network_latency_chain};
qos_constraints network_throughput_constraints = {
    KERN_PRIO_LIST_HEAD_INIT(network_throughput_constraints.requests), 0, 0, qos_kind_max,
    &network_throughput_chain};

qos_class_record reserved_class = {nullptr, 0, "reserved"};
qos_class_record cpu_latency_class = {&cpu_latency_constraints, devnum::qos_cpu_latency_minor, "cpu_wake_latency"};
qos_class_record network_latency_class = {&network_latency_constraints, devnum::qos_network_latency_minor, "network_latency"};
qos_class_record network_throughput_class = {&network_throughput_constraints, devnum::qos_network_throughput_minor, "network_throughput"};

// The effective value the list gives now; called under qos_lock.
s32 value_from_list(const qos_constraints* c) {
    if (prio_list_empty(&c->requests)) return c->default_value;
    switch (c->kind) {
    case qos_kind_max: return prio_list_last(&c->requests)->prio;
    case qos_kind_min: return prio_list_first(&c->requests)->prio;
    }
    KERN_ASSERT(!"request list of an unknown kind");
    return c->default_value;
}

bool class_valid(u32 class_number) {
    return class_number > qos_class_reserved && class_number < qos_class_count;
}

// Recomputed from scratch: a removal may take away any of the bits.
u32 flags_or(const qos_flags_set* set) {
    u32 all = 0;
    for (list_node* n = set->requests.next; n != &set->requests; n = n->next)
        all |= container_of(n, qos_flags_request, link)->flags;
    return all;
}

// The list's poison values, so a use after removal faults where it happens.
void flags_unlink(qos_flags_request* req) {
    list_del_init(&req->link);
    req->link.next = reinterpret_cast<list_node*>(0x100100);
    req->link.prev = reinterpret_cast<list_node*>(0x200200);
}

}  // namespace

qos_class_record* const qos_class_table[qos_class_count] = {&reserved_class, &cpu_latency_class,
                                                            &network_latency_class, &network_throughput_class};

int qos_constraints_update(qos_constraints* c, prio_list_node* node, u32 action, s32 value) {
    s32 previous, current;
    {
        spinlock_irqsave_guard g(&qos_lock);
        previous = value_from_list(c);
        if (value == qos_default_value) value = c->default_value;
        switch (action) {
        case qos_action_add:
            prio_list_node_init(node, value);
            prio_list_add(node, &c->requests);
            break;
        case qos_action_update:
            prio_list_del(node, &c->requests);
            prio_list_node_init(node, value);
            prio_list_add(node, &c->requests);
            break;
        case qos_action_remove:
            prio_list_del(node, &c->requests);
            break;
        default:
            break;
        }
        current = value_from_list(c);
        c->effective_value = current;
    }
    if (current == previous) return 0;
    // Blocking chain: outside the lock, in the caller's context.
    if (c->notifiers) notify_chain_blocking_run(c->notifiers, u32(current), nullptr);
    return 1;
}

int qos_flags_update(qos_flags_set* set, qos_flags_request* req, u32 action, u32 flags) {
    spinlock_irqsave_guard g(&qos_lock);
    u32 previous = list_empty(&set->requests) ? 0 : set->effective_flags;
    switch (action) {
    case qos_action_remove:
        flags_unlink(req);
        set->effective_flags = flags_or(set);
        break;
    case qos_action_update:
        flags_unlink(req);
        set->effective_flags = flags_or(set);
        [[fallthrough]];
    case qos_action_add:
        req->flags = flags;
        list_add_tail(&req->link, &set->requests);
        set->effective_flags |= flags;
        break;
    default:
        break;
    }
    u32 current = list_empty(&set->requests) ? 0 : set->effective_flags;
    return previous != current;
}

void qos_request_add(qos_request* req, u32 class_number, s32 value) {
    if (!req) return;
    if (KERN_WARN_IF(qos_request_active(req))) return;
    // Class 0 is the placeholder; anything past the table names no class at all.
    if (KERN_WARN_IF(!class_valid(class_number))) return;
    req->class_number = class_number;
    delayed_work_init(&req->timed_update, qos_timed_reset_work);
    qos_constraints_update(qos_class_table[class_number]->constraints, &req->node, qos_action_add, value);
}

namespace {

// The update both the plain and the timed form make, after the pending timed update is gone.
void update_now(qos_request* req, s32 value) {
    delayed_work_cancel_sync(&req->timed_update);
    qos_constraints* c = qos_class_table[req->class_number]->constraints;
    // -1 stands for the default, so compare what would be stored.
    s32 stored = value == qos_default_value ? c->default_value : value;
    if (stored != req->node.prio) qos_constraints_update(c, &req->node, qos_action_update, value);
}

}  // namespace

void qos_request_update(qos_request* req, s32 value) {
    if (!req) return;
    if (KERN_WARN_IF(!qos_request_active(req))) return;
    update_now(req, value);
}

void qos_request_update_timeout(qos_request* req, s32 value, u32 timeout_us) {
    if (!req) return;
    if (KERN_WARN_IF(!qos_request_active(req))) return;
    update_now(req, value);
    system_work_enqueue_delayed(&req->timed_update, us_to_ticks(timeout_us));
}

void qos_request_remove(qos_request* req) {
    if (!req) return;
    if (KERN_WARN_IF(!qos_request_active(req))) return;
    delayed_work_cancel_sync(&req->timed_update);
    qos_constraints_update(qos_class_table[req->class_number]->constraints, &req->node, qos_action_remove,
                           qos_default_value);
    memset(req, 0, sizeof *req);
}

int qos_request_active(const qos_request* req) { return req->class_number != 0; }

s32 qos_class_value(u32 class_number) {
    if (!class_valid(class_number)) return 0;
    return __atomic_load_n(&qos_class_table[class_number]->constraints->effective_value, __ATOMIC_RELAXED);
}

s32 qos_constraints_value(const qos_constraints* c) { return __atomic_load_n(&c->effective_value, __ATOMIC_RELAXED); }

int qos_notifier_add(u32 class_number, notify_block* block) {
    if (!class_valid(class_number)) return -einval;
    return notify_chain_blocking_add(qos_class_table[class_number]->constraints->notifiers, block);
}

int qos_notifier_remove(u32 class_number, notify_block* block) {
    if (!class_valid(class_number)) return -einval;
    return notify_chain_blocking_remove(qos_class_table[class_number]->constraints->notifiers, block);
}

// Back to the default. Not through qos_request_update: that waits for this very item to
// finish, which from inside it never happens.
void qos_timed_reset_work(work_item* w) {
    auto* req = container_of(container_of(w, delayed_work_item, work), qos_request, timed_update);
    qos_constraints* c = qos_class_table[req->class_number]->constraints;
    if (c->default_value != req->node.prio)
        qos_constraints_update(c, &req->node, qos_action_update, qos_default_value);
}

}  // namespace kern
