// The binary call's converters on a fake file that holds a line of text: unsigned vectors,
// identifiers and node addresses read into the caller's buffer and written back as text, with
// the malformed texts they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/kernel/setting.h"
#include "core/tests/identity_fixture.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

// Runs the binary converters against a fake file whose whole content is this one string, shared by
// the fake read and write. For an old value a converter reads the text through the file's
// operations, parses it and stores binary data in user memory; for a new value it goes the other
// way and the test inspects the string. A test therefore sets the string before each read. Bytes
// of 0xee laid down in the buffer beforehand reveal a store past the reported length.
std::string file_text;   // what the fake file holds; a write replaces it

long fake_read(open_file*, char* buffer, u32 count, s64* position) {
    // Reports the end of the file, and also keeps the unsigned subtraction below from wrapping
    // when the position lies past the end.
    if (*position >= s64(file_text.size())) return 0;
    u32 n = u32(file_text.size() - size_t(*position));
    if (n > count) n = count;
    memcpy(buffer, file_text.data() + *position, n);
    *position += n;
    return n;
}
// Ignores the position and replaces everything, so the string holds exactly what the last single
// write passed, with no rest of an earlier, longer text.
long fake_write(open_file*, const char* buffer, u32 count, s64*) {
    file_text.assign(buffer, count);
    return count;
}
const file_ops fake_ops = {.read = fake_read, .write = fake_write};

class binary_converter_test : public identity_test {
protected:
    open_file file{};
    void SetUp() override {
        identity_test::SetUp();
        file.ops = &fake_ops;
        file.mode = file_mode_read | file_mode_write | file_mode_no_notify;
    }
    // User memory for old and new values.
    u8* old_value = user_good;
    // 256 bytes past the old value, well clear of the 32 bytes at most that the tests fill there.
    u8* new_value = user_good + 256;
};

TEST_F(binary_converter_test, unsigned_vectors_read_words_and_write_unsigned_text) {
    file_text = "4000000000\t7\n";
    memset(old_value, 0, 16);
    // There is room for three words but the text has two, so the result is the 8 bytes stored, not
    // the 12 offered.
    EXPECT_EQ(binary_setting_ulong_vector(&file, old_value, 12, nullptr, 0), 8);
    u32 words[2];
    memcpy(words, old_value, 8);
    EXPECT_EQ(words[0], 4000000000u);
    EXPECT_EQ(words[1], 7u);
    EXPECT_EQ(binary_setting_ulong_vector(&file, old_value, 4, nullptr, 0), 4);   // as many as fit
    const u32 fresh[2] = {3000000000u, 5};
    memcpy(new_value, fresh, 8);
    EXPECT_EQ(binary_setting_ulong_vector(&file, nullptr, 0, new_value, 8), 0);
    EXPECT_EQ(file_text, "3000000000 5\n");   // the int form would have written it negative
    // The same four bytes read as signed: 3000000000 - 4294967296 = -1294967296.
    EXPECT_EQ(binary_setting_int_vector(&file, nullptr, 0, new_value, 8), 0);
    EXPECT_EQ(file_text, "-1294967296 5\n");
}

// Dashes are accepted between any two pairs, not just at the usual places of an identifier, as the
// second case shows.
TEST_F(binary_converter_test, identifiers_from_hexadecimal_pairs_with_dashes_skipped) {
    struct uuid_case {
        const char* text;
        u32 room;
        long result;
    } cases[] = {
        {"0123456789abcdef-FEDCBA98-76543210\n", 16, 16},
        {"01-23-45-67-89-ab-cd-ef-fe-dc-ba-98-76-54-32-10", 16, 16},
        {"0123456789abcdeffedcba9876543210", 4, 4},       // cut to the buffer
        {"0123456789abcdeffedcba98765432", 16, -5},       // 15 bytes
        {"0123456789abcdeffedcba98765432x0", 16, -5},
        {"0123456789abcdef fedcba9876543210", 16, -5},    // a blank is no dash
        {"", 16, -5},
    };
    const u8 expect[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    for (const uuid_case& c : cases) {
        file_text = c.text;
        // Fills twice the 16 bytes of an identifier, so the byte after a full result is a known
        // 0xee as well.
        memset(old_value, 0xee, 32);
        EXPECT_EQ(binary_setting_uuid(&file, old_value, c.room, nullptr, 0), c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(memcmp(old_value, expect, size_t(c.result)), 0) << c.text;
            // With room for 4 the result is 4, and byte 4 must be untouched although the text
            // holds twelve more pairs.
            EXPECT_EQ(old_value[c.result], 0xee) << c.text;
        }
    }
    EXPECT_EQ(binary_setting_uuid(&file, nullptr, 0, new_value, 16), -22);   // read-only
}

// The area takes the upper 6 bits and the node the lower 10: "1.2" is 1 * 1024 + 2 = 1026, and
// "63.1023" fills all 16 bits. One more in either part, 64 or 1024, is refused.
TEST_F(binary_converter_test, node_addresses_between_two_bytes_and_area_point_node) {
    struct node_case {
        const char* text;
        long result;
        u16 address;
    } cases[] = {
        {"1.2\n", 2, u16(1 << 10 | 2)}, {"63.1023", 2, 0xffff}, {"0.0", 2, 0},
        {"64.1", -5, 0},                {"1.1024", -5, 0},      {"1", -5, 0},
        {"1.", -5, 0},                  {".5", -5, 0},          {"1.2x", -5, 0},
        {"999999.1", -5, 0},
    };
    for (const node_case& c : cases) {
        file_text = c.text;
        memset(old_value, 0xee, 4);
        EXPECT_EQ(binary_setting_node_address(&file, old_value, 4, nullptr, 0), c.result) << c.text;
        if (c.result > 0) {
            u16 got;
            memcpy(&got, old_value, 2);
            EXPECT_EQ(got, c.address) << c.text;
            // Four bytes were offered but an address takes two, so the third must keep its fill.
            EXPECT_EQ(old_value[2], 0xee) << c.text;
        }
    }
    file_text = "1.2";
    EXPECT_EQ(binary_setting_node_address(&file, old_value, 1, nullptr, 0), -22);   // no room for 2 bytes
    // 5 * 1024 + 1000 = 6120, which has to come back as "5.1000" with a newline added.
    const u16 address = u16(5 << 10 | 1000);
    memcpy(new_value, &address, 2);
    EXPECT_EQ(binary_setting_node_address(&file, nullptr, 0, new_value, 2), 0);
    EXPECT_EQ(file_text, "5.1000\n");
    // A new address must be exactly 2 bytes long. Any other length here is refused before the file
    // is written, which the kept text proves.
    for (u32 length : {1u, 3u, 4u}) {
        file_text = "kept";
        EXPECT_EQ(binary_setting_node_address(&file, nullptr, 0, new_value, length), -22) << length;
        EXPECT_EQ(file_text, "kept");
    }
}

}  // namespace
}  // namespace kern
