// Range arrays: appends, merges, cuts and compaction on small caller-owned arrays.
#include <gtest/gtest.h>

#include <vector>

#include "core/kernel/range_array.h"

namespace kern {

// Found by argument lookup, so in the record's namespace.
bool operator==(const range_entry& a, const range_entry& b) { return a.start == b.start && a.end == b.end; }
// gtest calls this for failed comparisons, so a mismatch shows half-open hex ranges instead of raw
// bytes.
void PrintTo(const range_entry& r, std::ostream* os) { *os << std::hex << "[" << r.start << ", " << r.end << ")"; }

namespace {

using ranges = std::vector<range_entry>;

enum op_kind { add, merge, cut, compact };
struct op {
    op_kind kind;
    // Half-open bounds for add, merge and cut: merging 10-20 with 20-30 joins them, while 21-30
    // stays apart. Compact ignores both, so its rows pass zeros.
    u64 start, end;
};

struct range_case {
    const char* name;
    ranges initial;  // the array's slots, capacity = their number
    int count;       // used entries before the first op
    std::vector<op> ops;
    ranges after;  // every slot
    int count_after;
};

TEST(range_array, cases) {
    // Puts differences above the low 32 bits. The low halves of the three starts in the last row
    // are 5, 1 and 7, so a comparison that dropped the high halves would put 3 * gb4 + 1 first
    // instead of last.
    constexpr u64 gb4 = u64(1) << 32;
    // Merging does not cascade: 15-35 touches both 10-20 and 30-40, yet only the first grows, to
    // 10-35, and the two entries then overlap.
    const range_case cases[] = {
        {"touching ranges merge into one", {{}, {}}, 0, {{merge, 10, 20}, {merge, 20, 30}}, {{10, 30}, {}}, 1},
        {"overlap widens both ways", {{}, {}}, 0, {{merge, 10, 20}, {merge, 5, 25}}, {{5, 25}, {}}, 1},
        {"a gap appends", {{}, {}}, 0, {{merge, 10, 20}, {merge, 21, 30}}, {{10, 20}, {21, 30}}, 2},
        {"only the first touching entry widens", {{}, {}, {}}, 0,
         {{merge, 10, 20}, {merge, 30, 40}, {merge, 15, 35}}, {{10, 35}, {30, 40}, {}}, 2},
        {"merge skips empty entries", {{0, 0}, {50, 60}}, 2, {{merge, 60, 70}}, {{0, 0}, {50, 70}}, 2},
        {"empty ranges change nothing", {{}, {}}, 0,
         {{add, 5, 5}, {add, 9, 3}, {merge, 7, 7}, {cut, 5, 5}}, {{}, {}}, 0},
        {"a full array keeps its count", {{1, 2}}, 1, {{add, 5, 9}, {merge, 5, 9}}, {{1, 2}}, 1},
        {"a cut inside splits into the first empty entry", {{10, 20}, {}}, 1, {{cut, 15, 18}}, {{10, 15}, {18, 20}}, 1},
        {"a cut over the entry clears it", {{10, 20}, {30, 40}}, 2, {{cut, 0, 100}}, {{0, 0}, {0, 0}}, 2},
        {"cut ends: the head and the tail", {{10, 20}, {30, 40}}, 2, {{cut, 15, 35}}, {{10, 15}, {35, 40}}, 2},
        {"an exact cut clears", {{10, 20}}, 1, {{cut, 10, 20}}, {{0, 0}}, 1},
        {"cuts beside an entry leave it", {{10, 20}}, 1, {{cut, 0, 10}, {cut, 20, 30}}, {{10, 20}}, 1},
        {"a split without an empty entry loses the tail", {{10, 20}}, 1, {{cut, 12, 14}}, {{10, 12}}, 1},
        {"compaction fills holes from the back and sorts", {{0, 0}, {50, 60}, {0, 0}, {10, 20}, {30, 40}}, 5,
         {{compact, 0, 0}}, {{10, 20}, {30, 40}, {50, 60}, {0, 0}, {0, 0}}, 3},
        {"a cut then compaction gives one entry fewer", {{10, 20}, {30, 40}, {50, 60}}, 3,
         {{cut, 0, 25}, {compact, 0, 0}}, {{30, 40}, {50, 60}, {0, 0}}, 2},
        {"compaction of nothing", {{}, {}}, 0, {{compact, 0, 0}}, {{}, {}}, 0},
        {"starts more than 4 GB apart sort by all 64 bits", {{gb4 + 5, gb4 + 6}, {3 * gb4 + 1, 3 * gb4 + 2}, {7, 8}}, 3,
         {{compact, 0, 0}}, {{7, 8}, {gb4 + 5, gb4 + 6}, {3 * gb4 + 1, 3 * gb4 + 2}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ranges r = c.initial;
        int count = c.count, capacity = int(r.size());
        for (const op& o : c.ops) {
            switch (o.kind) {
            case add: count = range_list_add(r.data(), capacity, count, o.start, o.end); break;
            case merge: count = range_list_add_merge(r.data(), capacity, count, o.start, o.end); break;
            // Cutting reports no count, so the running one goes stale: splitting 10-20 at 15-18
            // stores 18-20 in the second slot while the count stays 1, and clearing entries does
            // not lower it. Only a later compact, which scans the full capacity, brings it back in
            // line.
            case cut: range_list_subtract(r.data(), capacity, o.start, o.end); break;
            case compact: count = range_list_compact_sort(r.data(), capacity); break;
            }
        }
        // Compares slots past the count too, so leftovers there fail the case.
        EXPECT_EQ(r, c.after);
        EXPECT_EQ(count, c.count_after);
    }
}

TEST(range_array, sort_by_start) {
    // The ends are arbitrary, some below their starts, because only starts decide the order. The
    // start with the top bit set must come last, which a signed comparison would get wrong, and
    // the equal starts must both survive.
    range_entry r[] = {{u64(5) << 32, 1}, {3, 4}, {(u64(5) << 32) - 1, 9}, {u64(1) << 63, 2}, {3, 4}};
    range_list_sort(r, 5);
    const u64 starts[] = {3, 3, (u64(5) << 32) - 1, u64(5) << 32, u64(1) << 63};
    for (int i = 0; i < 5; i++) EXPECT_EQ(r[i].start, starts[i]) << i;
}

}  // namespace
}  // namespace kern
