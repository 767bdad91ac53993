// Bus 0 scanned over a fake configuration space: single- and multi-function slots, absent
// functions, lookups by ids, id tables with class masks, and slot lookups; narrow writes reach
// the data port's own byte.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/pci/pci.h"
#include "base/tests/node_counter.h"

namespace kern {
namespace {

// Each vector holds one value, read as element 0. Dwords left out of a present function read as 0.
std::map<std::pair<u32, u32>, std::vector<u32>> space;  // (devfn, dword index) -> value
u32 selected;
// Writes to ports other than 0xcf8, in order; the port number shows which byte lane was used.
std::vector<std::pair<u16, u32>> data_writes;

// The indexes are register offsets divided by 4: 2 is 0x08, 3 is 0x0c, 11 is 0x2c and 15 is 0x3c.
// The header type is byte 2 of its dword, hence the shift by 16.
void add_function(u32 devfn, u32 ids, u32 class_rev, u32 header, u32 sub = 0, u32 irq = 0) {
    space[{devfn, 0}] = {ids};
    space[{devfn, 2}] = {class_rev};
    space[{devfn, 3}] = {header << 16};
    space[{devfn, 11}] = {sub};
    space[{devfn, 15}] = {irq};
}

// Gives all ones without the enable bit, for a bus other than 0, or for a function with no id
// dword; the scan takes that as no device.
u32 answer(u32 address) {
    if (!(address & 0x80000000u) || (address >> 16 & 0xff)) return 0xffffffff;
    u32 devfn = address >> 8 & 0xff;
    auto it = space.find({devfn, (address & 0xfc) / 4});
    if (it != space.end()) return it->second[0];
    return space.count({devfn, 0}) ? 0 : 0xffffffff;
}

// The answer is placed in the data port as soon as an address is selected, so the read that
// follows finds it. Data writes are only logged and do not change space.
void port_write(u16 port, u32 value, int) {
    if (port == 0xcf8) {
        selected = value;
        hw_fake().port_value[0xcfc] = answer(value);
    } else {
        data_writes.push_back({port, value});
    }
}

class pci_test : public ::testing::Test {
protected:
    testing::node_counter nodes;
    void SetUp() override {
        hw_fake_reset();
        hw_fake().port_writer = port_write;
        space.clear();
        data_writes.clear();
        // The device list outlives a test, and a scan over a non-empty list returns 0 at once.
        pci_devices_forget();
        add_function(pci_devfn(0, 0), 0x12378086, 0x06000002, 0x00);
        // Slot 1: multi-function, functions 0, 1 and 3.
        add_function(pci_devfn(1, 0), 0x70008086, 0x06010000, 0x80);
        add_function(pci_devfn(1, 1), 0x70108086, 0x01018000, 0x00);
        add_function(pci_devfn(1, 3), 0x71138086, 0x06800003, 0x00, 0, 0x0109);
        // Slot 2: a single-function device whose functions 1-7 would answer if asked.
        add_function(pci_devfn(2, 0), 0x11111234, 0x03000002, 0x00, 0x11001af4);
        // Slot 2's function 0 lacks header bit 0x80, so the scan must stop before reaching this.
        add_function(pci_devfn(2, 1), 0xdeadbeef, 0, 0);
        add_function(pci_devfn(5, 0), 0x100e8086, 0x02000003, 0x00);
    }
    // The records are freed first, so a nonzero live count means a leaked node.
    void TearDown() override {
        pci_devices_forget();
        EXPECT_EQ(testing::node_counter::live, 0);
    }
};

TEST_F(pci_test, bus_scan_records_each_function_once) {
    // One function in slot 0, three in slot 1, and one each in slots 2 and 5.
    EXPECT_EQ(pci_bus_scan(), 6);
    EXPECT_EQ(pci_bus_scan(), 0);  // done already
    std::vector<std::pair<u32, u32>> seen;
    for (pci_device_record* d = pci_device_iterate(pci_any_id, pci_any_id, nullptr); d;
         d = pci_device_iterate(pci_any_id, pci_any_id, d))
        seen.push_back({d->devfn, u32(d->device) << 16 | d->vendor});
    // Slot order, with devfn as device << 3 | function: slot 1 function 3 is 0x0b, slot 5 function
    // 0 is 0x28.
    std::vector<std::pair<u32, u32>> want = {{0x00, 0x12378086}, {0x08, 0x70008086}, {0x09, 0x70108086},
                                             {0x0b, 0x71138086}, {0x10, 0x11111234}, {0x28, 0x100e8086}};
    EXPECT_EQ(seen, want);
    pci_device_record* vga = pci_device_by_bus_slot(0, 0, pci_devfn(2, 0));
    ASSERT_NE(vga, nullptr);
    // From 0x03000002, the upper 24 bits are the class and the low byte is the revision.
    EXPECT_EQ(vga->class_code, 0x030000u);
    EXPECT_EQ(vga->revision, 2);
    EXPECT_EQ(vga->subsystem_vendor, 0x1af4);
    EXPECT_EQ(vga->subsystem_device, 0x1100);
    pci_device_record* pm = pci_device_by_bus_slot(0, 0, pci_devfn(1, 3));
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->irq_line, 9);
    EXPECT_EQ(pm->irq_pin, 1);
    EXPECT_EQ(pci_device_by_bus_slot(0, 0, pci_devfn(2, 1)), nullptr);
    // The slot exists, but a nonzero domain is refused before the list is walked.
    EXPECT_EQ(pci_device_by_bus_slot(1, 0, pci_devfn(0, 0)), nullptr);
}

TEST_F(pci_test, lookups_by_ids_and_tables) {
    ASSERT_EQ(pci_bus_scan(), 6);
    pci_device_record* d = pci_device_iterate(0x8086, pci_any_id, nullptr);
    int intel = 0;
    for (; d; d = pci_device_iterate(0x8086, pci_any_id, d)) intel++;
    // All but slot 2's device, whose vendor is 0x1234.
    EXPECT_EQ(intel, 5);
    EXPECT_EQ(pci_device_iterate(0x8086, 0x7113, nullptr)->devfn, pci_devfn(1, 3));
    EXPECT_EQ(pci_device_iterate(0x8086, 0x9999, nullptr), nullptr);
    // Any vendor of the bridge class (0x06xxxx), then one exact id.
    static const pci_device_id bridges[] = {{pci_any_id, pci_any_id, 0x060000, 0xff0000}, {}};
    // A zero class_mask makes the class comparison always pass; the empty entry's vendor 0 ends
    // the table.
    static const pci_device_id nic[] = {{0x8086, 0x100e, 0, 0}, {}};
    int n = 0;
    for (pci_device_record* b = pci_device_next_matching(bridges, nullptr); b; b = pci_device_next_matching(bridges, b)) n++;
    // Classes 0x060000, 0x060100 and 0x068000 differ only below the mask, so all three match.
    EXPECT_EQ(n, 3);
    pci_device_record* e = pci_device_next_matching(nic, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pci_id_match(nic, e), &nic[0]);
    // Class 0x020000 xor 0x060000 leaves 0x040000, which lies inside the mask, so the entry is
    // rejected.
    EXPECT_EQ(pci_id_match(bridges, e), nullptr);
    EXPECT_EQ(pci_id_match(nullptr, e), nullptr);
}

TEST_F(pci_test, a_failed_allocation_keeps_what_was_found) {
    // Two records are allocated and the third fails, so slot 0 and slot 1's function 0 stay
    // listed.
    testing::node_counter::fail_after = 2;
    EXPECT_EQ(pci_bus_scan(), -enomem);
    int n = 0;
    for (pci_device_record* d = pci_device_iterate(pci_any_id, pci_any_id, nullptr); d;
         d = pci_device_iterate(pci_any_id, pci_any_id, d))
        n++;
    EXPECT_EQ(n, 2);
}

TEST_F(pci_test, configuration_access_widths) {
    space[{pci_devfn(2, 0), 4}] = {0xfedcba98};
    EXPECT_EQ(pci_config_read32(0, pci_devfn(2, 0), 0x10), 0xfedcba98u);
    // Offset 0x12 has bit 1 set, so the dword is shifted right by 16; below, 0x11 shifts it by 8
    // and leaves 0xba.
    EXPECT_EQ(pci_config_read16(0, pci_devfn(2, 0), 0x12), 0xfedcu);
    EXPECT_EQ(pci_config_read8(0, pci_devfn(2, 0), 0x11), 0xbau);
    EXPECT_EQ(pci_config_read32(0, pci_devfn(9, 0), 0), 0xffffffffu);
    pci_config_write8(0, pci_devfn(1, 0), 0x45, 0x5a);
    pci_config_write16(0, pci_devfn(1, 0), 0x46, 0x1234);
    pci_config_write32(0, pci_devfn(1, 0), 0x44, 7);
    // The low offset bits pick the port: 0x45 goes to 0xcfc + 1 and 0x46 to 0xcfc + 2.
    std::vector<std::pair<u16, u32>> want = {{0xcfd, 0x5a}, {0xcfe, 0x1234}, {0xcfc, 7}};
    EXPECT_EQ(data_writes, want);
    // The enable bit, devfn 8 in bits 8-15, and dword 0x44; bus 0 adds nothing.
    EXPECT_EQ(selected, 0x80000844u);
}

}  // namespace
}  // namespace kern
