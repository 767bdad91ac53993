#pragma once
// The x86 processor-counter unit: the model description filled at start-up, counter constraints,
// the per-CPU hardware state, and the common machinery every model shares.
#include "base/percpu.h"
#include "base/types.h"
#include "pseudofs/kofs.h"
#include "trace/perf/pmc.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Counter indices: 0-31 general, 32-47 fixed (index - 32 is the fixed counter), 48 branch trace.
constexpr int pmu_max_general = 32, pmu_fixed_base = 32, pmu_max_fixed = 16, pmu_branch_trace_index = 48;
constexpr int pmu_max_events = 64;

// Event-select bits.
constexpr u64 evsel_user = 1ull << 16, evsel_kernel = 1ull << 17, evsel_any_thread = 1ull << 21,
              evsel_interrupt = 1ull << 20, evsel_enable = 1ull << 22, evsel_raw_mask = 0xff84ffffull;

// Fixed-counter and global registers of the architectural model.
constexpr u32 msr_fixed_control = 0x38d, msr_fixed_counter0 = 0x309, msr_global_status = 0x38e,
              msr_global_control = 0x38f, msr_global_overflow_reset = 0x390, msr_precise_enable = 0x3f1;
constexpr u32 msr_arch_eventsel0 = 0x186, msr_arch_counter0 = 0xc1;

// Cache events: selector byte 0 the cache, byte 1 the operation, byte 2 the result. A model's
// table gives the selector of each combination: 0 unsupported, all ones meaningless.
constexpr int pmc_cache_l1d = 0, pmc_cache_l1i = 1, pmc_cache_ll = 2, pmc_cache_dtlb = 3, pmc_cache_itlb = 4,
              pmc_cache_bpu = 5, pmc_cache_node = 6, pmc_cache_kinds = 7;
constexpr int pmc_cache_op_read = 0, pmc_cache_op_write = 1, pmc_cache_op_prefetch = 2, pmc_cache_ops = 3;
constexpr int pmc_cache_access = 0, pmc_cache_miss = 1, pmc_cache_results = 2;
constexpr u64 pmc_cache_invalid = ~0ull;
using pmu_cache_table = u64[pmc_cache_kinds][pmc_cache_ops][pmc_cache_results];

struct pmc_constraint {
    u64 mask;           // bit i: counter i allowed
    u64 code;           // selector code
    u64 selector_mask;  // an event matches when (config & selector_mask) == code
    s32 weight;         // number of allowed counters
    s32 overlap;        // overlaps another constraint's mask without containing it
};

struct pmc_cpu_hw {
    pmc_event* events[pmu_max_events];  // by counter index
    u64 active_mask;
    u64 running_mask;
    s32 enabled;
    s32 n;
    s32 added;
    s32 txn_added;
    s32 assign[pmu_max_events];
    u64 tags[pmu_max_events];
    pmc_event* event_list[pmu_max_events];
    u32 group_flags;
    pmc_constraint* constraints[pmu_max_events];  // of event_list[i] while scheduled
};
constexpr u32 pmu_txn_in_progress = 1;

struct x86_pmu_desc {
    const char* name;
    s32 version;
    int (*interrupt_handler)(register_frame* frame);
    void (*disable_all)();
    void (*enable_all)(int added);
    void (*enable_event)(pmc_event* event);
    void (*disable_event)(pmc_event* event);
    int (*configure)(pmc_event* event);
    int (*schedule_events)(pmc_cpu_hw* cpuc, int n, s32* assign);
    u32 eventsel_base;
    u32 counter_base;
    u64 (*event_map)(int generic);  // 0 unsupported, all ones invalid
    int max_events;
    int counters;
    int fixed_counters;
    int width;
    u64 counter_mask;
    int interrupt_capable;
    u64 max_period;
    pmc_constraint* (*get_constraints)(pmc_cpu_hw* cpuc, pmc_event* event);
    void (*put_constraints)(pmc_cpu_hw* cpuc, pmc_event* event);
    pmc_constraint* constraint_table;  // ends with a zero weight entry
    int second_write;
    int user_read;
    kofs_attribute** format_attrs;  // the unit's format files (null-terminated)
    u64 global_enable_mask;
    u64 capabilities;
    // Cache selectors: [cache][operation][result]; 0 unsupported, all ones invalid.
    const u64 (*cache_table)[pmc_cache_ops][pmc_cache_results];
    // The extra selector beside each cache selector (null: none), for entries counted through
    // an event that takes an extra register; configuration treats it as a raw event's.
    const u64 (*cache_extra_table)[pmc_cache_ops][pmc_cache_results];
    // Counter i's registers are base + stride * i (0 reads as 1: interleaved banks use 2).
    u32 register_stride;
    // The model's start-up check that its counter 0 moves (none: the common one).
    int (*counter_moves)();
    void (*cpu_prepare)(int cpu);
    void (*cpu_starting)(int cpu);
    void (*cpu_dead)(int cpu);
    void (*flush_branch_stack)();
};

