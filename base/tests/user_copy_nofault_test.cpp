// The copy for NMI and interrupt context reads the running task's real page tables: a page
// they map is copied, and the first page they do not map ends the copy short, with the fault
// path never entered (the test process has nothing at these addresses: a real access would
// crash it).
#include <cstring>

#include "base/user_copy.h"
#include "memory/tests/address_space_fixture.h"

namespace kern {
namespace {

using user_copy_nofault_test = address_space_test;
constexpr uptr base = 0x20000000;

TEST_F(user_copy_nofault_test, copies_mapped_pages_and_stops_short_at_the_first_unmapped_one) {
    root_task.own_address_space = space;
    map_anon(base, 4 * user_page, rf_read | rf_write);
    for (int page : {0, 1, 3}) {
        ASSERT_EQ(fault(base + page * user_page, true), 0u);
        std::memset(walk_byte(space, base + page * user_page), 'a' + page, user_page);
    }
    char out[2 * user_page];
    // Across the boundary of two mapped pages: all of it.
    EXPECT_EQ(copy_from_user_space_nofault(out, reinterpret_cast<void*>(base + user_page - 8), 16), 0u);
    EXPECT_EQ(std::string(out, 16), std::string(8, 'a') + std::string(8, 'b'));
    const struct {
        const char* what;
        uptr from;
        u32 length, left;
    } cases[] = {
        {"into the page never touched", base + 2 * user_page - 4, 12, 8},
        {"starting on it", base + 2 * user_page, 8, 8},
        {"outside any region", base + 0x100000, 8, 8},
        {"past the user split", 0xbffffffc, 8, 8},
        {"a kernel address", 0xc0001000, 8, 8},
        {"nothing to copy", base + 2 * user_page, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(copy_from_user_space_nofault(out, reinterpret_cast<void*>(c.from), c.length), c.left);
        if (c.length > c.left) {
            EXPECT_EQ(out[0], 'b');
        }
    }
    // A task without an address space (a kernel thread) has no user memory at all.
    root_task.own_address_space = nullptr;
    EXPECT_EQ(copy_from_user_space_nofault(out, reinterpret_cast<void*>(base), 8), 8u);
}

}  // namespace
}  // namespace kern
