#pragma once
// What CPU bring-up found out about each processor, and the small per-CPU services that read it.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct text_iterator;

constexpr u32 cpu_feature_word_count = 10;
constexpr u8 cpu_vendor_intel = 0;
constexpr u8 cpu_vendor_amd = 2;
constexpr u8 cpu_vendor_unknown = 0xff;

// Feature bits as (word << 5 | bit).
constexpr u32 feature_bit(u32 word, u32 bit) { return word << 5 | bit; }
constexpr u32 feat_fpu = feature_bit(0, 0);
constexpr u32 feat_tsc = feature_bit(0, 4);
constexpr u32 feat_msr = feature_bit(0, 5);  // RDMSR and WRMSR
constexpr u32 feat_sep = feature_bit(0, 11);  // SYSENTER and SYSEXIT
constexpr u32 feat_pae = feature_bit(0, 6);
constexpr u32 feat_clflush = feature_bit(0, 19);
constexpr u32 feat_fxsr = feature_bit(0, 24);
constexpr u32 feat_sse = feature_bit(0, 25);
constexpr u32 feat_sse2 = feature_bit(0, 26);
constexpr u32 feat_uniprocessor = feature_bit(3, 9);
constexpr u32 feat_nonstop_tsc = feature_bit(3, 24);
constexpr u32 feat_clflush_monitor = feature_bit(3, 25);
constexpr u32 feat_aperf_mperf = feature_bit(3, 28);
constexpr u32 feat_monitor = feature_bit(4, 3);
constexpr u32 feat_xsave = feature_bit(4, 26);
constexpr u32 feat_xsaveopt = feature_bit(5, 0);  // leaf 0xd sub-leaf 1 EAX bit 0
constexpr u32 feat_amd_osvw = feature_bit(6, 9);

struct cpu_descriptor {
    u8 family;
    u8 vendor;
    u8 model;
    u8 stepping;
    u8 write_protect_works;
    u8 halt_works;
    u8 fpu_present;
    u8 fdiv_bug;
    u8 f00f_bug;
    u8 coma_bug;
    u8 virtual_address_bits;
    u8 physical_address_bits;
    s32 cpuid_level;  // highest standard leaf; negative without CPUID
    u32 features[cpu_feature_word_count];
    char vendor_id[16];
    char model_name[64];
    s32 cache_size_kb;  // negative when unknown
    u32 cache_alignment;
    u32 power_bits;
    u32 loops_per_tick;
    u16 max_cores;
    u16 apic_id;
    u16 initial_apic_id;
    u16 clflush_size;
    u16 booted_cores;
    u16 package_id;
    u16 core_id;
    u8 compute_unit_id;
    u16 cpu_index;
    u32 microcode;
};
static_assert(offsetof(cpu_descriptor, cpuid_level) == 12);
static_assert(offsetof(cpu_descriptor, vendor_id) == 56);

inline bool cpu_has(const cpu_descriptor* c, u32 feature) {
    return c->features[feature >> 5] & (1u << (feature & 31));
}

extern cpu_descriptor boot_cpu_info;
extern KERN_PERCPU(cpu_descriptor, percpu_cpu_info);
extern KERN_PERCPU(u16, cpu_last_cache_id);
// The hardware threads of each CPU's core and the threads a core has (set by topology set-up).
extern KERN_PERCPU(u32, cpu_thread_siblings_mask);
extern u32 threads_per_core;
// The CPU clock in kHz measured at start-up, and the frequency layer's current value (none yet).
extern u32 cpu_clock_khz;
extern u32 (*cpu_freq_current_khz)(int cpu);

// Fills c from CPUID on the calling CPU (cpu is its number).
void cpu_identify(cpu_descriptor* c, int cpu);

// The CPU information text: one block per online CPU.
const cpu_descriptor* cpu_info_start(text_iterator* file, u64* position);
const cpu_descriptor* cpu_info_next(text_iterator* file, const cpu_descriptor* r, u64* position);
void cpu_info_stop(text_iterator* file, const cpu_descriptor* r);
int cpu_info_show(text_iterator* file, const cpu_descriptor* r);
// The name of a feature bit (word << 5 | bit) or of a power-management bit; null when unnamed.
const char* cpu_feature_name(u32 feature);
const char* cpu_power_name(u32 bit);

void cpu_gdt_load(int cpu);

// 1024 is nominal.
constexpr u32 cpu_power_default_ratio = 1024;
u32 cpu_power_freq_ratio(void* domain, int cpu);
u32 cpu_power_smt_ratio(void* domain, int cpu);

// An erratum: the OS-visible-workaround id, then family << 24 | first << 12 | last ranges, 0.
int amd_erratum_present(const u32* erratum);
u16 amd_node_id_of_cpu(int cpu);
u64 hypervisor_reference_time();
// Hands a CPU's device record back to the device model (none registered yet).
extern void (*cpu_device_release)(int cpu);
void cpu_device_release_call(int cpu);

}  // namespace kern