// The one model description; zero (no interrupt handler) when no model was found.
extern x86_pmu_desc x86_pmu;
extern KERN_PERCPU(pmc_cpu_hw, pmu_cpu_hw);
extern KERN_PERCPU(u64, pmu_previous_left[pmu_max_events]);
extern pmc_unit_ops x86_counters_unit;

inline u32 pmu_eventsel_address(int i) {
    return x86_pmu.eventsel_base + (x86_pmu.register_stride ? x86_pmu.register_stride : 1) * u32(i);
}
inline u32 pmu_counter_address(int i) {
    return x86_pmu.counter_base + (x86_pmu.register_stride ? x86_pmu.register_stride : 1) * u32(i);
}

// A file of the unit's format directory: the bits of the raw configuration one field takes, as
// "config:LOW-HIGH" ("config:7" for one bit; ranges separated by commas; config1 is the extra
// selector). Each model keeps a table of them and points format_attrs at its list.
struct pmu_format_attr {
    kobj_attribute attr;
    const char* text;
};
long pmu_format_show(kernel_object* obj, kobj_attribute* attr, char* page);
constexpr pmu_format_attr pmu_format(const char* name, const char* text) {
    return {{{name, 0444}, pmu_format_show, nullptr}, text};
}
// The fields the common configuration takes from a raw selector (evsel_raw_mask).
extern kofs_attribute* pmu_arch_format_attrs[];

extern pmc_constraint pmu_unconstrained;
extern pmc_constraint pmu_empty_constraint;

constexpr u64 pmu_bit(int i) { return 1ull << i; }
// One performance interrupt in this CPU's interrupt statistics (the listing's PMI line).
inline void pmu_interrupt_counted() { this_cpu(irq_stat).perf_irqs++; }
constexpr u64 pmu_config_precision(const pmc_event* e) { return (e->attr.flags >> 15) & 3; }

// Common machinery.
u64 pmu_counter_update(pmc_event* event);
int pmu_counter_set_period(pmc_event* event);
int pmu_events_schedule(pmc_cpu_hw* cpuc, int n, s32* assign);
int pmu_common_interrupt(register_frame* frame);
int pmu_common_configure(pmc_event* event);
// A cache event's selector (and, when asked, its extra selector, 0 without one) from the
// model's tables: 0, -22 for a selector out of range or a meaningless combination, -2 for one
// the model cannot count.
int pmu_cache_selector(const pmc_attributes* attr, u64* selector, u64* extra = nullptr);
// The period part of configuration: counting events get the maximum period; -95 for sampling
// without an overflow interrupt.
int pmu_period_setup(pmc_event* event);
int pmu_nmi_handler(u32 type, register_frame* frame);
void pmu_debug_dump();
// Precise levels beyond 0 and branch tracing, as the model's debug store and branch records allow.
int pmu_precise_max();
bool pmu_branch_trace_active();
// Re-arms the local APIC's performance vector as an NMI.
void pmu_vector_arm();

// The user-read setting's file on the unit's device: reads 0 or 1; a number written (by the
// administrator) switches user counter reads, CR4 bit 8, on every CPU. Following the CPUs,
// one coming online takes the setting; the reset switches the reads off and stops following.
extern kobj_attribute pmu_user_read_attr;
void pmu_user_read_follow_cpus();
void pmu_user_read_reset();

// Models: each returns 0 when it filled x86_pmu, else -19.
int pmu_arch_model_init();
int pmu_amd_model_init();
int pmu_p6_model_init();
int pmu_p4_model_init();
// Start-up check that the chosen model's counter 0 moves; 0 when it does.
int pmu_counter_moves();
// Chooses a model, checks it and takes the NMI for it: 0, or -19 with none.
int pmu_model_choose();
// Chooses and checks a model, registers the unit (which refuses every event without a model).
int x86_counters_register();
// Forgets the model (tests).
void pmu_model_reset();

}  // namespace kern
