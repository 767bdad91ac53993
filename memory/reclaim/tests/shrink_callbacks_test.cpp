// Cache-shrink callbacks: pressure in proportion to the pages scanned, small remainders carried
// over to the next run, and a callback that claims no cost of recreation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "memory/cache/shrinker.h"
#include "vfs/objects/text_iterator.h"
#include "x86/entry/traps.h"

namespace kern {
namespace {

struct fake_cache {
    shrink_callback_record record;
    long objects;
    std::vector<u32> scans;  // every request with a positive number to scan
};

long fake_shrink(shrink_callback_record* r, shrink_request* req) {
    fake_cache* c = reinterpret_cast<fake_cache*>(r);
    if (req->scan_count) {
        c->scans.push_back(req->scan_count);
        c->objects -= req->scan_count;
    }
    return c->objects;
}

class shrink_test : public ::testing::Test {
protected:
    void SetUp() override {
        cache.record.shrink = fake_shrink;
        cache.record.batch = 128;
        cache.objects = 1000;
    }
    void TearDown() override { shrink_callback_unregister(&cache.record); }
    fake_cache cache{};
};

TEST_F(shrink_test, work_below_a_batch_carries_over_until_it_fills_one) {
    cache.record.seeks = 2;
    shrink_callback_register(&cache.record);
    shrink_request req = {0xd0, 0};
    // 4 x 32 / 2 = 64 objects per 1001 LRU pages of 1000 objects: 63 each time.
    EXPECT_EQ(cache_shrink_run(&req, 32, 1000), 0);
    EXPECT_EQ(cache.record.deferred, 63);
    EXPECT_EQ(cache_shrink_run(&req, 32, 1000), 0);
    EXPECT_EQ(cache.record.deferred, 126);
    EXPECT_TRUE(cache.scans.empty());
    EXPECT_EQ(cache_shrink_run(&req, 32, 1000), 128);
    EXPECT_EQ(cache.scans, std::vector<u32>{128});
    EXPECT_EQ(cache.record.deferred, 189 - 128);
}

TEST_F(shrink_test, seeks_of_zero_counts_as_one) {
    cache.record.seeks = 0;
    shrink_callback_register(&cache.record);
    shrink_request req = {0xd0, 0};
    EXPECT_EQ(cache_shrink_run(&req, 32, 1000), 0);
    EXPECT_EQ(cache.record.deferred, 127);  // 4 x 32 / 1 x 1000 / 1001
}

// The debug listing asks each callback for its count only (nothing to scan, any allocation)
// and names it by symbol where one is known, else by address.
TEST_F(shrink_test, the_listing_names_each_callback_with_its_count_and_frees_nothing) {
    shrink_callback_register(&cache.record);
    auto saved = symbol_text_lookup;
    static char listing[512];
    auto render = [] {
        text_iterator it{};
        it.buffer = listing;
        it.size = sizeof(listing);
        EXPECT_EQ(shrink_callbacks_show(&it, nullptr), 0);
        return std::string(listing, it.count);
    };
    symbol_text_lookup = [](u32, char* buf, u32 size) {
        snprintf(buf, size, "fake_shrink");
        return true;
    };
    EXPECT_NE(render().find("fake_shrink 1000\n"), std::string::npos);
    symbol_text_lookup = nullptr;
    char address[16];
    snprintf(address, sizeof address, "0x%08x ", unsigned(reinterpret_cast<uptr>(&fake_shrink)));
    EXPECT_NE(render().find(std::string(address) + "1000\n"), std::string::npos);
    symbol_text_lookup = saved;
    EXPECT_TRUE(cache.scans.empty());
    EXPECT_EQ(cache.objects, 1000);
}

}  // namespace
}  // namespace kern
