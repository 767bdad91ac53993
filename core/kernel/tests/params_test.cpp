// Parameter parsing and the per-type operations: names with dash or underscore, quotes,
// missing values, unknown names, number ranges, strings and arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/kernel/params.h"
#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

using params_test = fake_node_test;

struct values {
    u8 flag = 0, inverted = 0, byte = 0;
    s32 number = 0, bint = 0;
    s16 small = 0;
    u16 usmall = 0;
    u32 unsigned_number = 0;
    char* text = nullptr;
    char fixed[8] = {};
    s32 elements[3] = {0, 0, -99};  // the last is past the array's two slots
    u32 element_count = 0;
};

// The records and the table point into this object's own v, so a copy would still write to the
// original's values. Tests pick entries by position, so a new entry in the middle shifts their
// indexes.
struct fixture_table {
    values v;
    // The size counts the terminator: "seven77" has 7 characters and fits, "eight888" has 8 and
    // gives -enospc.
    param_string fixed_record{8, v.fixed};
    param_array array_record{2, 4, &v.element_count, &param_ops_int, v.elements};
    param_entry table[11] = {
        {"foo_bar", &param_ops_int, 0644, 0, &v.number},
        {"flag", &param_ops_bool, 0644, 0, &v.flag},
        {"inverted", &param_ops_invbool, 0644, 0, &v.inverted},
        {"bint", &param_ops_bint, 0644, 0, &v.bint},
        {"byte", &param_ops_byte, 0644, 0, &v.byte},
        {"small", &param_ops_short, 0644, 0, &v.small},
        {"usmall", &param_ops_ushort, 0644, 0, &v.usmall},
        {"text", &param_ops_charp, 0644, 0, &v.text},
        {"fixed", &param_ops_string, 0644, 0, &fixed_record},
        {"list", &param_ops_array, 0644, 0, &array_record},
        {"late-level", &param_ops_uint, 0644, 5, &v.unsigned_number},
    };
    int parse(const char* text) {
        // The parser takes a non-const buffer, so a literal is copied first. The text and its
        // terminator must fit in 512 bytes, and the next call overwrites them.
        static char buffer[512];
        strcpy(buffer, text);
        // The 11 must match the table's length. Levels from -10 to 3 are handled in this pass,
        // which takes in the entries at 0 and leaves out late-level at 5.
        return params_parse("test", buffer, table, 11, -10, 3, nullptr);
    }
    // A negative result from the get operation becomes an empty string; otherwise exactly n bytes
    // are taken, without relying on a terminator.
    std::string get(int i) {
        char page[4096];
        int n = table[i].ops->get(page, &table[i]);
        return std::string(page, size_t(n > 0 ? n : 0));
    }
};

TEST_F(params_test, arguments_are_split_named_and_stored) {
    // The entry column is an index into the fixture's table and need not be the parameter the text
    // sets: "byte=256" is refused, and entry 0, foo_bar, is then shown still at 0.
    struct {
        const char* text;
        int result;
        int entry;  // whose text is shown afterwards
        const char* shown;
    } rows[] = {
        {"foo-bar=12", 0, 0, "12"},
        {"foo_bar=0x10", 0, 0, "16"},
        {"  flag   inverted=y", 0, 1, "Y"},
        {"inverted=1", 0, 2, "Y"},  // the negation is stored and shown negated again
        {"bint", 0, 3, "1"},
        {"foo_bar", -einval, 0, "0"},  // an integer needs a value
        {"byte=255", 0, 4, "\xff"},
        {"byte=256", -einval, 0, "0"},
        {"small=-32768", 0, 5, "-32768"},
        {"small=32768", -einval, 5, "0"},
        {"usmall=65536", -einval, 6, "0"},
        {"text=\"two words\" foo_bar=3", 0, 7, "two words"},
        {"\"text=quoted whole\"", 0, 7, "quoted whole"},
        {"fixed=seven77", 0, 8, "seven77"},
        {"fixed=eight888", -enospc, 8, ""},
        {"list=4,5", 0, 9, "4,5"},
        {"late_level=9", 0, 10, "0"},  // its level is outside the range: ignored
        {"foo_bar=1 nosuch=2 flag", -enoent, 1, "N"},
        {"foo_bar=abc", -einval, 0, "0"},
    };
    for (auto& r : rows) {
        // A new table for each row means a refused value shows the initial one, not what an
        // earlier row stored.
        fixture_table t;
        EXPECT_EQ(t.parse(r.text), r.result) << r.text;
        EXPECT_EQ(t.get(r.entry), r.shown) << r.text;
        // The fixture has no destructor that would release a stored string, so this must run while
        // t still exists.
        params_release(t.table, 11);
    }
    // Earlier arguments keep their effect when a later one is unknown.
    fixture_table t;
    EXPECT_EQ(t.parse("foo_bar=7 nosuch flag"), -enoent);
    EXPECT_EQ(t.v.number, 7);
    // Parsing stops at the unknown name instead of skipping it, so the flag after it is never set.
    EXPECT_EQ(t.v.flag, 0);
}

TEST_F(params_test, an_array_refuses_a_piece_past_its_slots_before_storing_it) {
    fixture_table t;
    EXPECT_EQ(t.parse("list=1,2,3"), -einval);
    EXPECT_EQ(t.v.elements[0], 1);
    EXPECT_EQ(t.v.elements[1], 2);
    EXPECT_EQ(t.v.elements[2], -99);
    // The count covers the two pieces stored before the failure, so the listing shows "1,2"
    // although the parse was refused.
    EXPECT_EQ(t.v.element_count, 2u);
    EXPECT_EQ(t.get(9), "1,2");
    // A new list starts again at slot 0 and replaces the count, so the old 2 in slot 1 is no
    // longer shown.
    EXPECT_EQ(t.parse("list=9"), 0);
    EXPECT_EQ(t.get(9), "9");
}

TEST(params, names_match_with_dash_and_underscore_alike) {
    EXPECT_TRUE(parameter_name_equal("foo-bar", "foo_bar"));
    EXPECT_TRUE(parameter_name_equal("foo_bar", "foo-bar"));
    EXPECT_FALSE(parameter_name_equal("foo_bar", "foo_ba"));
    EXPECT_FALSE(parameter_name_equal("foo", "foo_bar"));
    // Only the first three characters are compared, so "a-b" matches "a_b" and the differing c and
    // d are not reached.
    EXPECT_TRUE(parameter_name_prefix_equal("a-bc", "a_bd", 3));
}

}  // namespace
}  // namespace kern
