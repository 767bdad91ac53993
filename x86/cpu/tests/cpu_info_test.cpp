// CPU identification: decoding of known signatures, this machine's own CPUID against what the
// compiler's run-time finds, the information text, its positions over a sparse online mask,
// and the AMD erratum test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/host/hw_fake.h"
#include "memory/host/testing/fake_node.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/text_iterator.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {
namespace {

// Sub-leaf goes in ECX, which some leaves use to choose their answer, so it has to be loaded for
// each query.
cpuid_result host_cpuid(u32 leaf, u32 sub) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(sub));
    return r;
}

TEST(CpuIdentify, SignaturesDecodeToFamilyModelStepping) {
    // For 0x00a20f10 the base family 15 plus the extended 0x0a gives 0x19, and the extended model
    // 2 placed above the base model 1 gives 0x21. For 0x000306c3 the same joining of 3 and 0xc
    // gives 0x3c.
    struct { u32 eax; u8 family, model, stepping; } cases[] = {
        {0x000306c3, 6, 0x3c, 3},      // extended model counts from family 6
        {0x00a20f10, 0x19, 0x21, 0},   // extended family added to 15
        {0x00000f4a, 15, 4, 10},
        {0x00010543, 5, 4, 3},         // below family 6 the extended model is ignored
    };
    for (auto& c : cases) {
        hw_fake_reset();
        // The words are in EAX, EBX, ECX, EDX order, while the vendor text reads EBX, EDX, ECX, so
        // the last two look swapped here. EAX says that leaf 1 is the highest basic one.
        hw_fake().cpuid_leaf[0] = {1, 0x68747541, 0x444d4163, 0x69746e65};  // "AuthenticAMD"
        hw_fake().cpuid_leaf[1] = {c.eax, 0, 0, 0};
        cpu_descriptor d;
        cpu_identify(&d, 2);
        EXPECT_EQ(d.family, c.family) << std::hex << c.eax;
        EXPECT_EQ(d.model, c.model) << std::hex << c.eax;
        EXPECT_EQ(d.stepping, c.stepping) << std::hex << c.eax;
        EXPECT_EQ(d.vendor, cpu_vendor_amd);
        EXPECT_STREQ(d.vendor_id, "AuthenticAMD");
        EXPECT_EQ(d.cpu_index, 2u);
        EXPECT_EQ(d.cache_size_kb, -1);
    }
}

TEST(CpuIdentify, ThisMachinesCpuidAgreesWithTheCompilersRuntime) {
    hw_fake_reset();
    hw_fake().cpuid_reader = host_cpuid;
    cpu_descriptor d;
    cpu_identify(&d, 0);
    // Removed as soon as the record is filled, so that later tests do not read the host's
    // processor.
    hw_fake().cpuid_reader = nullptr;
    __builtin_cpu_init();
    EXPECT_EQ(cpu_has(&d, feat_sse) != 0, __builtin_cpu_supports("sse") != 0);
    EXPECT_EQ(cpu_has(&d, feat_sse2) != 0, __builtin_cpu_supports("sse2") != 0);
    // Word 0 holds leaf 1's EDX and word 4 its ECX, so the bit numbers here are those of the CPUID
    // registers.
    EXPECT_EQ(cpu_has(&d, feature_bit(0, 23)) != 0, __builtin_cpu_supports("mmx") != 0);
    EXPECT_EQ(cpu_has(&d, feature_bit(0, 15)) != 0, __builtin_cpu_supports("cmov") != 0);
    EXPECT_EQ(cpu_has(&d, feature_bit(4, 0)) != 0, __builtin_cpu_supports("sse3") != 0);
    EXPECT_EQ(cpu_has(&d, feature_bit(4, 23)) != 0, __builtin_cpu_supports("popcnt") != 0);
    EXPECT_EQ(cpu_has(&d, feature_bit(4, 20)) != 0, __builtin_cpu_supports("sse4.2") != 0);
    EXPECT_EQ(d.vendor == cpu_vendor_intel, __builtin_cpu_is("intel") != 0);
    EXPECT_EQ(d.vendor == cpu_vendor_amd, __builtin_cpu_is("amd") != 0);
    EXPECT_TRUE(d.fpu_present);
    EXPECT_GT(d.cpuid_level, 0);
    // Processors may pad the brand string with leading spaces; the stored name must start at the
    // text.
    EXPECT_NE(d.model_name[0], ' ');
}

// The text is exactly it.count bytes long and is copied out, because the next call reuses the
// static buffer.
std::string show(const cpu_descriptor& d) {
    static char buf[4096];
    text_iterator it = {};
    it.buffer = buf;
    it.size = sizeof(buf);
    EXPECT_EQ(cpu_info_show(&it, &d), 0);
    return std::string(buf, it.count);
}

cpu_descriptor plain_cpu() {
    cpu_descriptor d = {};
    std::strcpy(d.vendor_id, "GenuineIntel");
    d.family = 6;
    d.cpuid_level = 13;
    d.features[0] = 1u << 0 | 1u << 25;   // fpu, sse
    d.power_bits = 1u << 8 | 1u << 20;    // one unnamed, one beyond the table
    d.max_cores = 1;
    d.halt_works = 1;
    d.cache_size_kb = -1;
    return d;
}

