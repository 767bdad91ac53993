// The flags-second range sync reads its arguments in its own order: each case below gives a
// different answer when a word is taken from the wrong place.
#include <gtest/gtest.h>

#include "vfs/writeback/sync_range_flags_first.h"

namespace kern {
namespace {

TEST(sync_range_flags_first, arguments_are_taken_flags_second) {
    EXPECT_EQ(sync_range_flags_first_call(99, 8, 0, 0, 0, 0), -22) << "unknown flag";
    EXPECT_EQ(sync_range_flags_first_call(99, 7, 0xffffffff, 0xffffffff, 0, 0), -22) << "offset -1";
    EXPECT_EQ(sync_range_flags_first_call(99, 7, 0, 0xffffffff, 0, 0), -22) << "negative offset";
    EXPECT_EQ(sync_range_flags_first_call(99, 7, 0, 0, 0xffffffff, 0xffffffff), -22) << "negative length";
    // Past what the cache can hold: nothing to do, and no descriptor is looked at.
    EXPECT_EQ(sync_range_flags_first_call(99, 7, 0, 1u << 12, 0, 0), 0);
}

}  // namespace
}  // namespace kern
