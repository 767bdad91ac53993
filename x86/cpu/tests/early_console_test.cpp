/*
 * Runs the two early consoles, screen and serial port, against an array of text cells and a pair
 * of fake port hooks. Screen tests write strings and then inspect the cells and the global row and
 * column, which setup starts afresh for each test. Serial tests collect the bytes sent to the data
 * port, while the status hook decides how long the transmitter seems busy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "x86/cpu/early_console.h"

namespace kern {
namespace {

class early_vga : public ::testing::Test {
protected:
    u16 cells[80 * 25];
    void SetUp() override {
        // A space in the low byte, attribute 7 in the high one: the blank cell that row() trims.
        for (u16& c : cells) c = 0x0720;
        vga_text_buffer = cells;
        early_vga_setup(80, 25);
    }
    void write(const std::string& s) { early_vga_output(&early_vga_console, s.data(), u32(s.size())); }
    std::string row(u32 r) {
        std::string s;
        for (u32 c = 0; c < 80; c++) s += char(cells[r * 80 + c] & 0xff);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

TEST_F(early_vga, scrolls_once_after_25_lines) {
    for (int i = 0; i < 25; i++) write("line " + std::to_string(i) + "\n");
    EXPECT_EQ(row(0), "line 0");
    // The row may rest one past the last, since scrolling waits for the next character.
    EXPECT_EQ(vga_row, 25u);
    write("x");  // the 26th line: scroll first
    EXPECT_EQ(row(0), "line 1");
    EXPECT_EQ(row(23), "line 24");
    EXPECT_EQ(row(24), "x");
    EXPECT_EQ(cells[24 * 80 + 1], 0x0720);  // the rest of the new bottom row is blank
    EXPECT_EQ(vga_row, 24u);
}

TEST_F(early_vga, carriage_return_high_bytes_wrap_and_zero) {
    write("ab\rc");
    EXPECT_EQ(row(0), "abc");
    EXPECT_EQ(vga_column, 3u);
    write(std::string("\x80\xff", 2));
    EXPECT_EQ(cells[3], 0x0780);
    EXPECT_EQ(cells[4], 0x07ff);
    early_vga_output(&early_vga_console, "de\0fg", 5);  // stops at the 0 byte
    EXPECT_EQ(row(0).size(), 7u);
    // Seven columns are already used, so 73 of the 80 land on row 0 and 7 on row 1.
    write(std::string(80, 'z'));  // wraps onto the next row
    EXPECT_EQ(vga_row, 1u);
    EXPECT_EQ(vga_column, 7u);
}

std::vector<u8> sent;
u32 lsr_reads;
u32 lsr_ready_after;
// Port base + 5 is the line status register, and 0x20 its transmitter-empty bit. It stays clear
// for the first lsr_ready_after reads.
u8 reader(u16 port, int) {
    if (port == 0x2f8 + 5) return ++lsr_reads > lsr_ready_after ? 0x20 : 0;
    return 0;
}
void writer(u16 port, u32 v, int) {
    if (port == 0x2f8) sent.push_back(u8(v));
}

class early_serial : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        early_serial_setup(0x2f8);
        hw_fake().port_reader = reader;
        hw_fake().port_writer = writer;
        sent.clear();
        lsr_reads = 0;
        lsr_ready_after = 0;
    }
    void TearDown() override { hw_fake_reset(); }
};

TEST_F(early_serial, newline_becomes_cr_lf_and_print_goes_to_the_record) {
    ASSERT_EQ(early_console_record, &early_serial_console);
    EXPECT_EQ(early_print("a%d\nb", 7), 4);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "a7\r\nb");
    sent.clear();
    early_serial_output(&early_serial_console, "x\0y", 3);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "x");
    std::string big(700, 'q');
    sent.clear();
    EXPECT_EQ(early_print("%s", big.c_str()), 700);
    // The return value is the full formatted length, 700, but a 512-byte buffer keeps 511
    // characters and the ending 0.
    EXPECT_EQ(sent.size(), 511u);  // cut at the buffer
}

TEST_F(early_serial, put_char_waits_then_gives_up) {
    lsr_ready_after = 10;
    EXPECT_EQ(early_serial_put_char('a'), 0);
    // Ten busy answers and the ready one.
    EXPECT_EQ(lsr_reads, 11u);
    lsr_reads = 0;
    lsr_ready_after = 0xffffffff;
    EXPECT_EQ(early_serial_put_char('b'), -1);
    EXPECT_EQ(lsr_reads, 0xffffu);  // one read and 0xfffe more
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "ab");  // written in both cases
}

}  // namespace
}  // namespace kern
