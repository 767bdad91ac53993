// The CPU information text and the small per-CPU services that read identification data.
#include "base/delay.h"
#include "base/hw.h"
#include "core/log/warn.h"
#include "vfs/objects/text_iterator.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"

namespace kern {

// Turns the descriptors filled at identification into the CPU information text, and answers small
// questions from the same data. A reader's position is a CPU number: start and next both go
// through info_at, which finds the next online CPU, and show prints one block for it. The
// frequency ratio keeps its previous counter readings per CPU, so each call measures the interval
// since the last call on that CPU. Two function pointers begin null and are tested before use.
KERN_PERCPU(u16, cpu_last_cache_id);
KERN_PERCPU(u32, cpu_thread_siblings_mask);
u32 threads_per_core = 1;
u32 cpu_clock_khz;
u32 (*cpu_freq_current_khz)(int cpu);
void (*cpu_device_release)(int cpu);

namespace {

// Indexed by bit number within the feature word. A null entry has no name, and cpu_info_show
// leaves such a bit out of the flags line.
const char* const word0_names[32] = {
    "fpu",  "vme",   "de",   "pse",   "tsc",  "msr", "pae",  "mce",  "cx8",  "apic", nullptr,
    "sep",  "mtrr",  "pge",  "mca",   "cmov", "pat", "pse36", "pn",  "clflush", nullptr, "dts",
    "acpi", "mmx",   "fxsr", "sse",   "sse2", "ss",  "ht",   "tm",   "ia64", "pbe"};
const char* const word1_names[32] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "syscall", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "mp", "nx", nullptr,
    "mmxext", nullptr, nullptr, "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow"};
// This word is not a CPUID register: cpu_identify sets bit 24 from the power leaf and bit 28 from
// leaf 6. Entries past the initialisers are null.
const char* const word3_names[32] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "up", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "nonstop_tsc", "clflush_monitor", nullptr, nullptr, "aperfmperf"};
const char* const word4_names[32] = {
    "pni",   "pclmulqdq", "dtes64", "monitor", "ds_cpl", "vmx",    "smx",    "est",  "tm2",
    "ssse3", "cid",       nullptr,  "fma",     "cx16",   "xtpr",   "pdcm",   nullptr, "pcid",
    "dca",   "sse4_1",    "sse4_2", "x2apic",  "movbe",  "popcnt", "tsc_deadline_timer", "aes",
    "xsave", "osxsave",   "avx",    "f16c",    "rdrand", "hypervisor"};
const char* const word5_names[32] = {"xsaveopt"};
const char* const word6_names[32] = {
    "lahf_lm", "cmp_legacy", "svm", "extapic", "cr8_legacy", "abm", "sse4a", "misalignsse",
    "3dnowprefetch", "osvw", "ibs", "xop", "skinit", "wdt"};
const char* const power_names[32] = {"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
                                     "", "cpb", "eff_freq_ro"};

u32 siblings_count(int cpu) { return u32(__builtin_popcount(per_cpu(cpu_thread_siblings_mask, cpu) & 0xf)); }

// Searches upward from the position and stores the CPU found, so the next step continues from
// there. With CPUs 0, 1 and 3 online, position 2 becomes 3. When none is left it returns null and
// leaves the position alone.
const cpu_descriptor* info_at(u64* position) {
    // Checked at full 64-bit width, before the narrowing to int below could turn a huge position
    // into a valid CPU number.
    if (*position >= u64(max_cpus)) return nullptr;
    cpu_bits online = cpu_online_mask();
    for (int cpu = int(*position); cpu < max_cpus; cpu++) {
        if (online & (1u << cpu)) {
            *position = u64(cpu);
            return &per_cpu(percpu_cpu_info, cpu);
        }
    }
    return nullptr;
}

}  // namespace

