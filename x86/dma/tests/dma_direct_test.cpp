// Mask checks, the generic coherent allocation over a fake page source (which zone was asked,
// what came back), and the direct mappings' reach checks with what they log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"
#include "x86/dma/dma_direct.h"

namespace kern {
namespace {

std::string logged;
void capture(const char* text, size_t len) { logged.append(text, len); }

// Hands out fake blocks: each call takes the next physical address from a script (the DMA zone
// answer when the flags ask for it), and records the flags and order asked.
struct fake_pages {
    std::vector<u64> normal_answers;
    u64 dma_answer = 0x100000;
    std::vector<allocation_flags> asked;
    std::vector<u64> freed;
    std::vector<std::pair<void*, u64>> blocks;
};
fake_pages* fake;

void* fake_alloc(allocation_flags flags, unsigned) {
    fake->asked.push_back(flags);
    u64 phys;
    if (flags & alloc_dma) {
        phys = fake->dma_answer;
    } else {
        if (fake->normal_answers.empty()) return nullptr;
        phys = fake->normal_answers.front();
        fake->normal_answers.erase(fake->normal_answers.begin());
    }
    void* p = reinterpret_cast<void*>(uptr(0x1000 + fake->blocks.size() * 0x1000));
    fake->blocks.push_back({p, phys});
    return p;
}
void fake_free(const void* a, unsigned) {
    for (auto& [p, phys] : fake->blocks)
        if (p == a) fake->freed.push_back(phys);
}
u64 fake_physical(const void* a) {
    for (auto& [p, phys] : fake->blocks)
        if (p == a) return phys;
    return ~0ull;
}

class dma_direct_test : public ::testing::Test {
protected:
    fake_pages pages;
    dma_page_source saved = dma_pages;
    u64 mask = 0xffffffff;
    device_record dev{};
    // Page records for frames up to 32 MB, so that mappings see real physical addresses.
    std::vector<page_record> records = std::vector<page_record>(0x2001);
    page_record* saved_base = page_record_base;
    void SetUp() override {
        page_record_base = records.data();
        fake = &pages;
        dma_pages = {fake_alloc, fake_free, fake_physical};
        device_record_init(&dev, "dev");
        dev.dma_mask = &mask;
        logged.clear();
        log_set_sink(capture);
    }
    void TearDown() override {
        log_set_sink(nullptr);
        dma_pages = saved;
        page_record_base = saved_base;
        dma_dac_forbidden = dma_sac_forced = 0;
    }
};

TEST_F(dma_direct_test, masks_supported_by_width_and_settings) {
    struct row {
        u64 mask;
        s32 dac_forbidden, sac_forced;
        int supported;
    } rows[] = {
        {0xffffff, 0, 0, 1},       {0xfffffe, 0, 0, 0},           {0xffffffff, 0, 0, 1},
        {0xfffffffffull, 0, 0, 1}, {0xfffffffffull, 1, 0, 0},     {0xffffffff, 1, 0, 1},
        {0xfffffffffull, 0, 1, 1}, {0xffffffffffull, 0, 1, 0},    {0xffffffffffull, 0, 0, 1},
        {~0ull, 0, 1, 0},          {~0ull, 0, 0, 1},
    };
    for (const row& r : rows) {
        dma_dac_forbidden = r.dac_forbidden;
        dma_sac_forced = r.sac_forced;
        EXPECT_EQ(dma_ops_supported(&dev, r.mask), r.supported) << std::hex << r.mask;
        mask = 0x1234;
        EXPECT_EQ(dma_mask_set(&dev, r.mask), r.supported ? 0 : -eio);
        EXPECT_EQ(mask, r.supported ? r.mask : 0x1234u);
    }
    // No mask pointer: nothing to set.
    device_record none{};
    device_record_init(&none, "none");
    EXPECT_EQ(dma_mask_set(&none, 0xffffffff), -eio);
    // A table's own answer wins.
    static const dma_operation_table picky = {.supported = [](device_record*, u64 m) { return int(m == 0x7ff); }};
    dev.dma_ops = &picky;
    EXPECT_EQ(dma_ops_supported(&dev, 0x7ff), 1);
    EXPECT_EQ(dma_ops_supported(&dev, 0xffffffff), 0);
}

TEST_F(dma_direct_test, coherent_allocation_under_a_24_bit_mask_retries_once_in_the_dma_zone) {
    dev.coherent_dma_mask = 0xffffff;
    u64 bus = 0;
    // First answer above 16 MB: freed, then the DMA zone's answer fits.
    pages.normal_answers = {0x2000000};
    void* p = dma_coherent_alloc_generic(&dev, 8192, &bus, alloc_kernel);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bus, 0x100000u);
    ASSERT_EQ(pages.asked.size(), 2u);
    EXPECT_FALSE(pages.asked[0] & alloc_dma);
    EXPECT_TRUE(pages.asked[1] & alloc_dma);
    EXPECT_TRUE(pages.asked[1] & alloc_zero);
    EXPECT_EQ(pages.freed, std::vector<u64>{0x2000000});
    // The DMA zone's answer also out of reach: given up after that one retry.
    pages = {};
    pages.normal_answers = {0x2000000};
    pages.dma_answer = 0x1000000;
    EXPECT_EQ(dma_coherent_alloc_generic(&dev, 4096, &bus, alloc_kernel), nullptr);
    EXPECT_EQ(pages.asked.size(), 2u);
    EXPECT_EQ(pages.freed.size(), 2u);
}

TEST_F(dma_direct_test, coherent_allocation_limits) {
    u64 bus = 0;
    struct row {
        u64 coherent_mask;
        allocation_flags flags;
        u64 answer;
        size_t size;
        bool fits;
        size_t tries;
    } rows[] = {
        // The block's last byte on the mask itself fits.
        {0xffffff, alloc_kernel, 0xfff000, 4096, true, 1},
        {0xffffff, alloc_kernel, 0xfff000, 4097, false, 2},
        // No mask: 32 bits, no retry; with the DMA-zone flag, 24 bits and no retry either.
        {0, alloc_kernel, 0xfffff000, 4096, true, 1},
        {0, alloc_kernel, 0xfffff000, 8192, false, 1},
        {0, alloc_kernel | alloc_dma, 0x1000000, 4096, false, 1},
        // Only the coherent mask's low 32 bits count.
        {0x1ffffffffull, alloc_kernel, 0xfffff000, 8192, false, 1},
    };
    for (const row& r : rows) {
        pages = {};
        pages.normal_answers = {r.answer};
        pages.dma_answer = (r.flags & alloc_dma) ? r.answer : 0x1000000;
        dev.coherent_dma_mask = r.coherent_mask;
        void* p = dma_coherent_alloc_generic(&dev, r.size, &bus, r.flags);
        EXPECT_EQ(p != nullptr, r.fits) << std::hex << r.answer << " " << r.size;
        EXPECT_EQ(pages.asked.size(), r.tries) << std::hex << r.answer << " " << r.size;
    }
}

TEST_F(dma_direct_test, mappings_check_reach_and_log_only_wide_masks) {
    page_record* page = page_record_base + 0x1000;  // frame 0x1000: 16 MB
    mask = 0xffffffff;
    EXPECT_EQ(dma_direct_map_page(&dev, page, 0x10, 512, 0, 0), 0x1000010u);
    EXPECT_EQ(logged, "");
    // Beyond a mask under 32 bits: refused silently.
    mask = 0xffffff;
    EXPECT_EQ(dma_direct_map_page(&dev, page, 0, 512, 0, 0), 0u);
    EXPECT_EQ(logged, "");
    // The last byte on the mask is reachable; one past is not.
    EXPECT_EQ(dma_direct_address_check("t", &dev, 0xffff00, 0x100), 1);
    EXPECT_EQ(dma_direct_address_check("t", &dev, 0xffff00, 0x101), 0);
    // Beyond a 32-bit mask: refused and logged with the operation's name.
    mask = 0xffffffff;
    EXPECT_EQ(dma_direct_address_check("map page", &dev, 0xfffff000, 0x2000), 0);
    EXPECT_NE(logged.find("map page"), std::string::npos) << logged;
    // No device: anything goes; a device without a mask pointer: nothing, silently.
    EXPECT_EQ(dma_direct_address_check("t", nullptr, ~0ull - 8, 4), 1);
    device_record none{};
    device_record_init(&none, "none");
    logged.clear();
    EXPECT_EQ(dma_direct_address_check("t", &none, 0, 4), 0);
    EXPECT_EQ(logged, "");
}

TEST_F(dma_direct_test, list_mapping_follows_chains_and_stops_at_the_first_miss) {
    scatter_list_entry a[3], b[2];
    scatter_list_init(a, 3);
    scatter_list_init(b, 2);
    scatter_list_set_page(&a[0], page_record_base + 1, 100, 8);
    scatter_list_set_page(&a[1], page_record_base + 2, 200, 0);
    scatter_list_chain(a, 3, b);
    scatter_list_set_page(&b[0], page_record_base + 3, 300, 4);
    scatter_list_set_page(&b[1], page_record_base + 0x2000, 400, 0);
    EXPECT_EQ(dma_direct_map_sg(&dev, a, 4, 0, 0), 4);
    EXPECT_EQ(a[0].dma_address, 0x1008u);
    EXPECT_EQ(a[1].dma_length, 200u);
    EXPECT_EQ(b[0].dma_address, 0x3004u);
    EXPECT_EQ(b[1].dma_address, 0x2000000u);
    mask = 0xffffff;  // the last entry, at 32 MB, is out of reach
    EXPECT_EQ(dma_direct_map_sg(&dev, a, 4, 0, 0), 0);
    // A count longer than the list is refused, not read past its end.
    mask = 0xffffffff;
    EXPECT_EQ(dma_direct_map_sg(&dev, a, 5, 0, 0), 0);
}

}  // namespace
}  // namespace kern
