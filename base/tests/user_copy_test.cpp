/*
 * Exercises the range check and the copy, single-value and string routines for user memory.
 * Ordinary buffers stand for user memory: the fixture moves the running thread's address limit to
 * a chosen byte of its own array, so what follows that byte counts as out of reach although it is
 * really mapped. The limit is thread state shared with other code, so it is saved before and
 * restored after each test. The first test needs none of this, as it passes the limit as an
 * argument.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/user_copy.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// The limit is the last address allowed, not the first refused: 0x1000 with length 0x10 ends at
// 0x100f and passes, one byte more fails.
TEST(user_range, limit_edges_wrap_and_empty) {
    struct {
        uptr addr;
        u32 len;
        u32 limit;
        bool ok;
    } cases[] = {
        {0x1000, 0x10, 0x100f, true},           // last byte exactly at the limit
        {0x1000, 0x11, 0x100f, false},          // one past
        {0x100f, 1, 0x100f, true},
        {0x1010, 1, 0x100f, false},
        {0x1010, 0, 0x100f, true},              // empty: nothing is touched
        {0xffffffff, 0, 0, true},
        {0, 1, 0, true},
        {0xbffffff0, 0x10, 0xbfffffff, true},
        {0xbffffff0, 0x11, 0xbfffffff, false},
        {0x10, 0xfffffff8, 0xbfffffff, false},  // huge length
        {0xfffffff0, 0x20, 0xffffffff, false},  // wraps past 4 GB even with no limit
        {0xc0000000, 4, 0xbfffffff, false},     // kernel address
        {0xfffffff0, 0x10, 0xffffffff, true},   // all ones: anything that does not wrap
        {0, 0xffffffff, 0xffffffff, true},
        {2, 0xffffffff, 0xffffffff, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " + " << c.len << " <= " << c.limit);
        EXPECT_EQ(user_range_ok(c.addr, c.len, c.limit), c.ok);
    }
}

// Places the running thread's limit relative to a real buffer standing for user memory.
class user_copy : public ::testing::Test {
protected:
    void SetUp() override { saved_ = current_thread()->user_address_limit; }
    void TearDown() override { current_thread()->user_address_limit = saved_; }
    // Takes the last byte that may still be touched, so limit_at(user_ + 15) opens 16 bytes.
    void limit_at(const void* last_ok) { current_thread()->user_address_limit = u32(uptr(last_ok)); }
    // The bytes after "hello" are zero, which the refused writes below rely on to show that
    // nothing was stored.
    char user_[32] = "hello";
    u32 saved_ = 0;
};

TEST_F(user_copy, copies_within_the_limit_and_refuses_beyond) {
    limit_at(user_ + 15);
    char k[32];
    std::memset(k, 'x', sizeof k);
    EXPECT_EQ(copy_from_user_space(k, user_, 16), 0u);
    EXPECT_STREQ(k, "hello");
    std::memset(k, 'x', sizeof k);
    EXPECT_EQ(copy_from_user_space(k, user_, 17), 17u);
    for (int i = 0; i < 17; i++) EXPECT_EQ(k[i], 0) << "refused copy leaves no stale bytes at " << i;
    EXPECT_EQ(k[17], 'x');
    // An empty copy succeeds even though it starts one past the limit.
    EXPECT_EQ(copy_from_user_space(k, user_ + 16, 0), 0u);

    EXPECT_EQ(copy_to_user_space(user_, "HELLO", 6), 0u);
    EXPECT_STREQ(user_, "HELLO");
    // Bytes 10 to 16, one past the limit at 15: the whole length is reported as left, with no
    // partial copy up to the limit.
    EXPECT_EQ(copy_to_user_space(user_ + 10, "0123456789", 7), 7u);
    EXPECT_EQ(user_[10], 0) << "a refused copy writes nothing";
    // The unchecked forms copy regardless.
    EXPECT_EQ(copy_to_user_space_nocheck(user_ + 10, "0123456789", 11), 0u);
    EXPECT_STREQ(user_ + 10, "0123456789");
    EXPECT_EQ(copy_from_user_space_nocheck(k, user_ + 10, 11), 0u);
    EXPECT_STREQ(k, "0123456789");
}

TEST_F(user_copy, single_values) {
    limit_at(user_ + 7);
    // Stored low byte first as 44 33 22 11 in bytes 4 to 7, hence 0x1122 when two bytes are read
    // at 6 and 0x11 at 7.
    EXPECT_EQ(user_write_4(user_ + 4, 0x11223344u), 0);
    u32 v4 = 1;
    EXPECT_EQ(user_read_4(user_ + 4, &v4), 0);
    EXPECT_EQ(v4, 0x11223344u);
    u16 v2 = 1;
    EXPECT_EQ(user_read_2(user_ + 6, &v2), 0);
    EXPECT_EQ(v2, 0x1122);
    u8 v1 = 1;
    EXPECT_EQ(user_read_1(user_ + 7, &v1), 0);
    EXPECT_EQ(v1, 0x11);
    // Straddling or beyond the limit: -14, the value 0, memory untouched.
    v4 = 1;
    EXPECT_EQ(user_read_4(user_ + 5, &v4), -efault);
    EXPECT_EQ(v4, 0u);
    v2 = 1;
    EXPECT_EQ(user_read_2(user_ + 7, &v2), -efault);
    EXPECT_EQ(v2, 0);
    EXPECT_EQ(user_read_1(user_ + 8, &v1), -efault);
    EXPECT_EQ(user_write_1(user_ + 8, 1), -efault);
    EXPECT_EQ(user_write_2(user_ + 7, 1), -efault);
    EXPECT_EQ(user_write_4(user_ + 5, 1), -efault);
    // Bytes 1 to 8: only the last one is beyond the limit, yet nothing may be written.
    EXPECT_EQ(user_write_8(user_ + 1, 1), -efault);
    EXPECT_EQ(user_[8], 0);
    EXPECT_EQ(user_write_8(user_, 0x0102030405060708ull), 0);
    EXPECT_EQ(user_[0], 8);
    EXPECT_EQ(user_[7], 1);
    EXPECT_EQ(user_write_2(user_ + 6, 0xaabb), 0);
    // The cast is needed because plain char is signed here, and 0xbb would compare as a negative
    // number.
    EXPECT_EQ(u8(user_[6]), 0xbb);
    EXPECT_EQ(user_write_1(user_ + 7, 0x5a), 0);
    EXPECT_EQ(user_[7], 0x5a);
}

TEST_F(user_copy, strings) {
    char k[16];
    limit_at(user_ + 31);
    EXPECT_EQ(copy_string_from_user(k, user_, sizeof k), 5);
    EXPECT_STREQ(k, "hello");
    EXPECT_EQ(copy_string_from_user(k, user_, 6), 5) << "terminator exactly at the bound";
    EXPECT_EQ(copy_string_from_user(k, user_, 5), -enametoolong);
    EXPECT_STREQ(k, "hell") << "too long: still terminated";
    // With no room even for a terminator, the call returns before it touches the destination.
    EXPECT_EQ(copy_string_from_user(k, user_, 0), -enametoolong);
    EXPECT_EQ(copy_string_from_user(k, user_ + 5, sizeof k), 0);
    EXPECT_STREQ(k, "");

    limit_at(user_ + 5);  // the terminator is the last byte allowed
    EXPECT_EQ(copy_string_from_user(k, user_, sizeof k), 5);
    limit_at(user_ + 4);  // the string runs into the limit unterminated
    // Five bytes may be read, fewer than the 16 asked for, and none is the terminator: the limit
    // ended the string, so it is a fault.
    EXPECT_EQ(copy_string_from_user(k, user_, sizeof k), -efault);
    // Here the bound of 5 and the five readable bytes coincide, and the result is "too long"
    // rather than a fault.
    EXPECT_EQ(copy_string_from_user(k, user_, 5), -enametoolong) << "the bound comes first";
    // The start itself is already past the limit, so nothing is read.
    EXPECT_EQ(copy_string_from_user(k, user_ + 5, sizeof k), -efault);
}

// With the highest address as limit only wrapping can fail a range: 0xfffffffc plus 8 bytes would
// end at address 3.
TEST_F(user_copy, all_ones_limit_lifts_the_check) {
    current_thread()->user_address_limit = 0xffffffffu;
    char k[8] = {};
    EXPECT_EQ(copy_from_user_space(k, user_, 6), 0u);
    EXPECT_STREQ(k, "hello");
    EXPECT_EQ(copy_string_from_user(k, user_, sizeof k), 5);
    // A range that wraps is still refused.
    EXPECT_EQ(copy_from_user_space(k, reinterpret_cast<void*>(0xfffffffc), 8), 8u);
}

}  // namespace
}  // namespace kern