// Words without a table, such as 2 and 7 to 9, give null, so a caller may pass any feature number.
const char* cpu_feature_name(u32 feature) {
    u32 w = feature >> 5, b = feature & 31;
    switch (w) {
    case 0: return word0_names[b];
    case 1: return word1_names[b];
    case 3: return word3_names[b];
    case 4: return word4_names[b];
    case 5: return word5_names[b];
    case 6: return word6_names[b];
    default: return nullptr;
    }
}

const char* cpu_power_name(u32 bit) { return bit < 32 ? power_names[bit] : nullptr; }

// Position p stands for CPU p; a missing CPU's position moves on to the next online one.
const cpu_descriptor* cpu_info_start(text_iterator*, u64* position) { return info_at(position); }

const cpu_descriptor* cpu_info_next(text_iterator*, const cpu_descriptor*, u64* position) {
    *position += 1;
    return info_at(position);
}

// Iteration takes no lock and no reference, so there is nothing to give back.
void cpu_info_stop(text_iterator*, const cpu_descriptor*) {}

int cpu_info_show(text_iterator* m, const cpu_descriptor* c) {
    int cpu = c->cpu_index;
    text_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %u\nmodel\t\t: %u\nmodel name\t: %s\n",
                u32(cpu), c->vendor_id[0] ? c->vendor_id : "unknown", c->family, c->model,
                c->model_name[0] ? c->model_name : "unknown");
    if (c->stepping || c->cpuid_level >= 0)
        text_printf(m, "stepping\t: %u\n", c->stepping);
    else
        text_printf(m, "stepping\t: unknown\n");
    if (c->microcode) text_printf(m, "microcode\t: %#x\n", c->microcode);
    if (cpu_has(c, feat_tsc)) {
        // A missing hook and a hook that answers 0 both fall back to the clock measured at
        // start-up. 2400123 kHz prints as 2400.123.
        u32 khz = cpu_freq_current_khz ? cpu_freq_current_khz(cpu) : 0;
        if (!khz) khz = cpu_clock_khz;
        text_printf(m, "cpu MHz\t\t: %u.%03u\n", khz / 1000, khz % 1000);
    }
    if (c->cache_size_kb >= 0) text_printf(m, "cache size\t: %d KB\n", c->cache_size_kb);
    if (u32(c->max_cores) * threads_per_core > 1)
        text_printf(m,
                    "physical id\t: %u\nsiblings\t: %u\ncore id\t\t: %u\ncpu cores\t: %u\napicid\t\t: %u\n"
                    "initial apicid\t: %u\n",
                    c->package_id, siblings_count(cpu), c->core_id, c->booted_cores, c->apic_id,
                    c->initial_apic_id);
    auto yes_no = [](u32 v) { return v ? "yes" : "no"; };
    text_printf(m,
                "fdiv_bug\t: %s\nhlt_bug\t\t: %s\nf00f_bug\t: %s\ncoma_bug\t: %s\nfpu\t\t: %s\n"
                "fpu_exception\t: %s\ncpuid level\t: %d\nwp\t\t: %s\n",
                yes_no(c->fdiv_bug), yes_no(!c->halt_works), yes_no(c->f00f_bug), yes_no(c->coma_bug),
                yes_no(c->fpu_present), yes_no(c->fpu_present), c->cpuid_level, yes_no(c->write_protect_works));
    text_printf(m, "flags\t\t:");
    for (u32 i = 0; i < cpu_feature_word_count * 32; i++)
        if (cpu_has(c, i))
            if (const char* n = cpu_feature_name(i)) text_printf(m, " %s", n);
    // Integer arithmetic for loops_per_tick / 5000 with two decimals: 12345678 gives 2469 and
    // 246913 % 100 = 13, printed as 2469.13.
    text_printf(m, "\nbogomips\t: %u.%02u\n", c->loops_per_tick / 5000, (c->loops_per_tick / 50) % 100);
    text_printf(m, "clflush size\t: %u\ncache_alignment\t: %u\naddress sizes\t: %u bits physical, %u bits virtual\n",
                c->clflush_size, c->cache_alignment, c->physical_address_bits, c->virtual_address_bits);
    text_printf(m, "power management:");
    for (u32 i = 0; i < 32; i++) {
        if (!(c->power_bits & (1u << i))) continue;
        const char* n = cpu_power_name(i);
        // A bit without a usable name is still reported, by number: bit 11 prints as [11].
        if (n && *n)
            text_printf(m, " %s", n);
        else
            text_printf(m, " [%u]", i);
    }
    text_printf(m, "\n\n");
    return 0;
}

