// The virtual clock and the early consoles against register files: accesses reach the fake by
// the physical address fixed-map slot 3 (or the clock's block) points at, so each test sees
// which page a console wrote and in what order.
#include <map>
#include <string>
#include <vector>

#include "base/host/hw_fake.h"
#include "platform_soc/early_console.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/virtual_rtc.h"
#include "sched/work/tests/work_fixture.h"
#include "x86/clocks/cmos_clock.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

constexpr uptr vrtc_virtual = 0x50000000;  // never dereferenced: the fake answers
constexpr u64 vrtc_phys = 0xff0000000ull;

// One value per address whatever the width; an address never set reads as 0.
std::map<u64, u32> regs;  // by physical address
struct access {
    u64 phys;
    u32 value;
    int width;
};
// Keeps order and repeats, which regs loses because it holds just the latest value.
std::vector<access> writes;
u32 (*reader_override)(u64 phys, int width);

// Slots count pages downward from fixmap_top, so the page three below it is slot 3. The entry is
// read at the moment of access and its flag bits are masked off: page 0xffa28000 with offset 0x85
// gives 0xffa28085. A console writing through a slot aimed at another device therefore shows up at
// that device's address.
u64 phys_of(uptr a) {
    if (a >= vrtc_virtual && a < vrtc_virtual + 0x1000) return vrtc_phys + (a - vrtc_virtual);
    u32 slot = u32((fixmap_top - (a & ~uptr(0xfff))) / 4096);
    u64 entry = fixmap_slot_read(slot);
    return (entry & 0x000ffffffffff000ull) + (a & 0xfff);
}

u32 fake_read(uptr a, int width) {
    u64 p = phys_of(a);
    if (reader_override) return reader_override(p, width);
    return regs[p];
}
void fake_write(uptr a, u32 v, int width) {
    u64 p = phys_of(a);
    writes.push_back({p, v, width});
    regs[p] = v;
}

class soc_registers_test : public work_test {
protected:
    void SetUp() override {
        work_test::SetUp();
        regs.clear();
        writes.clear();
        reader_override = nullptr;
        hw_fake().mmio_reader = fake_read;
        hw_fake().mmio_writer = fake_write;
        soc_vrtc_base = vrtc_virtual;
    }
    void TearDown() override {
        hw_fake().mmio_reader = nullptr;
        hw_fake().mmio_writer = nullptr;
        soc_vrtc_base = 0;
        // Some tests set this to 2 or 4; left in place it would carry over into the next test's
        // set-up calls.
        soc_chip_kind = 0;
        work_test::TearDown();
    }
    static u64 vreg(u32 n) { return vrtc_phys + n * 4; }
    // The bytes written to one physical register, in order.
    static std::string bytes_to(u64 phys) {
        std::string s;
        for (auto& w : writes)
            if (w.phys == phys) s += char(w.value);
        return s;
    }
};

TEST_F(soc_registers_test, virtual_clock_registers_time_and_minutes) {
    regs[vreg(14)] = 0x77;
    // The fake holds 0x77 there, so -1 shows that the register number was refused and not that the
    // register was empty.
    EXPECT_EQ(soc_vrtc_register_read(14), -1);
    soc_vrtc_register_write(1, 14);
    EXPECT_TRUE(writes.empty());
    // The values are plain binary, with the year counted from 1972: 41 + 1972 = 2013.
    regs[vreg(0)] = 56, regs[vreg(2)] = 34, regs[vreg(4)] = 12, regs[vreg(7)] = 28, regs[vreg(8)] = 2, regs[vreg(9)] = 41;
    EXPECT_EQ(soc_vrtc_time_get(), 1362054896);  // year 41: 2013-02-28 12:34:56
    regs[vreg(8)] = 1, regs[vreg(7)] = 31;
    EXPECT_EQ(soc_vrtc_time_get(), 1359635696);  // 2013-01-31 12:34:56
    EXPECT_EQ(cmos_owner_word, 0u);
    struct {
        s64 t;
        // rtc_minutes is what the clock holds beforehand; the other two are what it must hold
        // afterwards. 1700003599 is 799 s into its hour, so 13 min 19 s, and a clock 15, 30 or 37
        // minutes away from 13 ends up at 43.
        u32 rtc_minutes, seconds, minutes;
    } rows[] = {
        {3599, 59, 59, 59},
        {3599, 29, 59, 29},                 // 59 + 30 = 89, mod 60
        {1700003599, 13, 19, 13},  // the minutes of the hour (13), not the count since 1970
        {1700003599, 43, 19, 43},  // a half-hour zone kept
        {1700003599, 50, 19, 43},
        {1700003599, 28, 19, 43},  // 15 apart: with the count since 1970 this came out 13
    };
    for (auto& r : rows) {
        // Set anew for each row, since the result depends on the minutes already in the clock and
        // the previous call replaced them.
        regs[vreg(2)] = r.rtc_minutes;
        writes.clear();
        EXPECT_EQ(soc_vrtc_mmss_set(r.t), 0);
        EXPECT_EQ(regs[vreg(0)], r.seconds) << r.t;
        EXPECT_EQ(regs[vreg(2)], r.minutes) << r.t << " " << r.rtc_minutes;
    }
    // A zero base means there is no clock: register reads give -1 and the time is 0.
    soc_vrtc_base = 0;
    EXPECT_EQ(soc_vrtc_register_read(0), -1);
    EXPECT_EQ(soc_vrtc_time_get(), 0);
}

