// Decoding CPUID into a cpu_descriptor: vendor, signature, feature words, names and sizes.
#include "base/hw.h"
#include "base/lib/string.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/cache_info.h"

namespace kern {

// Fills a descriptor for the processor it runs on: CPUID answers for the executing CPU, so the cpu
// argument only labels the record and selects the slot for the cache leaves. Defaults go in first,
// then the standard and extended leaves overwrite what they can answer, most reads being gated by
// the highest leaf reported. Feature words 0, 1, 4, 5 and 6 are raw register copies, while word 3
// is assembled bit by bit.
cpu_descriptor boot_cpu_info;
KERN_PERCPU(cpu_descriptor, percpu_cpu_info);

namespace {

void copy_regs(char* dst, const cpuid_result& r) {
    memcpy(dst, &r.eax, 4);
    memcpy(dst + 4, &r.ebx, 4);
    memcpy(dst + 8, &r.ecx, 4);
    memcpy(dst + 12, &r.edx, 4);
}

// The model name as the processor gives it, without its leading blanks.
void model_name_read(cpu_descriptor* c) {
    // Three leaves give 48 bytes; the zeroed 49th ends the string even if the processor fills them
    // all.
    char raw[49] = {};
    for (u32 i = 0; i < 3; i++) copy_regs(raw + 16 * i, cpuid(0x80000002u + i));
    const char* p = raw;
    while (*p == ' ') p++;
    strlcpy(c->model_name, p, sizeof(c->model_name));
}

}  // namespace

void cpu_identify(cpu_descriptor* c, int cpu) {
    memset(c, 0, sizeof(*c));
    c->cpu_index = u16(cpu);
    c->cache_size_kb = -1;
    c->write_protect_works = 1;
    c->halt_works = 1;
    c->virtual_address_bits = 32;
    c->physical_address_bits = 32;
    c->max_cores = 1;
    c->booted_cores = 1;
    c->cache_alignment = 32;

    cpuid_result v = cpuid(0);
    c->cpuid_level = s32(v.eax);
    // The vendor text comes in the order EBX, EDX, ECX. The earlier memset leaves byte 12 zero,
    // which strcmp needs.
    memcpy(c->vendor_id, &v.ebx, 4);
    memcpy(c->vendor_id + 4, &v.edx, 4);
    memcpy(c->vendor_id + 8, &v.ecx, 4);
    if (!strcmp(c->vendor_id, "GenuineIntel"))
        c->vendor = cpu_vendor_intel;
    else if (!strcmp(c->vendor_id, "AuthenticAMD"))
        c->vendor = cpu_vendor_amd;
    else
        c->vendor = cpu_vendor_unknown;

    if (c->cpuid_level >= 1) {
        cpuid_result f = cpuid(1);
        u32 family = (f.eax >> 8) & 0xf;
        u32 model = (f.eax >> 4) & 0xf;
        // Signature 0x000306a9 gives family 6, model 0xa | 3 << 4 = 0x3a and stepping 9. The
        // extended family counts only when the base family is 15.
        if (family == 0xf) family += (f.eax >> 20) & 0xff;
        if (family >= 6) model |= ((f.eax >> 16) & 0xf) << 4;
        c->family = u8(family);
        c->model = u8(model);
        c->stepping = u8(f.eax & 0xf);
        c->features[0] = f.edx;
        c->features[4] = f.ecx;
        c->initial_apic_id = u16(f.ebx >> 24);
        c->apic_id = c->initial_apic_id;
        if (f.edx & (1u << 19)) {
            // CPUID counts the flush line in units of 8 bytes, so 8 means 64.
            c->clflush_size = u16(((f.ebx >> 8) & 0xff) * 8);
            c->cache_alignment = c->clflush_size;
        }
        if (f.edx & (1u << 28)) c->max_cores = u16((f.ebx >> 16) & 0xff);
        if (!c->max_cores) c->max_cores = 1;
    }
    if (c->features[0] & (1u << 6)) c->physical_address_bits = 36;
    if (c->cpuid_level >= 6 && (cpuid(6).ecx & 1)) c->features[3] |= 1u << 28;
    if (c->cpuid_level >= 0xd) c->features[5] = cpuid(0xd, 1).eax;
    c->fpu_present = c->features[0] & 1;

    u32 ext = cpuid(0x80000000u).eax;
    // Without extended leaves the answer may be unrelated data, so the upper half must match
    // before it is used as a limit.
    if ((ext & 0xffff0000u) == 0x80000000u) {
        if (ext >= 0x80000001u) {
            cpuid_result e = cpuid(0x80000001u);
            c->features[1] = e.edx;
            c->features[6] = e.ecx;
        }
        if (ext >= 0x80000004u) model_name_read(c);
        if (ext >= 0x80000006u) {
            u32 l2 = cpuid(0x80000006u).ecx >> 16;
            // A zero size keeps -1, and cpu_info_show then prints no cache line.
            if (l2) c->cache_size_kb = s32(l2);
        }
        if (ext >= 0x80000007u) {
            c->power_bits = cpuid(0x80000007u).edx;
            if (c->power_bits & (1u << 8)) c->features[3] |= 1u << 24;
        }
        if (ext >= 0x80000008u) {
            u32 a = cpuid(0x80000008u).eax;
            c->physical_address_bits = u8(a & 0xff);
            c->virtual_address_bits = u8((a >> 8) & 0xff);
        }
    }
    cache_leaves_fill(cpu, c->initial_apic_id);
}

}  // namespace kern
