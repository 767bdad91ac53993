#pragma once
// Power quality of service: drivers and programs place requests on a few system-wide bounds
// (classes). Each class keeps its active requests in one list sorted by value; its effective
// value is the largest or the smallest request by the class's kind, or the class default when
// nobody asks. Consumers read the value at any time or join the class's blocking chain, run
// with the new value whenever it changes. Each class is also a character device: an open file
// is a request at the default for as long as it stays open, and writes change it.
#include "base/lib/list.h"
#include "base/lib/prio_list.h"
#include "base/types.h"
#include "sched/work/work_queue.h"

namespace kern {

struct notify_block;
struct notify_chain_blocking;
struct file_ops;

// The request value meaning "the class default".
constexpr s32 qos_default_value = -1;

enum qos_kind : u32 { qos_kind_max = 1, qos_kind_min = 2 };
enum qos_action : u32 { qos_action_add = 0, qos_action_update = 1, qos_action_remove = 2 };

struct qos_constraints {
    prio_list_head requests;     // ascending by request value
    s32 effective_value;
    s32 default_value;
    u32 kind;
    notify_chain_blocking* notifiers;
};

struct qos_class_record {
    qos_constraints* constraints;
    u32 minor;                   // the class's character device, major devnum::misc_major
    const char* name;
};

// Class numbers. Class 0 is a placeholder: a request whose class is 0 is not added.
enum qos_class : u32 {
    qos_class_reserved = 0,
    qos_class_cpu_latency = 1,        // wake-up latency, µs; the smallest request wins
    qos_class_network_latency = 2,    // µs; the smallest request wins
    qos_class_network_throughput = 3, // kB/s; the largest request wins
    qos_class_count = 4,
};

struct qos_request {
    prio_list_node node;         // the value is node.prio
    u32 class_number;            // 0 while not added
    delayed_work_item timed_update;
};

struct qos_flags_request {
    list_node link;
    u32 flags;
};

struct qos_flags_set {
    list_node requests;
    u32 effective_flags;
};

extern qos_class_record* const qos_class_table[qos_class_count];

void qos_request_add(qos_request* req, u32 class_number, s32 value);
void qos_request_update(qos_request* req, s32 value);
void qos_request_update_timeout(qos_request* req, s32 value, u32 timeout_us);
void qos_request_remove(qos_request* req);
int qos_request_active(const qos_request* req);
s32 qos_class_value(u32 class_number);
s32 qos_constraints_value(const qos_constraints* c);
int qos_notifier_add(u32 class_number, notify_block* block);
int qos_notifier_remove(u32 class_number, notify_block* block);
// 1 when the effective value changed (the chain has run with it), else 0.
int qos_constraints_update(qos_constraints* c, prio_list_node* node, u32 action, s32 value);
// 1 when the effective flags changed, else 0.
int qos_flags_update(qos_flags_set* set, qos_flags_request* req, u32 action, u32 flags);
void qos_timed_reset_work(work_item* w);

// The class devices' operations and their start-up registration.
extern const file_ops qos_device_ops;
int qos_devices_register();

}  // namespace kern
