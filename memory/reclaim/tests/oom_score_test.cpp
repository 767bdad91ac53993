// Out-of-memory scores: the table of footprints, administrator discount and adjustments.
#include <gtest/gtest.h>

#include "memory/reclaim/oom_kill.h"

namespace kern {
namespace {

TEST(oom_points, score_table) {
    struct row {
        u64 pages;
        u32 total;
        bool admin;
        s32 adjustment;
        u32 expected;
    } rows[] = {
        {5, 10000, false, 0, 1},           // 0.05 % of memory: 0 points, but a killable task scores 1
        {5000, 10000, false, 0, 500},
        {5000, 10000, true, 0, 470},       // an administrator's score is 30 lower
        {5000, 10000, true, 100, 570},
        {100, 10000, false, 1000, 1000},   // +1000 always gives the top
        {10000, 10000, false, 1000, 1000},
        {9000, 10000, false, -999, 1},
        // A protected task must not wrap around to the top.
        {100, 10000, true, -500, 1},
        {10, 0, false, 0, 1000},           // a total of 0 counts as 1
    };
    for (const row& r : rows)
        EXPECT_EQ(oom_points(r.pages, r.total, r.admin, r.adjustment), r.expected)
            << r.pages << "/" << r.total << " admin " << r.admin << " adj " << r.adjustment;
}

}  // namespace
}  // namespace kern
