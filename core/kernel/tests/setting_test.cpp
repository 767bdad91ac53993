// The tunable value handlers as one table: each row writes text to a fresh entry and checks the
// result, the bytes consumed, the stored elements and the text read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/host/testing/setting_text.h"
#include "core/kernel/setting.h"
#include "core/log/taint.h"
#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

using setting_test = fake_node_test;

// Feeds text to the tunable handlers through small entries built over local variables, then checks
// both the stored value and the text the same handler shows for it. Checking after refused writes
// too proves that a bad text leaves the old value whole. In the main table each row starts from
// its own values, whereas the bitmap rows share one map and depend on their order. The magic key
// test looks instead at a global that the handler updates.
constexpr s32 lo0 = 0, hi10 = 10;
// The entry holds its bounds as untyped pointers, so the unsigned handlers get bounds of their own
// element type.
constexpr u32 ulo0 = 0, uhi10 = 10;

TEST_F(setting_test, handlers_parse_store_and_show) {
    // The two bounded handlers differ on a value out of range. The int form refuses the whole
    // write: "3 11" against 0 to 10 leaves {1, 2}, so even the valid 3 is not stored. The unsigned
    // form skips that element and goes on: "11 5" keeps the 1 and stores 5 in second place.
    struct row {
        const char* what;
        tunable_handler handler;
        int elements;
        const void* lo;
        const void* hi;
        s32 start[2];
        const char* text;
        int result;
        int consumed;  // -1: the whole text
        // The time handlers store ticks, 100 to the second: "2" seconds becomes 200 and "1000" ms
        // becomes 100. 21474837 seconds would be 2147483700 ticks, above the largest s32 of
        // 2147483647, and is refused. Reading divides back and drops the rest, so 7 ticks show as
        // 0 seconds, while 4 ticks show as 40 ms.
        s32 stored[2];
        const char* shown;
    } rows[] = {
        {"three into two", setting_int_vector, 2, nullptr, nullptr, {0, 0}, "10 20 30", 0, 6, {10, 20}, "10\t20\n"},
        {"hexadecimal", setting_int_vector, 1, nullptr, nullptr, {0, 0}, "0x10", 0, -1, {16, 0}, "16\n"},
        {"octal", setting_int_vector, 1, nullptr, nullptr, {0, 0}, "010\n", 0, -1, {8, 0}, "8\n"},
        {"negative", setting_int_vector, 1, nullptr, nullptr, {0, 0}, "-7", 0, -1, {-7, 0}, "-7\n"},
        {"plus sign", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "+1", -einval, 0, {5, 0}, "5\n"},
        {"22 digits", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "1234567890123456789012", -einval, 0, {5, 0},
         "5\n"},
        {"no number", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "abc", -einval, 0, {5, 0}, "5\n"},
        {"bad terminator", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "12,3", -einval, 0, {5, 0}, "5\n"},
        // A number that does not fit the element is refused, never wrapped.
        {"2^32 + 1", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "4294967297", -einval, 0, {5, 0}, "5\n"},
        {"2^31", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "2147483648", -einval, 0, {5, 0}, "5\n"},
        {"-2^31", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "-2147483648", 0, -1, {s32(0x80000000), 0},
         "-2147483648\n"},
        {"2^64 + 1", setting_int_vector, 1, nullptr, nullptr, {5, 0}, "18446744073709551617", -einval, 0, {5, 0},
         "5\n"},
        {"bounded above", setting_int_vector_minmax, 2, &lo0, &hi10, {1, 2}, "3 11", -einval, 0, {1, 2}, "1\t2\n"},
        {"bounded inside", setting_int_vector_minmax, 1, &lo0, &hi10, {1, 0}, "10", 0, -1, {10, 0}, "10\n"},
        {"bounded below", setting_int_vector_minmax, 1, &lo0, &hi10, {1, 0}, "-1", -einval, 0, {1, 0}, "1\n"},
        {"seconds", setting_int_vector_seconds, 1, nullptr, nullptr, {0, 0}, "2", 0, -1, {200, 0}, "2\n"},
        {"seconds too many", setting_int_vector_seconds, 1, nullptr, nullptr, {7, 0}, "21474837", -einval, 0, {7, 0},
         "0\n"},
        {"milliseconds", setting_int_vector_ms, 1, nullptr, nullptr, {0, 0}, "1000", 0, -1, {100, 0}, "1000\n"},
        // In 32 bits 3e9 ms times 100 wraps to a small tick count.
        {"ms wide", setting_int_vector_ms, 1, nullptr, nullptr, {0, 0}, "3000000000", 0, -1, {300000000, 0},
         "3000000000\n"},
        {"ms too many", setting_int_vector_ms, 1, nullptr, nullptr, {4, 0}, "30000000000", -einval, 0, {4, 0},
         "40\n"},
        {"unsigned skips", setting_ulong_vector_minmax, 2, &ulo0, &uhi10, {1, 2}, "11 5", 0, -1, {1, 5}, "1\t5\n"},
        {"unsigned negative", setting_ulong_vector_minmax, 1, nullptr, nullptr, {3, 0}, "-4", 0, -1, {3, 0}, "3\n"},
        {"unsigned too wide", setting_ulong_vector_minmax, 1, nullptr, nullptr, {3, 0}, "4294967296", -einval, 0,
         {3, 0}, "3\n"},
        {"unsigned ms", setting_ulong_vector_ms, 1, nullptr, nullptr, {0, 0}, "4000000000", 0, -1, {400000000, 0},
         "4000000000\n"},
    };
    for (const row& r : rows) {
        s32 values[2] = {r.start[0], r.start[1]};
        // max_length is in bytes and so sets the number of elements: 4 for one, 8 for two. In a
        // row with one element the second value must keep its start.
        tunable_entry e = {.name = "t", .data = values, .max_length = 4 * r.elements, .mode = 0644,
                           .handler = r.handler, .bound_min = r.lo, .bound_max = r.hi};
        size_t consumed = 0;
        EXPECT_EQ(setting_write_text(&e, r.text, &consumed), r.result) << r.what;
        if (!r.result) {
            // For "10 20 30" into two elements the count is 6: both numbers and the blank after
            // the second, with the 30 left unread. Refused rows are not checked for it.
            EXPECT_EQ(consumed, r.consumed < 0 ? strlen(r.text) : size_t(r.consumed)) << r.what;
        }
        EXPECT_EQ(values[0], r.stored[0]) << r.what;
        EXPECT_EQ(values[1], r.stored[1]) << r.what;
        EXPECT_EQ(setting_read_text(&e), r.shown) << r.what;
    }
}

