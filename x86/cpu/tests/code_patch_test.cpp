// Code patching on byte buffers, judged by objdump's disassembly: replacements (a relative call
// moved keeps its target, other bytes are copied, the rest becomes long no-operations, a
// feature the CPU lacks leaves the site), and lock sites switched between 0xf0 and 0x3e with
// the CPU count, never outside their range or for a zero element.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/code_patch.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {
namespace {

// objdump's reading of the bytes as i386 code placed at `at`.
std::string disassemble(const u8* bytes, size_t n, uptr at) {
    char path[] = "/tmp/kern-patch-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE* f = fdopen(fd, "wb");
    fwrite(bytes, 1, n, f);
    fclose(f);
    char command[256];
    snprintf(command, sizeof command, "objdump -D -b binary -m i386 --adjust-vma=%#x %s", u32(at), path);
    std::string out;
    FILE* p = popen(command, "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    remove(path);
    return out.substr(out.find("<.data>:") == std::string::npos ? 0 : out.find("<.data>:"));
}

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
    return n;
}

struct patch_area {
    feature_patch_record records[4];
    u8 sites[4][16];
    u8 replacements[4][16];
};

void record_set(feature_patch_record* r, u8* site, const u8* replacement, u16 feature, u8 site_length,
                u8 replacement_length) {
    r->site = s32(uptr(site) - uptr(&r->site));
    r->replacement = s32(uptr(replacement) - uptr(&r->replacement));
    r->feature = feature;
    r->site_length = site_length;
    r->replacement_length = replacement_length;
}

TEST(code_patch_records, feature_replacements) {
    static patch_area a;
    memset(&a, 0xcc, sizeof a);
    const u16 have = 0, lack = 1;  // feature word 0: bit 0 set for the test, bit 1 clear
    u32 saved = boot_cpu_info.features[0];
    boot_cpu_info.features[0] = (saved | 1u) & ~2u;
    // A call to 0x1000 bytes past its own end, moved to the site.
    const u8 call[5] = {0xe8, 0x00, 0x10, 0x00, 0x00};
    memcpy(a.replacements[0], call, 5);
    record_set(&a.records[0], a.sites[0], a.replacements[0], have, 7, 5);
    // Five bytes that are no call: copied as they are.
    const u8 move[5] = {0xb8, 0x78, 0x56, 0x34, 0x12};
    memcpy(a.replacements[1], move, 5);
    record_set(&a.records[1], a.sites[1], a.replacements[1], have, 5, 5);
    // Nothing to copy: eleven bytes of no-operations, eight then three.
    record_set(&a.records[2], a.sites[2], a.replacements[2], have, 11, 0);
    // The CPU lacks the feature: untouched.
    memcpy(a.replacements[3], move, 5);
    record_set(&a.records[3], a.sites[3], a.replacements[3], lack, 5, 5);
    feature_patch_apply(uptr(&a.records[0]), uptr(&a.records[4]));
    boot_cpu_info.features[0] = saved;

    char target[16];
    snprintf(target, sizeof target, "call   0x%x", u32(uptr(a.replacements[0]) + 5 + 0x1000));
    std::string site0 = disassemble(a.sites[0], 7, uptr(a.sites[0]));
    EXPECT_NE(site0.find(target), std::string::npos) << site0;
    EXPECT_EQ(count(site0, "xchg   %ax,%ax"), 1u) << site0;  // the two-byte no-operation after it
    EXPECT_EQ(memcmp(a.sites[1], move, 5), 0);
    std::string site2 = disassemble(a.sites[2], 11, uptr(a.sites[2]));
    EXPECT_EQ(count(site2, "nop"), 2u) << site2;
    EXPECT_NE(site2.find("nopl   0x0(%eax,%eax,1)"), std::string::npos) << site2;  // eight bytes
    EXPECT_NE(site2.find("0f 1f 00             \tnopl   (%eax)"), std::string::npos) << site2;
    for (int i = 0; i < 5; i++) EXPECT_EQ(a.sites[3][i], 0xcc);
}

// The registry allocates its records.
class code_patch : public fake_slab_test {};

TEST_F(code_patch, lock_sites_follow_the_cpu_count) {
    // Three "lock incl (%eax)" and a site element pointing outside the range, and a zero one.
    struct area {
        s32 sites[5];
        u8 text[12];
        u8 outside[3];
    };
    static area a;
    for (int i = 0; i < 4; i++) memcpy(a.text + 3 * i, "\xf0\xff\x00", 3);
    memcpy(a.outside, "\xf0\xff\x00", 3);
    for (int i = 0; i < 3; i++) a.sites[i] = s32(uptr(a.text + 3 * i) - uptr(&a.sites[i]));
    a.sites[3] = s32(uptr(a.outside) - uptr(&a.sites[3]));
    a.sites[4] = 0;
    auto* module = reinterpret_cast<module_record*>(&a);
    u32 saved_online = cpu_online_word;
    cpu_online_word = 1;
    patch_module_register(module, "patch_test", uptr(&a.sites[0]), uptr(&a.sites[5]), uptr(a.text), uptr(a.text + 9));
    EXPECT_EQ(count(disassemble(a.text, 12, 0), "lock"), 4u) << "registered while multi-processor";
    EXPECT_EQ(text_range_has_lock_site(uptr(a.text), uptr(a.text + 1)), 1);
    EXPECT_EQ(text_range_has_lock_site(uptr(a.text + 1), uptr(a.text + 3)), 0);
    EXPECT_EQ(text_range_has_lock_site(uptr(a.text + 9), uptr(a.text + 12)), 0);

    smp_code_switch(0);
    std::string up = disassemble(a.text, 12, 0);
    EXPECT_EQ(count(up, "lock"), 1u) << up;  // the fourth is no site
    EXPECT_EQ(count(up, "3e ff 00"), 3u) << up;
    EXPECT_EQ(a.outside[0], 0xf0) << "outside its range";
    EXPECT_TRUE(cpu_has(&boot_cpu_info, feature_uniprocessor));
    smp_code_switch(0);  // already so: nothing changes
    EXPECT_EQ(count(disassemble(a.text, 12, 0), "3e ff 00"), 3u);

    cpu_online_word = 3;
    smp_code_switch(1);
    EXPECT_EQ(count(disassemble(a.text, 12, 0), "lock"), 4u);
    EXPECT_FALSE(cpu_has(&boot_cpu_info, feature_uniprocessor));

    // Gone from the registry: switching leaves it alone.
    patch_module_unregister(module);
    cpu_online_word = 1;
    smp_code_switch(0);
    EXPECT_EQ(count(disassemble(a.text, 12, 0), "lock"), 4u);
    cpu_online_word = 3;
    smp_code_switch(1);
    cpu_online_word = saved_online;
}

}  // namespace
}  // namespace kern
