#pragma once
// Interrupt lines: one irq_descriptor per number, tying the line's controller (its chip
// operations), its flow handler and the chain of actions drivers registered.
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/wait.h"

namespace kern {

struct irq_descriptor;
struct irq_action;
struct irq_chip_ops;
struct task_record;
struct module_record;
struct irq_affinity_notify;
struct pifs_entry;
struct text_iterator;

using irq_flow_fn = void (*)(u32 irq, irq_descriptor* desc);
using irq_cpu_mask = u32;  // bits 0-3: four CPUs

struct irq_descriptor {
    u32 number;
    u32 hw_number;
    s32 node;
    u32 state;
    const irq_chip_ops* chip;
    void* domain;
    void* handler_data;
    void* chip_data;
    void* msi_entry;
    irq_cpu_mask affinity;
    u32* percpu_counts;  // per-CPU area: one count per CPU
    irq_flow_fn flow_handler;
    irq_action* actions;
    u32 status;
    u32 internal_state;
    u32 depth;
    u32 wake_depth;
    u32 count;
    u32 last_unhandled;
    u32 unhandled;
    spinlock lock;
    irq_cpu_mask* percpu_enabled;
    const irq_cpu_mask* affinity_hint;
    irq_affinity_notify* affinity_notify;
    irq_cpu_mask pending_mask;
    u32 oneshot_threads;
    s32 active_threads;
    wait_head_record thread_waitq;
    pifs_entry* files_dir;
    module_record* owner;
    const char* name;
    // Freeing waits for a grace period: interrupt entry and the descriptor lock find a
    // descriptor without the mutex, inside read-copy-update read sections.
    rcu_callback_head free_rcu;
};

// State word (read by chips).
constexpr u32 irqd_trigger_mask = 0xf;
constexpr u32 irqd_move_pending = 0x100;
constexpr u32 irqd_no_balancing = 0x400;
constexpr u32 irqd_per_cpu = 0x800;
constexpr u32 irqd_affinity_set = 0x1000;
constexpr u32 irqd_level = 0x2000;
constexpr u32 irqd_wakeup_armed = 0x4000;
constexpr u32 irqd_move_pcntxt = 0x8000;
constexpr u32 irqd_disabled = 0x10000;
constexpr u32 irqd_masked = 0x20000;
constexpr u32 irqd_in_progress = 0x40000;

// Trigger types.
constexpr u32 irq_type_edge_rising = 1;
constexpr u32 irq_type_edge_falling = 2;
constexpr u32 irq_type_level_high = 4;
constexpr u32 irq_type_level_low = 8;
constexpr u32 irq_type_probe = 0x10;

// Status word (settings).
constexpr u32 irqs_type_mask = 0xf;
constexpr u32 irqs_level = 0x100;
constexpr u32 irqs_per_cpu = 0x200;
constexpr u32 irqs_no_probe = 0x400;
constexpr u32 irqs_no_request = 0x800;
constexpr u32 irqs_no_auto_enable = 0x1000;
constexpr u32 irqs_no_balancing = 0x2000;
constexpr u32 irqs_move_pcntxt = 0x4000;
constexpr u32 irqs_nested_thread = 0x8000;
constexpr u32 irqs_no_thread = 0x10000;
constexpr u32 irqs_percpu_cookie = 0x20000;
constexpr u32 irqs_chained = 0x40000;
constexpr u32 irqs_changeable_mask = 0x3ff0f;

// Internal state.
constexpr u32 irqi_autodetect = 0x1;
constexpr u32 irqi_spurious_disabled = 0x2;
constexpr u32 irqi_polling = 0x8;
constexpr u32 irqi_oneshot = 0x20;
constexpr u32 irqi_replay = 0x40;
constexpr u32 irqi_waiting = 0x80;
constexpr u32 irqi_pending = 0x200;
constexpr u32 irqi_suspended = 0x800;

struct irq_chip_ops {
    const char* name;
    u32 (*startup)(irq_descriptor* d);
    void (*shutdown)(irq_descriptor* d);
    void (*enable)(irq_descriptor* d);
    void (*disable)(irq_descriptor* d);
    void (*ack)(irq_descriptor* d);
    void (*mask)(irq_descriptor* d);
    void (*mask_ack)(irq_descriptor* d);
    void (*unmask)(irq_descriptor* d);
    void (*eoi)(irq_descriptor* d);
    int (*set_affinity)(irq_descriptor* d, irq_cpu_mask mask, bool force);
    int (*retrigger)(irq_descriptor* d);
    int (*set_type)(irq_descriptor* d, u32 type);
    int (*set_wake)(irq_descriptor* d, u32 on);
    void (*bus_lock)(irq_descriptor* d);
    void (*bus_sync_unlock)(irq_descriptor* d);
    void (*cpu_online)(irq_descriptor* d);
    void (*cpu_offline)(irq_descriptor* d);
    void (*suspend)(irq_descriptor* d);
    void (*resume)(irq_descriptor* d);
    void (*power_off)(irq_descriptor* d);
    void (*print)(irq_descriptor* d, text_iterator* out);
    u32 flags;
};

// Chip flags.
constexpr u32 irqchip_set_type_masked = 0x1;
constexpr u32 irqchip_eoi_if_handled = 0x2;
constexpr u32 irqchip_mask_on_suspend = 0x4;
constexpr u32 irqchip_online_enabled_only = 0x8;
constexpr u32 irqchip_skip_set_wake = 0x10;

extern u32 irq_number_count;
extern const irq_chip_ops irq_default_chip;
extern irq_cpu_mask irq_default_affinity;

// The descriptor store.
irq_descriptor* irq_descriptor_of(u32 irq);
irq_descriptor* irq_data_of(u32 irq);
irq_descriptor* irq_descriptor_alloc(u32 irq, s32 node, module_record* owner);
void irq_descriptor_set_defaults(u32 irq, irq_descriptor* d, s32 node, module_record* owner);
void irq_descriptor_reset(u32 irq);
void irq_descriptor_free(u32 irq);
void irq_descriptors_free_range(u32 first, u32 count);
int irq_numbers_reserve(u32 first, u32 count);
u32 irq_next_allocated(u32 irq);
// Allocates a descriptor for each number of [first, first + count) and inserts it into the
// store (start-up of the interrupt controllers); 0 or -12.
int irq_descriptors_create(u32 first, u32 count);

// Lock-check bits of irq_descriptor_lock. Without the bus lock it holds a read-copy-update
// read section from the lookup to irq_descriptor_unlock, so the descriptor stays valid.
constexpr u32 irq_lock_check = 0x1;
constexpr u32 irq_lock_check_percpu_cookie = 0x2;
irq_descriptor* irq_descriptor_lock(u32 irq, u32* flags, bool bus, u32 check);
void irq_descriptor_unlock(irq_descriptor* d, u32 flags, bool bus);

int irq_dispatch(u32 irq);
u32 irq_count_on_cpu(u32 irq, int cpu);
u32 irq_count_total(u32 irq);
void irq_status_modify(u32 irq, u32 clear, u32 set);
int irq_chip_set(u32 irq, const irq_chip_ops* chip);
int irq_chip_data_set(u32 irq, void* data);
int irq_handler_data_set(u32 irq, void* data);
int irq_msi_entry_set(u32 irq, void* entry);
void irq_flow_handler_set(u32 irq, irq_flow_fn handler, bool chained, const char* name);
void irq_chip_and_flow_set(u32 irq, const irq_chip_ops* chip, irq_flow_fn handler, const char* name);
int irq_trigger_set(u32 irq, u32 type);
int irq_trigger_set_locked(irq_descriptor* d, u32 irq, u32 type);
int irq_percpu_cookie_mark(u32 irq);

// Chip operations of a descriptor, its lock held.
int irq_startup(irq_descriptor* d, bool resend);
void irq_shutdown(irq_descriptor* d);
void irq_chip_enable(irq_descriptor* d);
void irq_chip_disable(irq_descriptor* d);
void irq_chip_mask(irq_descriptor* d);
void irq_chip_unmask(irq_descriptor* d);
void irq_chip_mask_ack(irq_descriptor* d);
void irq_percpu_chip_enable(irq_descriptor* d, int cpu);
void irq_percpu_chip_disable(irq_descriptor* d, int cpu);
void irq_resend_check(irq_descriptor* d, u32 irq);
int irq_event_handle(irq_descriptor* d);
// Unmasks a line that is masked, not disabled and has no one-shot thread outstanding.
void irq_line_unmask_if_idle(irq_descriptor* d);

// Flow handlers.
void irq_flow_simple(u32 irq, irq_descriptor* d);
void irq_flow_level(u32 irq, irq_descriptor* d);
void irq_flow_edge(u32 irq, irq_descriptor* d);
void irq_flow_eoi(u32 irq, irq_descriptor* d);
void irq_flow_percpu(u32 irq, irq_descriptor* d);
void irq_flow_percpu_cookie(u32 irq, irq_descriptor* d);
void irq_bad_handler(u32 irq, irq_descriptor* d);
void irq_nested_dispatch(u32 irq);

void irq_chips_cpu_online();
void irq_chips_cpu_offline();

// Lines waiting for a software resend.
bool irq_resend_marked(u32 irq);

// Counting one interrupt: the line's count on this CPU and this CPU's total.
void irq_count_this_cpu(irq_descriptor* d);

inline bool irqd_test(const irq_descriptor* d, u32 bits) { return d->state & bits; }
inline void irqd_set(irq_descriptor* d, u32 bits) { d->state |= bits; }
inline void irqd_clear(irq_descriptor* d, u32 bits) { d->state &= ~bits; }

}  // namespace kern
