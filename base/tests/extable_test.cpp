// Exception-table search over sorted pairs: empty, first, last, between and outside.
#include "base/lib/extable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kern {
namespace {

// The search matches exact addresses only: 0x101 lies between two entries and finds nothing, not
// the nearest one. The end pointer is one past the last entry, and equal pointers make an empty
// table.
TEST(ExceptionTable, Search) {
    const exception_table_entry t[] = {{0x100, 1}, {0x200, 2}, {0x300, 3}, {0x400, 4}, {0x500, 5}};
    const auto* end = t + std::size(t);
    EXPECT_EQ(exception_table_search(t, t, 0x100), nullptr);  // empty
    // want is the index of the expected entry, or -1 where none may be found.
    struct { u32 addr; int want; } cases[] = {
        {0x100, 0}, {0x500, 4}, {0x300, 2}, {0x200, 1}, {0x400, 3},
        {0xff, -1}, {0x101, -1}, {0x4ff, -1}, {0x501, -1}, {0, -1}, {0xffffffff, -1},
    };
    for (auto c : cases) {
        const exception_table_entry* e = exception_table_search(t, end, c.addr);
        if (c.want < 0)
            EXPECT_EQ(e, nullptr) << std::hex << c.addr;
        else
            EXPECT_EQ(e, &t[c.want]) << std::hex << c.addr;
    }
    EXPECT_EQ(exception_table_search(t, t + 1, 0x100), &t[0]);  // one entry
}

// Each fixup holds the entry's index from before the shuffle, so the lookups also show that
// sorting moves both fields of an entry together.
TEST(ExceptionTable, SortThenFindAll) {
    std::mt19937 rng(5);
    std::vector<exception_table_entry> t;
    for (u32 i = 0; i < 300; ++i) t.push_back({0xc1200000u + i * 7, i});
    std::shuffle(t.begin(), t.end(), rng);
    exception_table_sort(t.data(), t.data() + t.size());
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end(), [](auto& a, auto& b) { return a.insn < b.insn; }));
    for (u32 i = 0; i < 300; ++i) {
        const auto* e = exception_table_search(t.data(), t.data() + t.size(), 0xc1200000u + i * 7);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->fixup, i);
        // Entries are 7 apart, so one past an entry is never another entry's address.
        EXPECT_EQ(exception_table_search(t.data(), t.data() + t.size(), 0xc1200001u + i * 7), nullptr);
    }
}

TEST(ExceptionTable, KernelTableOverride) {
    // The host image has no section entries of its own.
    EXPECT_EQ(kernel_exception_find(0x1234), nullptr);
    const exception_table_entry t[] = {{0x1234, 0x9999}};
    exception_table_set_kernel(t, t + 1);
    ASSERT_NE(kernel_exception_find(0x1234), nullptr);
    EXPECT_EQ(kernel_exception_find(0x1234)->fixup, 0x9999u);
    // The table lives on this test's stack, so it has to be withdrawn before the test returns. A
    // null pair leaves an empty table.
    exception_table_set_kernel(nullptr, nullptr);
    EXPECT_EQ(kernel_exception_find(0x1234), nullptr);
}

}  // namespace
}  // namespace kern
