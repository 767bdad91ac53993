// The ISA DMA channel registry: claims exclude each other until released, bad channels are
// refused or only logged, and the listing names each busy channel's owner, with a
// placeholder while a claim has won its channel but not yet stored its name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "core/kernel/isa_dma.h"
#include "memory/host/testing/fake_node.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

std::string log_text;
void capture(const char* text, size_t len) { log_text.append(text, len); }

class isa_dma_test : public fake_slab_test {
protected:
    isa_dma_channel saved[isa_dma_channel_count];
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        memcpy(saved, isa_dma_channels, sizeof saved);
        log_text.clear();
        log_set_sink(capture);
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        current_thread()->user_address_limit = saved_limit;
        log_set_sink(nullptr);
        memcpy(isa_dma_channels, saved, sizeof saved);
    }
    // The listing as a reader of the one-shot file gets it.
    std::string listing() {
        open_file file{};
        file.mode = file_mode_read;
        EXPECT_EQ(isa_dma_list_ops.open(nullptr, &file), 0);
        char buf[512];
        std::string text;
        for (long n; (n = isa_dma_list_ops.read(&file, buf, 7, &file.position)) > 0;) text.append(buf, size_t(n));
        isa_dma_list_ops.release(nullptr, &file);
        return text;
    }
};

TEST_F(isa_dma_test, a_claimed_channel_is_refused_until_released) {
    EXPECT_EQ(isa_dma_claim(3, "floppy"), 0);
    EXPECT_EQ(isa_dma_claim(3, "sound"), -16);
    EXPECT_EQ(isa_dma_channels[3].owner, std::string("floppy")) << "the loser stores nothing";
    isa_dma_release(3);
    EXPECT_EQ(isa_dma_claim(3, "sound"), 0);
    EXPECT_EQ(isa_dma_claim(4, "sound"), -16) << "the cascade channel is never free";
    EXPECT_EQ(log_text, "");
}

TEST_F(isa_dma_test, bad_and_free_channels_are_refused_or_only_logged) {
    struct { u32 channel; const char* logged; } cases[] = {{8, "channel 8"}, {0xffffffff, "channel 4294967295"},
                                                           {5, "free channel 5"}};
    EXPECT_EQ(isa_dma_claim(8, "x"), -22);
    EXPECT_EQ(isa_dma_claim(0xffffffff, "x"), -22);
    for (auto& c : cases) {
        log_text.clear();
        isa_dma_release(c.channel);
        EXPECT_NE(log_text.find(c.logged), std::string::npos) << log_text;
    }
    EXPECT_EQ(isa_dma_channels[5].busy, 0u) << "a free channel stays free";
    EXPECT_EQ(isa_dma_claim(5, "after"), 0);
}

TEST_F(isa_dma_test, listing_shows_busy_channels_in_order_with_a_placeholder_for_a_claim_in_flight) {
    ASSERT_EQ(isa_dma_claim(7, "tape"), 0);
    ASSERT_EQ(isa_dma_claim(1, "sound blaster"), 0);
    EXPECT_EQ(listing(), " 1: sound blaster\n 4: cascade\n 7: tape\n");
    // A claim that has exchanged the busy word but not yet stored its name.
    isa_dma_release(7);
    __atomic_exchange_n(&isa_dma_channels[7].busy, 1u, __ATOMIC_ACQ_REL);
    EXPECT_EQ(listing(), " 1: sound blaster\n 4: cascade\n 7: (being claimed)\n")
        << "never the previous owner's name, never a null one";
}

}  // namespace
}  // namespace kern
