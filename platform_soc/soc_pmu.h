#pragma once
// The SoC power-management unit: its register block and commands, the PCI devices it powers,
// the power islands behind its I/O ports (or the message bus), the standby states it takes
// the SoC into, and the statistics and histories it keeps.
//
// A PC has no such unit: nothing probes it, `soc_pmu_ready` stays 0 and every entry point
// answers "nothing to do" (the suspend path's calls then give index 0 and no timing).
#include "base/types.h"
#include "sched/waits/semaphore.h"
#include "base/spinlock.h"
#include "services/power_qos.h"

namespace kern {

struct pci_device_record;
struct device_record;

// ---- the register block (32-bit registers, byte offsets)
constexpr u32 pmu_reg_status = 0x00, pmu_reg_command = 0x04, pmu_reg_irq_control = 0x08;
constexpr u32 pmu_reg_wake_control0 = 0x10, pmu_reg_wake_control1 = 0x14;
constexpr u32 pmu_reg_wake_status0 = 0x18, pmu_reg_wake_status1 = 0x1c;
constexpr u32 pmu_reg_ssc0 = 0x20, pmu_reg_sss0 = 0x30, pmu_reg_wake_ssc0 = 0x40;
constexpr u32 pmu_reg_ack = 0x58;
constexpr u32 pmu_status_busy = 1u << 8;
constexpr u32 pmu_irq_type_mask = 0xff, pmu_irq_enable = 1u << 8, pmu_irq_pending = 1u << 9;

// ---- command words
constexpr u32 pmu_cmd_config = 0x2201, pmu_cmd_config_irq = 0x2301, pmu_cmd_flag21 = 0x200000;
constexpr u32 pmu_cmd_s0i1 = 0x30992601, pmu_cmd_s0i3 = 0x40492601, pmu_cmd_s0i1_idle = 0x309b2601;
constexpr u32 pmu_cmd_s0i1_deep = 0x309e2601, pmu_cmd_restart = 0x309d2601;
constexpr u32 pmu_power_on_marker = 0xdeadbeef;

// The boot CPU models of the four generations.
constexpr u32 soc_model_a = 0x27, soc_model_b = 0x35, soc_model_bus = 0x37, soc_model_s0ix = 0x4a;

// Message-bus port of the bus-controlled islands; register 0x60's status is in 0x61.
constexpr u32 pmu_bus_port = 4;

// A configuration record: a leading word, then the four sub-system configuration words.
struct soc_pmu_config_record {
    u32 lead;
    u32 words[4];
};

struct soc_pmu_platform_ops {
    bool (*prepare_enter)(int state);
    void (*irq_follow_up)();
    int (*device_state)(int logical);  // a PCI power state
    void (*standby_exit)();
    int (*island_request)(u32 mask, int state, int selector, int* done);
    bool (*entry_allowed)();
};

struct soc_pmu_device_record {
    u8 word;     // configuration word 0-3
    u8 bit;      // bit pair in that word
    u8 managed;
};

struct soc_pmu_hash_slot {
    const pci_device_record* dev;
    int index;
};

// {minimum, maximum, total, last} of a measured value.
struct soc_pmu_stat {
    u64 minimum, maximum, total, last;
};

struct soc_pmu_state_record {
    u64 events[3];  // interrupt kinds 4, 5 and 6 while in the state
    u64 entries, residency_ns, last_exit_ns, last_entry_ns, first_entry_ns;
    u32 not_ready[2];        // refused while readiness flag 1 or 2 was clear
    u32 mode_refusals[5];    // refused for requested modes 3-7
    u32 blockers[64];        // per status field that kept the SoC from the pattern
};

constexpr u32 pmu_states = 6, pmu_wake_sources = 63, pmu_device_indexes = 256;
constexpr u32 pmu_history_size = 5, pmu_island_ring_size = 20, pmu_island_return_depth = 10;

struct soc_pmu_device_residency {
    u64 low_power_entered_ns, low_power_ns, on_ns, reference_ns;
    u8 in_low_power;
};

struct soc_pmu_history_command {
    u64 stamp;
    u32 command;
    u32 words[4];
};
struct soc_pmu_history_type {
    u64 stamp;
    u8 type;
};
struct soc_pmu_history_value {
    u64 stamp;
    u32 value;
};

struct soc_pmu_island_request_entry {
    u64 time;
    u32 cpu : 4, state : 8, flags : 2;  // flags bit 0: completed
    int selector;
    u32 mask;
    void* callers[pmu_island_return_depth];
};
constexpr u32 pmu_island_completed = 1;

struct soc_pmu_context {
    u8 suspended;
    u8 shutting_down;
    u8 ready_flags[2];  // cleared after every S0ix exit
    u16 port_base1, port_base0;
    int first_pci_index, pci_index_count, devices_per_word;
    u32 wake_counters[pmu_wake_sources][pmu_states];
    soc_pmu_state_record states[pmu_states];
    u32 enabled_state_mask;
    qos_request latency_request;
    volatile u32* scratch;
    int current_state;   // 1-5, 0: none
    int entered_hint;    // 0: none
    int readiness;       // 0, 3 or 15
    u32 standby_hint;    // mwait hint
    u32 saved_wake[2];
    u8 wake_saved;       // saved_wake holds what a preparation overwrote
    u32 misses;
    soc_pmu_device_record devices[pmu_device_indexes];
    soc_pmu_device_residency residency[pmu_device_indexes];
    soc_pmu_hash_slot hash[pmu_device_indexes];
    uptr regs;
    counting_semaphore command_sem;
    soc_pmu_history_command history_command[pmu_history_size];
    soc_pmu_history_type history_type[pmu_history_size];
    soc_pmu_history_value history_value[pmu_history_size];
    u64 history_stamp[pmu_history_size];
    u32 history_next[4];
    soc_pmu_island_request_entry island_ring[pmu_island_ring_size];
    u32 island_ring_count;
    spinlock island_lock;
    device_record* dev;
    u64 time_base_ns;
    u32 model;
    const soc_pmu_platform_ops* ops;
    // Called after a port-island change (mask, selector), when set.
    void (*island_change)(u32 mask, int selector);
};

// Model 0x37: the islands' own semaphore and the residency counters.
struct soc_pmu_context_b {
    counting_semaphore sem;
    uptr counters;  // mapped residency-counter block
    u64 standby_entries;
    u64 standby_time;
};

extern u8 soc_pmu_ready;
extern soc_pmu_context* soc_pmu_ctx;
extern soc_pmu_context_b* soc_pmu_ctx_b;
extern u16 soc_pmu_upgrade_mode;
// The clock the statistics stamp with (the CPU clock; tests put in their own).
extern u64 (*soc_pmu_clock_ns)();

// ---- set-up (ours): what a probe of the unit's device found
struct soc_pmu_probe_info {
    uptr regs;                // the mapped register block (0 on model 0x37)
    uptr counters;            // model 0x37: the mapped residency-counter block (0: none)
    u32 model;
    u16 port_base0, port_base1;
    int first_pci_index, pci_index_count, devices_per_word;
    volatile u32* scratch;
    device_record* dev;
    const soc_pmu_platform_ops* ops;  // null: the generation's own table
};
int soc_pmu_probe(const soc_pmu_probe_info* info);
// Test support: forgets the unit (ready cleared, context freed).
void soc_pmu_forget();
extern const soc_pmu_platform_ops soc_pmu_ops_s0ix;    // model 0x4a
extern const soc_pmu_platform_ops soc_pmu_ops_ports;   // models 0x27, 0x35
extern const soc_pmu_platform_ops soc_pmu_ops_bus;     // model 0x37

// ---- registers, commands and islands
int soc_pmu_wait_idle();
int soc_pmu_config_issue(const soc_pmu_config_record* record, int with_interrupt, int flag21);
void soc_pmu_ssc_write(const soc_pmu_config_record* record);
void soc_pmu_sss_read(soc_pmu_config_record* record);
void soc_pmu_irq_enable();
void soc_pmu_irq_disable();
int soc_pmu_device_index(const pci_device_record* dev);
int soc_pmu_device_lookup(const pci_device_record* dev, int* index, int* bit, int* word, int* managed);
int soc_pmu_device_power_state(const pci_device_record* dev);
int soc_island_power_request(u32 mask, int state, int selector);
int soc_pmu_port_island_set(u32 mask, int state, int selector, int* done);
int soc_pmu_port_island_get(u32 mask, int selector);
int soc_island_state_set(u32 mask, int state, u32 reg);
int soc_island_state_get(u32 mask, u32 reg);
int soc_pmu_device_power_on();
int soc_pmu_all_on();
int soc_pmu_crash_prepare();
void soc_pmu_restart();
void soc_pmu_shutdown();
// Stops the system after printing the histories (a unit that never finishes a command).
[[noreturn]] void soc_pmu_fatal(const char* why);

// ---- standby entry, interrupt and wake sources
int soc_pmu_state_prepare(int state);
int soc_pmu_s0ix_enter(int state);
int soc_pmu_standby_enter(int state);
int soc_pmu_s0ix_request(int hint);
u32 soc_pmu_s0ix_command_prepare(int hint);
void soc_pmu_s0ix_ready_check(int enable);
void soc_pmu_ssc_compute(soc_pmu_config_record* out, const soc_pmu_config_record* status);
void soc_pmu_ack_clear();
void soc_pmu_wake_kick_others();
int soc_pmu_s0ix_choose(int* request);
int soc_pmu_s0ix_mode_param_set(const char* text);
int soc_pmu_s0ix_mode_param_get(char* buffer);
extern u32 soc_pmu_allowed_mode_mask;
int soc_pmu_deepest_state(int limit, int* state);
int soc_pmu_interrupt_entry(int irq, void* cookie);
u32 soc_pmu_wake_decode();
void soc_pmu_wake_account(int index);
bool soc_pmu_wake_bit_test(int n);
void soc_pmu_wake_vector_scan();
void soc_pmu_early_suspend();
void soc_pmu_late_resume();
bool soc_pmu_hint_entered(int hint);
bool soc_pmu_pci_state_supported(int pci_state);
int soc_pmu_wake_source_class(int source);

// ---- statistics, histories and debug files
void soc_pmu_stat_update(soc_pmu_stat* record, int first);
void soc_pmu_history_log_type(u8 type);
void soc_pmu_history_log_stamp();
void soc_pmu_history_log_value(u32 value);
void soc_pmu_history_log_command(u32 command, const soc_pmu_config_record* record);
void soc_pmu_history_dump();
void soc_pmu_request_history_dump();
// The histories as text (what the dumps log), into buf of size bytes: bytes written.
u32 soc_pmu_history_text(char* buf, u32 size);
u32 soc_pmu_request_history_text(char* buf, u32 size);
void soc_pmu_state_stat_enter(int n);
void soc_pmu_state_stat_exit();
void soc_pmu_event_count(int type);
void soc_pmu_s0ix_blockers_count(int mode, int state);
int soc_pmu_state_index(int state);
void soc_pmu_state_residency(int state, int a, int b);
void soc_suspend_step_timing(int step, int start);
// Residency entries not yet matched by a leaving (the suspend path's balance).
extern s32 soc_pmu_residency_open;
int soc_pmu_stats_setup();
void soc_pmu_stats_teardown();
int soc_pmu_stats_switch(int on);
void soc_pmu_stats_sample(int state);
int soc_pmu_late_setup();
int soc_pmu_qos_setup();
void soc_pmu_periodic_report();
u32 soc_pmu_stats_report(char* buf, u32 size);
// The idle-state writes: n as decimal text of `count` bytes; count or -22/-14 (the text is
// the kernel's copy; the files copy the user's first).
long soc_pmu_state_enable_write(const char* text, u32 count, bool enable);
long soc_pmu_reset_write(const char* text, u32 count);
long soc_pmu_stats_switch_write(const char* text, u32 count);
long soc_pmu_island_write(const char* text, u32 count);
int soc_pmu_upgrade_mode_set(const char* text);
// The two integer parameters that act on change (model 0x4a).
int soc_pmu_param_s0ix_set(int value);
int soc_pmu_param_wakeup_set(int value);
extern u8 soc_pmu_feature_deep_idle, soc_pmu_feature_wakeup;
// The latency the request holds (µs, -1 unlimited).
s32 soc_pmu_latency_request_value();
// Exit latencies indexed by the deepest enabled state + 1 (-1: unlimited).
extern const s32 soc_pmu_exit_latency_us[11];

// ---- the model-0x35 statistics buffer
struct soc_pmu_stats_buffer {
    soc_pmu_stat counters[5][2];   // states 1-4, the two hardware residency counters
    soc_pmu_stat entry_latency[5], exit_latency[5];
    u32 samples[5];
    u64 step_time[6];              // a start stamp, or the elapsed time once ended
    u64 entry_start_ns, exit_start_ns;
    uptr hw_counters;              // the two 32-bit counters at 0xffff7fd0
    u8 enabled;
};
extern soc_pmu_stats_buffer* soc_pmu_buffer;

}  // namespace kern