TEST_F(setting_test, large_tick_counts_show_in_milliseconds_without_wrapping) {
    // The largest s32, at 10 ms a tick, gives 21474836470, which no longer fits in 32 bits.
    s32 ticks = 0x7fffffff;
    tunable_entry e = {.name = "t", .data = &ticks, .max_length = 4, .mode = 0644, .handler = setting_int_vector_ms};
    EXPECT_EQ(setting_read_text(&e), "21474836470\n");
}

TEST_F(setting_test, strings_are_cut_to_their_buffer_and_read_once) {
    char stored[8] = "old";
    tunable_entry e = {.name = "s", .data = stored, .max_length = 8, .mode = 0644, .handler = setting_string};
    size_t consumed = 0;
    EXPECT_EQ(setting_write_text(&e, "abcdefghij", &consumed), 0);
    // All 10 bytes count as consumed although 7 are kept, since the eighth byte of the buffer
    // holds the terminator.
    EXPECT_EQ(consumed, 10u);
    EXPECT_STREQ(stored, "abcdefg");
    EXPECT_EQ(setting_read_text(&e), "abcdefg\n");
    // A newline ends the string, so the z after it is dropped.
    EXPECT_EQ(setting_write_text(&e, "xy\nz"), 0);
    EXPECT_STREQ(stored, "xy");
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(setting_test, bitmap_lists_replace_at_zero_and_add_later) {
    unsigned long bits[2] = {0, 0};
    // For this handler max_length counts bits, not bytes: 63 is the highest bit accepted and 64 is
    // refused.
    tunable_entry map = {.name = "map", .data = bits, .max_length = 64, .mode = 0644, .handler = setting_bitmap_list};
    struct {
        const char* text;
        int result;
        const char* shown;
    } rows[] = {
        {"0-3,5", 0, "0-3,5\n"},
        {"\n\n1,40-42\n", 0, "1,40-42\n"},
        {"5-3", -einval, "1,40-42\n"},
        {"64", -einval, "1,40-42\n"},
        {"-1", -einval, "1,40-42\n"},
        {"7-x", -einval, "1,40-42\n"},
        {"63", 0, "63\n"},
    };
    // The rows share the map. Each accepted list replaces the one before, and the four refused
    // ones still show "1,40-42" from the second row.
    for (auto& r : rows) {
        EXPECT_EQ(setting_write_text(&map, r.text), r.result) << r.text;
        EXPECT_EQ(setting_read_text(&map), r.shown) << r.text;
    }
    // A write at a later position adds to the bitmap.
    EXPECT_EQ(setting_write_text(&map, "7", nullptr, 5), 0);
    // 63 is left from the last row of the table. The write began at position 5 instead of 0, so
    // bit 7 joined it instead of replacing it.
    EXPECT_EQ(setting_read_text(&map), "7,63\n");
}

TEST_F(setting_test, the_magic_key_switch_gets_each_written_value) {
    s32 word = 0;
    tunable_entry key = {.name = "magic", .data = &word, .max_length = 4, .mode = 0644,
                         .handler = setting_int_vector_reapply};
    EXPECT_EQ(setting_write_text(&key, "438"), 0);
    EXPECT_EQ(magic_key_enable, 438);
    EXPECT_EQ(setting_write_text(&key, "x"), -einval);
    // The refused text must not reach the switch, which keeps the 438 of the write before.
    EXPECT_EQ(magic_key_enable, 438);
}

}  // namespace
}  // namespace kern
