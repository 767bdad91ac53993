// Backing-device shares of the dirty limit: the attribute texts, the minimum that must leave
// room for the other devices and the maximum that may not fall below the minimum.
#include <gtest/gtest.h>

#include <cstring>

#include "vfs/writeback/backing_device.h"

namespace kern {
namespace {

int store_min(backing_device_record* d, const char* t) { return backing_device_min_ratio_store(d, t, u32(strlen(t))); }
int store_max(backing_device_record* d, const char* t) { return backing_device_max_ratio_store(d, t, u32(strlen(t))); }

TEST(backing_device_ratio, texts_bounds_and_the_sum_of_minimums) {
    backing_device_record a{}, b{};
    backing_device_init(&a);
    backing_device_init(&b);
    u32 sum0 = backing_device_minimum_ratio_sum;
    struct {
        const char* text;
        int result;
    } texts[] = {{"128x", -22}, {"", -22}, {"\n", -22}, {"-1", -22}, {"99999999999", -22}, {"101", -22}, {"40\n", 0}};
    for (auto& t : texts) EXPECT_EQ(store_max(&a, t.text), t.result) << t.text;
    EXPECT_EQ(a.maximum_ratio, 40u);
    EXPECT_EQ(a.maximum_fraction, 51u);  // 128 x 40 / 100
    EXPECT_EQ(store_min(&a, "41"), -22);  // above its maximum
    EXPECT_EQ(store_min(&a, "30"), 0);
    EXPECT_EQ(store_max(&a, "29"), -22);  // below its minimum
    // Minimums that would sum to 100 leave nothing for the rest.
    EXPECT_EQ(backing_device_set_min_ratio(&b, 70 - sum0), -22);
    EXPECT_EQ(backing_device_set_min_ratio(&b, 69 - sum0), 0);
    EXPECT_EQ(backing_device_minimum_ratio_sum, 99u);
    EXPECT_EQ(backing_device_set_min_ratio(&a, 0), 0);
    EXPECT_EQ(backing_device_set_min_ratio(&b, 0), 0);
    EXPECT_EQ(backing_device_minimum_ratio_sum, sum0);
    EXPECT_EQ(store_max(&a, "0"), 0);  // 0 is allowed: the device gets no share
    EXPECT_EQ(a.maximum_fraction, 0u);
}

}  // namespace
}  // namespace kern
