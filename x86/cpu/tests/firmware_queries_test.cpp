// Option ROMs built by the test (ids in the data structure, a device list, structures that
// point outside the ROM), the legacy-window scan, the firmware map as loaded from a boot block,
// and the narrowing of free-address windows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/linear_map.h"
#include "base/pci/pci.h"
#include "core/kernel/range_tree.h"
#include "x86/cpu/firmware_queries.h"

namespace kern {
namespace {

// A ROM of `blocks` 512-byte blocks whose data structure at `data` names vendor:device, with
// an optional device list.
std::vector<u8> make_rom(u32 blocks, u16 data, u16 vendor, u16 device, u16 revision = 0,
                         std::vector<u16> list = {}, u16 list_offset = 0x20) {
    std::vector<u8> rom(blocks * 512, 0);
    rom[0] = 0x55;
    rom[1] = 0xaa;
    rom[2] = u8(blocks);
    auto put16 = [&](size_t at, u16 v) {
        if (at + 1 < rom.size()) {
            rom[at] = u8(v);
            rom[at + 1] = u8(v >> 8);
        }
    };
    put16(0x18, data);
    put16(size_t(data) + 4, vendor);
    put16(size_t(data) + 6, device);
    put16(size_t(data) + 0xc, revision);
    if (!list.empty()) {
        put16(size_t(data) + 8, list_offset);
        for (size_t i = 0; i < list.size(); i++) put16(size_t(data) + list_offset + 2 * i, list[i]);
    }
    return rom;
}

range_record rom_entry(const std::vector<u8>& rom) {
    range_record r{};
    r.start = virt_to_phys(rom.data());
    r.end = r.start + rom.size() - 1;
    return r;
}

pci_device_record device_with(u16 vendor, u16 device) {
    pci_device_record d{};
    d.vendor = vendor;
    d.device = device;
    return d;
}

class firmware_queries_test : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        memset(adapter_rom_ranges, 0, sizeof adapter_rom_ranges);
        memset(&firmware_memory_map, 0, sizeof firmware_memory_map);
    }
};

TEST_F(firmware_queries_test, roms_are_matched_by_their_ids_and_lists_inside_their_own_bytes) {
    std::vector<u8> vga = make_rom(4, 0x40, 0x1234, 0x1111);
    std::vector<u8> listed = make_rom(2, 0x60, 0x8086, 0x1000, 3, {0x100e, 0x100f, 0});
    std::vector<u8> old_rev = make_rom(2, 0x60, 0x8086, 0x2000, 2, {0x2001, 0});
    // Data structure past the ROM's end, and a list that runs off it without a 0.
    std::vector<u8> outside = make_rom(1, 0x1fe, 0x10ec, 0x8139);
    std::vector<u8> runaway = make_rom(1, 0x40, 0x10ec, 0x1000, 3, {}, 0);
    for (size_t i = 0x40 + 0x20; i < runaway.size(); i++) runaway[i] = 0x77;
    runaway[0x48] = 0x20;
    adapter_rom_ranges[0] = rom_entry(outside);
    adapter_rom_ranges[1] = rom_entry(runaway);
    adapter_rom_ranges[2] = rom_entry(vga);
    adapter_rom_ranges[3] = rom_entry(listed);
    adapter_rom_ranges[4] = rom_entry(old_rev);

    struct row {
        u16 vendor, device;
        int slot;  // -1: none
    } rows[] = {
        {0x1234, 0x1111, 2}, {0x8086, 0x1000, 3}, {0x8086, 0x100f, 3}, {0x8086, 0x100e, 3},
        {0x8086, 0x2001, -1} /* list ignored below revision 3 */, {0x8086, 0x2000, 4},
        {0x10ec, 0x8139, -1} /* its structure lies outside the ROM */, {0x10ec, 0x7777, 1},
        {0x10ec, 0x1234, -1}, {0x1af4, 0x1000, -1},
    };
    for (const row& r : rows) {
        pci_device_record d = device_with(r.vendor, r.device);
        range_record* got = adapter_rom_find(&d);
        EXPECT_EQ(got, r.slot < 0 ? nullptr : &adapter_rom_ranges[r.slot]) << std::hex << r.vendor << ":" << r.device;
    }
    pci_device_record d = device_with(0x1234, 0x1111);
    EXPECT_EQ(adapter_rom_size(&d), 2048u);
    // A driver's table that names the ROM's ids matches too.
    static const pci_device_id ids[] = {{0x8086, 0x2000, 0, 0}, {}};
    pci_device_record bound = device_with(0x8086, 0x9999);
    bound.driver_ids = ids;
    EXPECT_EQ(adapter_rom_find(&bound), &adapter_rom_ranges[4]);
    pci_device_record none = device_with(0x1af4, 0x1000);
    EXPECT_EQ(adapter_rom_size(&none), 0u);
}

