#pragma once
// The timer wheel: tick-resolution timers that call a function with one data word once the low
// word of the tick count reaches their expiry. Each CPU owns one base of five levels of
// buckets; a timer runs on the base it was queued on, in the timer soft interrupt.
//
//   level 1: 256 slots of 1 tick     (delay < 2^8)
//   level 2:  64 slots of 2^8 ticks  (delay < 2^14)
//   level 3:  64 slots of 2^14 ticks (delay < 2^20)
//   level 4:  64 slots of 2^20 ticks (delay < 2^26)
//   level 5:  64 slots of 2^26 ticks (the rest)
// A higher level's slot is cascaded down into the lower levels when level 1 wraps to it.
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct wheel_base;

struct wheel_timer {
    list_node link;            // next null: not pending
    u32 expiry;
    uptr base_ref;             // wheel_base pointer | deferrable bit; pointer 0 while moving
    void (*callback)(u32 data);
    u32 data;
    s32 slack;                 // ticks, -1 automatic
    s32 start_pid;
    uptr start_site;
    char start_name[16];
};

constexpr uptr wheel_deferrable_flag = 1;
constexpr u32 wheel_level1_slots = 256;
constexpr u32 wheel_level_slots = 64;
// A removed timer's previous link; a stale unlink faults at this address.
constexpr uptr wheel_poison_prev = 0x00200200;

struct wheel_base {
    spinlock lock;
    wheel_timer* running_timer;
    u32 base_clock;
    u32 next_expiry_hint;
    list_node level1[wheel_level1_slots];
    list_node levels[4][wheel_level_slots];
};

extern KERN_PERCPU(wheel_base*, wheel_base_slot);
// When set, a timer started on an idle CPU moves to a busier one; off until scheduling
// domains can name such a CPU.
extern u32 timer_migration_enabled;

// Makes the calling CPU's base (start-up and CPU bring-up).
void wheel_base_init(int cpu);
// A returning CPU's base, kept (it is empty), with its clock set to now.
void wheel_base_restart(int cpu);

void wheel_timer_fields_init(wheel_timer* t);
void wheel_timer_init(wheel_timer* t);
void wheel_timer_init_deferrable(wheel_timer* t);
void wheel_timer_init_deferrable_with_callback(wheel_timer* t, void (*callback)(u32), u32 data);
inline void timer_slack_set(wheel_timer* t, s32 slack) { t->slack = slack; }
inline bool timer_pending(const wheel_timer* t) { return t->link.next != nullptr; }

int timer_modify(wheel_timer* t, u32 expiry);
int timer_modify_pinned(wheel_timer* t, u32 expiry);
int timer_modify_if_pending(wheel_timer* t, u32 expiry);
void timer_add(wheel_timer* t);
void timer_add_on_cpu(wheel_timer* t, int cpu);
int timer_cancel(wheel_timer* t);
int timer_try_cancel(wheel_timer* t);
int timer_cancel_sync(wheel_timer* t);

u32 tick_round_to_second(u32 expiry, int cpu);
u32 tick_round_delay_to_second(u32 delay, int cpu);
u32 tick_round_up_to_second(u32 expiry, int cpu);
u32 tick_round_delay_up_to_second(u32 delay, int cpu);
u32 tick_round_to_second_here(u32 expiry);
u32 tick_round_delay_to_second_here(u32 delay);
u32 tick_round_up_to_second_here(u32 expiry);
u32 tick_round_delay_up_to_second_here(u32 delay);

// The slack rule of timer_modify (exposed for tests): the expiry moved later within the
// timer's slack onto a coarser tick, never earlier.
u32 wheel_slack_apply(const wheel_timer* t, u32 expiry, u32 now);

void wheel_run_expired();
u32 wheel_next_expiry(u32 now);
void timers_run_local();
void tick_local_update(int user_tick);

// Moves every timer of a dead CPU's base onto the calling CPU's; the number moved.
u32 wheel_timers_adopt(int dead_cpu);

// Soft-interrupt vector 1's handler, installed at start-up.
void wheel_softirq_install();

}  // namespace kern