TEST_F(soc_registers_test, a_clock_stuck_in_its_update_is_read_after_a_bounded_wait) {
    // The fake never clears this bit, so the call below returns only because its wait is limited.
    regs[vreg(10)] = 0x80;
    regs[vreg(8)] = 1, regs[vreg(7)] = 1, regs[vreg(9)] = 0;
    // Two years of 365 days: 730 * 86400. The time registers were not set and read as 0.
    EXPECT_EQ(soc_vrtc_time_get(), 63072000);  // 1972-01-01
}

TEST_F(soc_registers_test, the_uart_port_option_and_its_set_up) {
    struct {
        const char* option;
        u64 phys;
    } rows[] = {{"", 0xffa28080}, {"1", 0xffa28100}, {"7", 0xffa28180}, {"x", 0xffa28080}, {nullptr, 0xffa28080}};
    // Null, empty and unrecognised options choose the same port as each other; "1" lies 0x80 above
    // it and "7" 0x100 above.
    for (auto& r : rows) {
        writes.clear();
        early_hsu_setup(r.option);
        // Ends the test here if nothing was written, because front() on an empty vector is
        // undefined.
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front().phys, r.phys + 2) << (r.option ? r.option : "null");  // FIFO control first
        EXPECT_EQ(regs[r.phys + 0x34], 0x240u);
        EXPECT_EQ(regs[r.phys + 3], 3u);
    }
    soc_chip_kind = 4;
    // Bit 16 decides the value at offset 0x34, and each set-up looks it up again: 0x120 while set,
    // 0x5dc once cleared.
    regs[0xff00b830] = 1u << 16;
    early_hsu_setup("0");
    EXPECT_EQ(regs[0xff010180 + 0x34], 0x120u);
    regs[0xff00b830] = 0;
    early_hsu_setup("0");
    EXPECT_EQ(regs[0xff010180 + 0x34], 0x5dcu);
}

TEST_F(soc_registers_test, text_gets_carriage_returns_and_a_stuck_uart_drops_characters) {
    early_hsu_setup("0");
    // Drops the set-up's own register writes so that bytes_to sees just the text.
    writes.clear();
    regs[0xffa28080 + 5] = 0x20;
    // The length covers all five bytes, yet output ends at the NUL, before the c.
    early_console_write(&early_console_hsu, "a\nb\0c", 5);
    EXPECT_EQ(bytes_to(0xffa28080), "a\r\nb");
    writes.clear();
    early_hsu_printf("%d\n", 42);
    EXPECT_EQ(bytes_to(0xffa28080), "42\r\n");
    // With no ready bit the character is given up after a limited wait, and nothing reaches the
    // data register.
    regs[0xffa28080 + 5] = 0;
    writes.clear();
    early_hsu_putc('z');
    EXPECT_EQ(bytes_to(0xffa28080), "");
}

TEST_F(soc_registers_test, each_console_points_the_slot_at_its_own_page_before_writing) {
    early_hsu_setup("0");
    regs[0xffa28080 + 5] = 0x40;
    early_ssp_setup();  // takes the slot for the SSP's page
    writes.clear();
    // Had the slot stayed on the SSP's page, this write would appear at 0xff189080.
    early_hsu_putc('q');
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].phys, 0xffa28080u);
}