TEST(CpuInfoText, ShowsWhatTheRecordHoldsAndLeavesOutWhatItLacks) {
    cpu_descriptor d = plain_cpu();
    // 4997120 / 5000 is 999.424, which the text cuts to two decimals.
    d.loops_per_tick = 4997120;
    std::string t = show(d);
    EXPECT_NE(t.find("bogomips\t: 999.42\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("cache size"), std::string::npos);
    EXPECT_EQ(t.find("microcode"), std::string::npos);
    EXPECT_EQ(t.find("cpu MHz"), std::string::npos);
    EXPECT_EQ(t.find("physical id"), std::string::npos);
    EXPECT_NE(t.find("flags\t\t: fpu sse\n"), std::string::npos) << t;
    EXPECT_NE(t.find("power management: [8] [20]\n"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\n\n");

    d.cache_size_kb = 512;
    d.microcode = 0x21;
    // Bit 4 of word 0 is the time stamp counter. It is set along with the clock rate, whose
    // 2400123 kHz prints as 2400.123 MHz.
    d.features[0] |= 1u << 4;
    cpu_clock_khz = 2400123;
    d.max_cores = 2;
    t = show(d);
    EXPECT_NE(t.find("cache size\t: 512 KB\n"), std::string::npos);
    EXPECT_NE(t.find("microcode\t: 0x21\n"), std::string::npos);
    EXPECT_NE(t.find("cpu MHz\t\t: 2400.123\n"), std::string::npos);
    EXPECT_NE(t.find("physical id"), std::string::npos);
    // The clock rate is a global, not part of the record, so it is cleared for the tests that
    // follow.
    cpu_clock_khz = 0;
}

TEST(CpuInfoText, PositionsSkipCpusThatAreNotOnline) {
    fake_cpus_setup();
    u32 saved = cpu_online_word;
    cpu_online_word = 0b1001;
    // Each record is stamped with its own number, so the pointer returned shows which CPU was
    // chosen.
    for (int c = 0; c < max_cpus; c++) per_cpu(percpu_cpu_info, c).cpu_index = u16(c);
    u64 pos = 0;
    const cpu_descriptor* r = cpu_info_start(nullptr, &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cpu_index, 0u);
    r = cpu_info_next(nullptr, r, &pos);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cpu_index, 3u);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(cpu_info_next(nullptr, r, &pos), nullptr);
    pos = 1;
    EXPECT_EQ(cpu_info_start(nullptr, &pos)->cpu_index, 3u);
    // The low half of this position is 0, an online CPU; cutting it to 32 bits would wrongly start
    // the listing again.
    pos = u64(1) << 32;
    EXPECT_EQ(cpu_info_start(nullptr, &pos), nullptr);
    cpu_online_word = saved;
}

TEST(CpuInfo, AmdErratumByWorkaroundBitsOrModelRanges) {
    hw_fake_reset();
    // The erratum test takes no descriptor and looks at the running CPU's record, so the test
    // edits that one in place and restores it at the end.
    cpu_descriptor& d = this_cpu(percpu_cpu_info);
    cpu_descriptor saved = d;
    d = {};
    d.vendor = cpu_vendor_amd;
    d.family = 0x10;
    d.model = 2;
    d.stepping = 1;
    d.features[6] = 1u << 9;   // workaround bits present
    // The fake keeps registers by the low 12 bits of their number. The first register says how
    // many ids are covered (4, so 0 to 3), the second has one bit for each: id 2 is set, id 1
    // clear.
    hw_fake().msr[0xc0010140u & 4095] = 4;
    hw_fake().msr[0xc0010141u & 4095] = 0b0100;
    // An id, or 0x10000 for none, then ranges up to a 0. A range packs the family, the first model
    // and stepping, and the last. This CPU is 0x021 in family 0x10: inside 0x020 to 0x021, but
    // below 0x022, and the family 0x11 range cannot match it.
    const u32 by_id[] = {2, 0x10 << 24 | 0x000 << 12 | 0x0ff, 0};
    const u32 id_clear[] = {1, 0x10 << 24 | 0x000 << 12 | 0x0ff, 0};
    const u32 no_id[] = {0x10000, 0x10 << 24 | 0x020 << 12 | 0x021, 0};
    const u32 out_of_range[] = {0x10000, 0x10 << 24 | 0x022 << 12 | 0x0ff, 0x11 << 24 | 0x000 << 12 | 0xfff, 0};
    EXPECT_EQ(amd_erratum_present(by_id), 1);
    EXPECT_EQ(amd_erratum_present(id_clear), 0);      // the bit decides, not the ranges
    EXPECT_EQ(amd_erratum_present(no_id), 1);         // no id: the ranges decide
    EXPECT_EQ(amd_erratum_present(out_of_range), 0);
    d.vendor = cpu_vendor_intel;
    EXPECT_EQ(amd_erratum_present(no_id), 0);
    d = saved;
}

}  // namespace
}  // namespace kern
