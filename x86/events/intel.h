#pragma once
// The Intel counter model beside the architectural one: global control with precise sampling,
// the per-CPU debug-store area with its branch-trace and precise buffers, the last-branch
// record stack and its filter, and the per-model constraint tables.
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "x86/events/pmu.h"

namespace kern {

constexpr u32 msr_ds_area = 0x600, msr_debug_control = 0x1d9, msr_lbr_select = 0x1c8, msr_lbr_tos = 0x1c9,
              msr_perf_capabilities = 0x345, msr_misc_enable = 0x1a0;

// Debug-control bits.
constexpr u64 debugctl_lbr = 1ull << 0, debugctl_trace_messages = 1ull << 6, debugctl_bts = 1ull << 7,
              debugctl_bts_interrupt = 1ull << 8, debugctl_bts_no_kernel = 1ull << 9,
              debugctl_bts_no_user = 1ull << 10, debugctl_freeze_lbr = 1ull << 11,
              debugctl_bts_all = 0x7c0;

constexpr int status_precise_buffer = 62;
constexpr u32 frame_flag_exact = 1u << 3;  // a precise sample's address is the instruction's own

// The debug-store area: the processor's layout, 64-bit fields.
struct ds_area {
    u64 bts_base, bts_index, bts_max, bts_threshold;
    u64 pebs_base, pebs_index, pebs_max, pebs_threshold;
    u64 pebs_reset[4];
};
static_assert(sizeof(ds_area) == 96);

struct bts_record {
    u64 from, to, flags;
};
static_assert(sizeof(bts_record) == 24);

// Precise records: format 0, and format 1 with the overflow status of the counters behind it.
struct pebs_record_core {
    u64 flags, ip, ax, bx, cx, dx, si, di, bp, sp;
    u64 r[8];
};
struct pebs_record_nhm {
    pebs_record_core core;
    u64 status, data_address, data_source, latency;
};
static_assert(sizeof(pebs_record_core) == 144 && __builtin_offsetof(pebs_record_core, bp) == 64 &&
              __builtin_offsetof(pebs_record_core, sp) == 72);
static_assert(sizeof(pebs_record_nhm) == 176 && __builtin_offsetof(pebs_record_nhm, status) == 144);

constexpr u32 bts_buffer_size = 65536, bts_max_records = bts_buffer_size / sizeof(bts_record),
              bts_threshold_gap = bts_max_records / 16;  // 2730 records, the threshold 170 before the end
constexpr u32 pebs_buffer_size = 4096;

// Branch records.
constexpr int lbr_max_depth = 16;
constexpr u64 lbr_mispredicted = 1, lbr_predicted = 2;
struct lbr_entry {
    u64 from, to, flags;
};
struct lbr_stack {
    u64 count;
    lbr_entry entries[lbr_max_depth];
};

// Branch classes, the bits of the software filter.
constexpr u64 branch_class_user = 0x1, branch_class_kernel = 0x2, branch_class_call = 0x4,
              branch_class_return = 0x8, branch_class_syscall = 0x10, branch_class_sysret = 0x20,
              branch_class_soft_interrupt = 0x40, branch_class_interrupt_return = 0x80,
              branch_class_conditional = 0x100, branch_class_jump = 0x200, branch_class_async = 0x400,
              branch_class_indirect_call = 0x800, branch_class_all = 0xfff;

// Filter-select bits (a set bit suppresses that kind).
constexpr u64 lbr_sel_kernel = 1u << 0, lbr_sel_user = 1u << 1, lbr_sel_conditional = 1u << 2,
              lbr_sel_relative_call = 1u << 3, lbr_sel_indirect_call = 1u << 4, lbr_sel_return = 1u << 5,
              lbr_sel_indirect_jump = 1u << 6, lbr_sel_relative_jump = 1u << 7, lbr_sel_far = 1u << 8,
              lbr_sel_all = 0x1ff;

struct guest_switch_entry {
    u32 msr;
    u64 host, guest;
};

struct intel_cpu_hw {
    ds_area* ds;
    s32 ds_register_set;  // this CPU's debug-store register points at ds
    u64 pebs_enabled;
    s32 lbr_users;
    pmc_context* lbr_owner;
    lbr_stack lbr;
    s32 lbr_select_used;  // the users asked for a filter-select value
    u64 lbr_select;
    u64 lbr_software_filter;
    u64 guest_only, host_only;
    guest_switch_entry guest_list[1];
};
extern KERN_PERCPU(intel_cpu_hw, intel_cpu);

// One core's shared registers: the extra selector registers 0x1a6 and 0x1a7 and the filter
// select register, each holding one value for every event that takes a reference on it.
// The hardware threads of a core use one record (matched by core when a CPU comes online).
struct shared_extra_reg {
    spinlock lock;
    u64 config;
    s32 refs;
};
struct shared_extra_regs {
    shared_extra_reg regs[3];
    s32 core_id;  // package << 16 | core, -1 until known
    s32 refs;     // CPUs using the record
};
extern KERN_PERCPU(shared_extra_regs*, intel_shared);

// What start-up found out about the Intel model (zero otherwise).
struct intel_model {
    const char* name;
    u64 capabilities;  // bits 0-5 branch-record format, bit 6 precise traps after, bits 8-11 precise format
    s32 bts_present, pebs_present, bts_active, pebs_active;
    u32 pebs_record_size;
    const pmc_constraint* precise_table;  // ends with a zero weight entry
    u32 lbr_tos, lbr_from, lbr_to;
    s32 lbr_depth;
    u64 lbr_select_mask;         // valid filter-select bits; 0: no filter register
    const u64* lbr_select_map;   // per branch_filter bit 0-6: select bits, 0 ignored, all ones refused
    s32 erratum_enable;          // enable all goes through the counter 0-3 reset sequence
};
extern intel_model intel_pmu;

inline int intel_lbr_format() { return int(intel_pmu.capabilities & 0x3f); }
inline bool intel_pebs_traps() { return intel_pmu.capabilities & (1u << 6); }
inline int intel_pebs_format() { return int((intel_pmu.capabilities >> 8) & 0xf); }

// An event that needs the branch records: it samples them, or corrects precise addresses with them.
inline bool intel_needs_lbr(const pmc_event* e) {
    return (e->attr.sample_content & sample_branches) || (pmu_config_precision(e) >= 2 && intel_pebs_traps());
}

// Cache tables by model; the extra selectors of the offcore-response entries beside them.
extern const pmu_cache_table intel_core_cache, intel_atom_cache, intel_nehalem_cache, intel_nehalem_cache_extra,
    intel_sandybridge_cache, intel_sandybridge_cache_extra;

// Model start-up (after the architectural model filled x86_pmu): 0, or -19 when not Intel.
int intel_model_init();
void intel_model_reset();
// Gives every online CPU its core's shared-register record (-12 when one cannot have it) and
// follows CPUs coming and going; the detach drops every CPU's reference.
int intel_model_cpus_attach();
void intel_model_cpus_detach();
int intel_configure(pmc_event* event);

// Debug store.
int debugstore_buffers_alloc();
void debugstore_buffers_free();
void debugstore_register_point();  // this CPU, when its register is not yet set
void bts_enable(pmc_event* event);
void bts_disable();
int bts_drain();
void pebs_drain(register_frame* frame);
int pebs_address_correct(register_frame* frame);

// Branch records.
void lbr_enable(pmc_event* event);
void lbr_disable(pmc_event* event);
void lbr_enable_all();
void lbr_disable_all();
void lbr_reset();
void lbr_read();
// A sample record of the event at an overflow: its period and, when the event asks for branch
// records and this CPU keeps them, the stack lbr_read took.
void intel_sample_init(pmc_sample_data* sample, pmc_event* event, u64 address);
// Reads 16 bytes of code for the address correction and the branch classes without faulting;
// host tests point it at a plain copy of their own code buffers.
bool intel_code_fetch(u8* out, u64 address);
extern bool (*intel_code_read)(u8* out, u64 address);
void lbr_flush();
int lbr_filter_setup(pmc_event* event, u64* software_filter, u64* select_value, bool* select_used);
u64 branch_classify(u64 from, u64 to);

const guest_switch_entry* intel_guest_switch_list(int* count);

}  // namespace kern
