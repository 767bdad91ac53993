// The low-memory scanner's boot option, and a pass over areas standing in for low memory: each
// non-zero word reported once and cleared, nothing while switched off, the warning only once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/linear_map.h"
#include "base/log.h"
#include "core/log/kernel_log.h"
#include "x86/cpu/lowmem_scan.h"

namespace kern {
namespace {

std::string logged;
void capture(const char* text, size_t len) { logged.append(text, len); }

// What the kernel log took since `start` (warnings go there, not to the sink).
std::string ring_since(u32 start) {
    static char text[8192];
    u32 n = log_logged_count - start;
    if (n > sizeof text - 1) n = sizeof text - 1;
    int got = log_ring_copy_out(text, int(start), int(n));
    return std::string(text, got > 0 ? size_t(got) : 0);
}

class lowmem_scan_test : public ::testing::Test {
protected:
    alignas(4096) u32 low[2][1024] = {};
    void SetUp() override {
        logged.clear();
        log_set_sink(capture);
        lowmem_scan_enabled = false;
        lowmem_scan_period_s = 60;
        lowmem_scan_area_count = 0;
    }
    void TearDown() override {
        log_set_sink(nullptr);
        lowmem_scan_enabled = false;
        lowmem_scan_area_count = 0;
    }
};

TEST_F(lowmem_scan_test, boot_option_enables_with_a_period) {
    struct row {
        const char* line;
        bool enabled;
        u32 period;
    } rows[] = {
        {"console=ttyS0", false, 60},
        {"lowmem_scan=5", true, 5},
        {"lowmem_scan=0", false, 0},
        {"lowmem_scan=5x", false, 60},
        {"lowmem_scan=", false, 60},
        {"lowmem_scan=99999999999999", false, 60},
        {"lowmem_scan=86401", false, 60},
        {"lowmem_scan=3 lowmem_scan=7", true, 7},
    };
    for (const row& r : rows) {
        lowmem_scan_enabled = false;
        lowmem_scan_period_s = 60;
        lowmem_scan_option_parse(r.line, strlen(r.line) + 1);
        EXPECT_EQ(lowmem_scan_enabled, r.enabled) << r.line;
        EXPECT_EQ(lowmem_scan_period_s, r.period) << r.line;
    }
}

TEST_F(lowmem_scan_test, a_pass_reports_and_clears_each_written_word) {
    lowmem_scan_areas[0] = {virt_to_phys(low[0]), sizeof low[0]};
    lowmem_scan_areas[1] = {virt_to_phys(low[1]), 64};
    lowmem_scan_area_count = 2;
    low[0][3] = 0xdeadbeef;
    low[1][15] = 1;
    low[1][16] = 7;  // outside the second area: not scanned
    EXPECT_EQ(lowmem_scan_run(), 0u) << "switched off";
    EXPECT_EQ(low[0][3], 0xdeadbeefu);
    lowmem_scan_enabled = true;
    u32 start = log_logged_count;
    EXPECT_EQ(lowmem_scan_run(), 2u);
    EXPECT_EQ(low[0][3], 0u);
    EXPECT_EQ(low[1][15], 0u);
    EXPECT_EQ(low[1][16], 7u);
    std::string text = logged + ring_since(start);
    EXPECT_NE(text.find("0xdeadbeef"), std::string::npos) << text;
    EXPECT_NE(text.find("below 1 MB"), std::string::npos) << text;
    logged.clear();
    EXPECT_EQ(lowmem_scan_run(), 0u);
    low[0][1023] = 5;
    start = log_logged_count;
    EXPECT_EQ(lowmem_scan_run(), 1u);
    text = logged + ring_since(start);
    EXPECT_NE(text.find("0x5"), std::string::npos) << text;
    EXPECT_EQ(text.find("below 1 MB"), std::string::npos) << "the warning is given once";
}

}  // namespace
}  // namespace kern