TEST_F(firmware_queries_test, scan_records_each_signed_rom_on_its_boundary) {
    std::vector<u8> window(0x8000, 0);
    std::vector<u8> a = make_rom(3, 0x40, 1, 2);            // 1.5 KB at 0
    std::vector<u8> b = make_rom(8, 0x40, 3, 4);            // 4 KB at 0x1000
    memcpy(&window[0], a.data(), a.size());
    memcpy(&window[0x1000], b.data(), b.size());
    window[0x800] = 0x55;  // a signature without its second byte
    window[0x7800] = 0x55;  // near the end: claims 127 blocks, cut at the window's end
    window[0x7801] = 0xaa;
    window[0x7802] = 127;
    u64 base = virt_to_phys(window.data());
    EXPECT_EQ(adapter_roms_scan(base, base + window.size() - 1), 3u);
    EXPECT_EQ(adapter_rom_ranges[0].start, base);
    EXPECT_EQ(adapter_rom_ranges[0].end, base + 1535);
    EXPECT_EQ(adapter_rom_ranges[1].start, base + 0x1000);
    EXPECT_EQ(adapter_rom_ranges[1].end, base + 0x1fff);
    EXPECT_EQ(adapter_rom_ranges[2].start, base + 0x7800);
    EXPECT_EQ(adapter_rom_ranges[2].end, base + 0x7fff);
    EXPECT_EQ(adapter_rom_ranges[3].end, 0u);
}

TEST_F(firmware_queries_test, map_loading_drops_empty_and_wrapping_entries) {
    static boot_param_block block;
    memset(&block, 0, sizeof block);
    block.firmware_map[0] = {0, 0x9fc00, 1};
    block.firmware_map[1] = {0x100000, 0, 2};                   // empty
    block.firmware_map[2] = {0xfffffffffffff000ull, 0x2000, 2};  // wraps
    block.firmware_map[3] = {0xfec00000, 0x1000, 2};
    block.firmware_map_count = 4;
    firmware_memory_map_load(&block);
    ASSERT_EQ(firmware_memory_map.count, 2u);
    EXPECT_EQ(firmware_map_range_any(0x9fbff, 0x9fc00, 1), 1);
    EXPECT_EQ(firmware_map_range_any(0x9fc00, 0xa0000, 0), 0);
    EXPECT_EQ(firmware_map_range_any(0xfec00fff, 0xfec01000, 2), 1);
    EXPECT_EQ(firmware_map_range_any(0xfec00fff, 0xfec01000, 1), 0);
    EXPECT_EQ(firmware_map_range_any(0xfec01000, 0xfec02000, 0), 0);
    // A count past the table is capped, not trusted.
    block.firmware_map_count = 0xff;
    firmware_memory_map_load(&block);
    EXPECT_EQ(firmware_memory_map.count, 2u);
}

TEST_F(firmware_queries_test, windows_keep_the_larger_side_of_each_firmware_range) {
    struct row {
        std::vector<firmware_map_entry> map;
        u64 start, end;
        u32 flags;
        u64 want_start, want_end;
    } rows[] = {
        {{}, 0, 0xffffffff, range_flag_memory, 0x100000, 0xffdfffff},
        // In the middle, more room above: the upper part stays.
        {{{0x200000, 0x100000, 2}}, 0x100000, 0x7fffffff, range_flag_memory, 0x300000, 0x7fffffff},
        // More room below.
        {{{0x7f000000, 0x100000, 2}}, 0x100000, 0x7fffffff, range_flag_memory, 0x100000, 0x7effffff},
        // Equal sides keep the upper one.
        {{{0x180000, 0x80000, 2}}, 0x100000, 0x27ffff, range_flag_memory, 0x200000, 0x27ffff},
        // Untouched by a range outside it, and windows that are not memory are left alone.
        {{{0x10000000, 0x1000, 2}}, 0x100000, 0x1fffff, range_flag_memory, 0x100000, 0x1fffff},
        {{}, 0x1000, 0x2000, 0x100, 0x1000, 0x2000},
    };
    for (const row& r : rows) {
        memset(&firmware_memory_map, 0, sizeof firmware_memory_map);
        for (const firmware_map_entry& e : r.map) firmware_memory_map.entries[firmware_memory_map.count++] = e;
        range_record w{};
        w.start = r.start;
        w.end = r.end;
        w.flags = r.flags;
        resource_range_avoid_firmware_map(&w);
        EXPECT_EQ(w.start, r.want_start) << std::hex << r.start;
        EXPECT_EQ(w.end, r.want_end) << std::hex << r.end;
    }
}

}  // namespace
}  // namespace kern