void cpu_gdt_load(int cpu) {
    // The limit is the offset of the table's last valid byte, hence the size minus one.
    descriptor_pointer p = {u16(gdt_entry_count * 8 - 1), u32(uptr(&per_cpu(cpu_gdt_page, cpu)))};
    gdt_load(p);
#if KERN_IMAGE
    // Loading the table register does not refresh descriptors already cached in segment registers.
    // Reloading fs makes per-CPU accesses use this CPU's entry; gs gets the null selector.
    asm volatile("movl %0, %%fs; movl %1, %%gs" : : "r"(u32(percpu_selector)), "r"(0u) : "memory");
#endif
}

namespace {
KERN_PERCPU(u64, aperf_last);
KERN_PERCPU(u64, mperf_last);
}  // namespace

// Both arguments are ignored: the counters can only be read on the calling CPU. The result is the
// actual count over the nominal count, scaled so that 1024 is nominal. Deltas of 3072000 and
// 2048000 give 3072000 / 2000 = 1536, one and a half times nominal.
u32 cpu_power_freq_ratio(void*, int) {
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
    if (!cpu_has(c, feat_aperf_mperf)) return cpu_power_default_ratio;
    u64 aperf, mperf;
    {
        // An interrupt between the two reads would add its running time to one counter only and
        // skew the ratio.
        irq_guard g;
        aperf = msr_read(0xe8);
        mperf = msr_read(0xe7);
    }
    u64 a = aperf - this_cpu(aperf_last);
    u64 m = (mperf - this_cpu(mperf_last)) >> 10;
    this_cpu(aperf_last) = aperf;
    this_cpu(mperf_last) = mperf;
    // If the nominal counter advanced by less than 1024, the shift leaves 0; the raw actual delta
    // is returned instead of dividing by it.
    return m ? u32(a / m) : u32(a);
}

u32 cpu_power_smt_ratio(void*, int) { return cpu_power_default_ratio; }

int amd_erratum_present(const u32* e) {
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
    // Family 0 means this CPU's own record is not filled in yet, so the boot CPU's record stands
    // in.
    if (c->family == 0) c = &boot_cpu_info;
    if (c->vendor != cpu_vendor_amd) return 0;
    u32 id = e[0];
    if (id <= 0xffff && cpu_has(c, feat_amd_osvw)) {
        u64 length = msr_read(0xc0010140u);
        // When the id is below the reported length, the processor's own status bit decides and the
        // ranges are not consulted. The bits come 64 to a register: id 70 is bit 6 of the second
        // one.
        if (id < length) return int((msr_read(0xc0010141u + (id >> 6)) >> (id & 63)) & 1);
    }
    // Model and stepping form one number that compares in order: model 4, stepping 2 is 0x042. The
    // range 0x1004005f covers family 0x10 from 0x040 to 0x05f and so matches it. A zero entry must
    // end the list.
    u32 ms = u32(c->model) << 4 | c->stepping;
    for (const u32* r = e + 1; *r; r++) {
        if ((*r >> 24) == c->family && ms >= ((*r >> 12) & 0xfff) && ms <= (*r & 0xfff)) return 1;
    }
    return 0;
}

u16 amd_node_id_of_cpu(int cpu) { return per_cpu(cpu_last_cache_id, cpu); }

u64 hypervisor_reference_time() { return msr_read(0x40000020u); }

void cpu_device_release_call(int cpu) {
    if (cpu_device_release) cpu_device_release(cpu);
}

}  // namespace kern