TEST_F(soc_registers_test, ssp_modes_and_a_full_fifo) {
    early_ssp_fifo_level_off = 0;
    early_ssp_setup();
    EXPECT_EQ(regs[0xff189000], 0xc12c0fu | 0x80);
    EXPECT_EQ(regs[0xff189004], 0u);
    regs[0xff189008] = 0;  // FIFO level 0
    writes.clear();
    EXPECT_EQ(early_ssp_putc('k'), 0);
    EXPECT_EQ(writes.back().phys, 0xff189010u);
    // 'k' is 0x6b, so the word is 0x806b.
    EXPECT_EQ(writes.back().value, 0x8000u | 'k');
    // The level stays at 3 however long the call polls, so it has to give up and return -1.
    regs[0xff189008] = 3 << 8;  // never drains
    EXPECT_EQ(early_ssp_putc('k'), -1);
    early_ssp_fifo_level_off = 1;
    early_ssp_setup();
    EXPECT_EQ(regs[0xff189000], 0xc0000fu | 0x80);
    EXPECT_EQ(regs[0xff189004], 0x10000000u);
    regs[0xff189008] = 4;  // not full
    EXPECT_EQ(early_ssp_putc('k'), 0);
    // TearDown leaves this flag alone, so the test puts it back itself.
    early_ssp_fifo_level_off = 0;
}

TEST_F(soc_registers_test, spi_uart_clock_and_baud) {
    soc_chip_kind = 2;
    regs[0xff11d86c] = 3u << 9;  // divisor 4: 25 MHz in
    regs[0xff128400 + 0x28] = 2;
    early_dwspi_setup();
    // 25000000 / 32 = 781250, and 781250 / 3125 = 250.
    EXPECT_EQ(regs[0xff128400 + 0x14], 25000000u / 32 / 3125);
    EXPECT_EQ(regs[0xff128400 + 0x10], 2u);
    EXPECT_EQ(regs[0xff128400 + 8], 1u);
    EXPECT_EQ(regs[0xff128400 + 0x60], 0xc001u);
    writes.clear();
    early_dwspi_printf("x\n");
    std::vector<u32> frames;
    for (auto& w : writes)
        if (w.phys == 0xff128400 + 0x60) frames.push_back(w.value);
    EXPECT_EQ(frames, (std::vector<u32>{0x8000 | 'x', 0x8000 | '\r', 0x8000 | '\n'}));
}

TEST_F(soc_registers_test, trace_port_words_and_the_last_one) {
    const u8 five[] = {1, 2, 3, 4, 5};
    trace_port_write({2, 3}, five, 5);
    // Pair {2, 3} starts 0x10000 + 0x300 = 0x10300 above the base.
    u64 window = trace_port_base + 2 * 0x8000 + 3 * 0x100;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].phys, window);
    // The first byte lands in the top bits; the leftover fifth byte is padded with zeros below and
    // goes to offset 0xc0, which takes the last word.
    EXPECT_EQ(writes[0].value, 0x01020304u);
    EXPECT_EQ(writes[1].phys, window + 0xc0);
    EXPECT_EQ(writes[1].value, 0x05000000u);
    writes.clear();
    // Exactly four bytes make one word that is also the last, so it goes straight to 0xc0 with no
    // empty word after it.
    trace_port_write({0, 0}, five, 4);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].phys, trace_port_base + 0xc0);
    EXPECT_EQ(writes[0].value, 0x01020304u);
    // The console: a header through one pair, the text through the other, channels counting.
    EXPECT_EQ(trace_port_seq_reset(), 0);
    writes.clear();
    trace_port_console_write(&early_console_trace_port, "hello", 5);
    trace_port_console_write(&early_console_trace_port, "hello", 5);
    std::vector<u64> windows;
    // Each message ends with one write at 0xc0, so these writes count messages, and subtracting
    // 0xc0 gives the window. Two console calls make header, text, header, text.
    for (auto& w : writes)
        if ((w.phys & 0xff) == 0xc0) windows.push_back(w.phys - 0xc0);
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[1], trace_port_base + 6 * 0x8000);          // text pair, channel 0
    EXPECT_EQ(windows[3], trace_port_base + 6 * 0x8000 + 0x100);  // then channel 1
}

}  // namespace
}  // namespace kern
