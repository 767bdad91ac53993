// Northbridges found on a fake PCI bus: the record pairs, the family's features, the L3
// geometry from the parameter register, the GART flush's writes and wait, the node's record on
// the CPUs' L3 leaves, and the configuration window from its MSR.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/pci/pci.h"
#include "core/kernel/range_tree.h"
#include "x86/cpu/amd_northbridge.h"
#include "x86/cpu/cache_info.h"
#include "x86/cpu/cpu_descriptor.h"
#include "base/lib/node_source.h"
#include "base/tests/node_counter.h"

namespace kern {
namespace {

// The map is the whole fake configuration space of bus 0, filled by SetUp and changed by each test
// before the scan. Code under test reaches it through ports 0xcf8 and 0xcfc: port_write keeps the
// address in selected, answer looks the register up, and the result waits in the fake's 0xcfc
// port. writes keeps the misc function's traffic in order, so a test can compare exact sequences.
std::map<std::pair<u32, u32>, u32> space;  // (devfn, register) -> dword
std::vector<std::pair<u32, u32>> writes;   // (register, value) written to the misc function
u32 selected;
int gart_busy_reads;  // reads of 0x9c that still show the flush bit

constexpr u32 misc_fn = 0x18 << 3 | 3, link_fn = 0x18 << 3 | 4;

// Bits 8-15 of the address hold the function, the low byte the register's dword, and bits 24-27
// the register's bits 8-11, which reach the extended registers. For example 0x8100c3bc is devfn
// 0xc3, register 0x1bc. Other buses answer all ones, as empty PCI slots do.
u32 answer(u32 address) {
    if (address >> 16 & 0xff) return ~0u;
    u32 devfn = address >> 8 & 0xff, reg = (address & 0xfc) | (address >> 16 & 0xf00);
    if (devfn == misc_fn && reg == 0x9c && gart_busy_reads > 0) {
        gart_busy_reads--;
        return space[{devfn, reg}] | 1;
    }
    auto it = space.find({devfn, reg});
    if (it != space.end()) return it->second;
    // A function exists exactly when its register 0 is in the map: its unset registers read 0,
    // while an absent function reads all ones. Erasing register 0 is therefore enough to remove a
    // function whose other registers are unset.
    return space.count({devfn, 0}) ? 0 : ~0u;
}

// The answer is worked out on each port write, not when the port is read. Selecting register 0x9c
// and writing its data therefore each use up one of gart_busy_reads.
void port_write(u16 port, u32 value, int) {
    if (port == 0xcf8) {
        selected = value;
    } else if (port == 0xcfc) {
        u32 devfn = selected >> 8 & 0xff, reg = (selected & 0xfc) | (selected >> 16 & 0xf00);
        if (devfn == misc_fn) writes.push_back({reg, value});
        // The log above keeps the value as written, but the stored one loses bit 0 in every
        // register, not just 0x9c: 0x51 is logged and 0x50 stored.
        space[{devfn, reg}] = value & ~1u;  // the flush bit clears itself
    }
    hw_fake().port_value[0xcfc] = answer(selected);
}

class amd_northbridge_test : public ::testing::Test {
protected:
    testing::node_counter nodes;
    // Copied when the fixture is built, before SetUp overwrites the descriptor, so TearDown can
    // put the real one back however often the pair runs.
    cpu_descriptor saved = boot_cpu_info;
    void SetUp() override {
        hw_fake_reset();
        hw_fake().port_writer = port_write;
        space.clear();
        writes.clear();
        gart_busy_reads = 0;
        pci_devices_forget();
        // The low half is the vendor, 0x1022, and the high half the device. Functions 3 and 4 are
        // seen only because function 0 has the multi-function bit in its header type, bit 23 of
        // register 0xc.
        space[{0x18 << 3, 0}] = 0x16001022;
        space[{0x18 << 3, 0xc}] = 0x800000;  // multi-function
        space[{misc_fn, 0}] = 0x16031022;
        space[{link_fn, 0}] = 0x16041022;
        // Bit 0 is clear and other bits are set, so the flush's write shows whether it keeps the
        // rest of the word.
        space[{misc_fn, 0x9c}] = 0x50;
        boot_cpu_info.vendor = cpu_vendor_amd;
        boot_cpu_info.family = 0x15;
        boot_cpu_info.model = 1;
        boot_cpu_info.stepping = 0;
        // CPU 1 gets a level-1 data leaf (0x21: type 1, level 1) and a level-3 unified one (0x63:
        // type 3, level 3), both used by CPU 1 alone (mask 2).
        cache_leaf_count[1] = 2;
        cache_leaves[1][0] = {.ax = 0x21, .bx = 0, .cx = 0, .size = 0, .northbridge = nullptr, .shared_cpus = 2};
        cache_leaves[1][1] = {.ax = 0x63, .bx = 0, .cx = 0, .size = 0, .northbridge = nullptr, .shared_cpus = 2};
    }
    // The records and flush words are globals, so they must go before the next SetUp. Either can
    // be null here, as amd_node_bridges is after a failed allocation.
    void TearDown() override {
        boot_cpu_info = saved;
        if (amd_node_bridges) lib_node_free(amd_node_bridges);
        if (amd_gart_flush_words) lib_node_free(amd_gart_flush_words);
        amd_node_bridges = nullptr;
        amd_gart_flush_words = nullptr;
        amd_northbridge_count = 0;
        amd_northbridge_flags = 0;
        cache_leaf_count[1] = 0;
        pci_devices_forget();
    }
};

TEST_F(amd_northbridge_test, caching_pairs_the_functions_and_records_the_features) {
    // Subcache 3 has only its lower half; subcache 1 is absent.
    space[{misc_fn, 0x1c4}] = 0x10 | 0x2000;
    ASSERT_GT(pci_bus_scan(), 0);
    ASSERT_EQ(amd_northbridges_cache(), 0);
    ASSERT_EQ(amd_northbridge_count, 1);
    amd_northbridge_record* nb = &amd_node_bridges[0];
    EXPECT_EQ(nb->misc->devfn, misc_fn);
    EXPECT_EQ(nb->link->devfn, link_fn);
    EXPECT_EQ(amd_northbridge_flags, amd_nb_gart | amd_nb_l3_index_disable | amd_nb_l3_partitioning);
    EXPECT_EQ(nb->subcaches[0], 1);
    EXPECT_EQ(nb->subcaches[1], 0);
    EXPECT_EQ(nb->subcaches[2], 2);
    EXPECT_EQ(nb->subcaches[3], 1);
    // The highest index counts from 0: the largest subcache count here is 2, and 2 * 1024 - 1 =
    // 2047.
    EXPECT_EQ(nb->l3_indices, 2047u);
    // Only the L3 leaf carries the node's record.
    EXPECT_EQ(cache_leaves[1][0].northbridge, nullptr);
    EXPECT_EQ(cache_leaves[1][1].northbridge, nb);
    // The highest index is accepted through the record the cache filled, one more is not.
    EXPECT_EQ(l3_disable_slot_set(nb, 1, 0, 2048), -22);
    EXPECT_EQ(l3_disable_slot_set(nb, 1, 0, 2047), 0);
    EXPECT_EQ(amd_northbridges_cache(), 0);  // once only
    EXPECT_EQ(amd_northbridge_count, 1);
}

TEST_F(amd_northbridge_test, features_by_family_and_a_missing_link_function) {
    // The family 0x10 rows bracket the start of index disabling: model 8 stepping 0 lacks it,
    // model 9 stepping 1 and model 10 stepping 0 have it. The last row keeps the same bridges on
    // the bus, so the vendor alone takes the flags away.
    struct row {
        u8 vendor, family, model, stepping;
        bool link;
        u64 flags;
    } rows[] = {
        {cpu_vendor_amd, 0x0f, 0, 0, true, amd_nb_gart},
        {cpu_vendor_amd, 0x10, 4, 0, true, amd_nb_gart},
        {cpu_vendor_amd, 0x10, 8, 0, true, amd_nb_gart},
        {cpu_vendor_amd, 0x10, 9, 1, true, amd_nb_gart | amd_nb_l3_index_disable},
        {cpu_vendor_amd, 0x10, 10, 0, true, amd_nb_gart | amd_nb_l3_index_disable},
        {cpu_vendor_amd, 0x11, 3, 0, true, 0},
        {cpu_vendor_amd, 0x15, 2, 0, false, amd_nb_gart | amd_nb_l3_index_disable},
        {cpu_vendor_intel, 0x15, 2, 0, true, 0},
    };
    for (const row& r : rows) {
        // Each row needs fresh records, because a second caching call does nothing. The first
        // TearDown undoes the framework's own SetUp, and the last SetUp is undone by the
        // framework's TearDown.
        TearDown();
        SetUp();
        if (!r.link) space.erase({link_fn, 0});
        boot_cpu_info.vendor = r.vendor;
        boot_cpu_info.family = r.family;
        boot_cpu_info.model = r.model;
        boot_cpu_info.stepping = r.stepping;
        ASSERT_GT(pci_bus_scan(), 0);
        ASSERT_EQ(amd_northbridges_cache(), 0);
        EXPECT_EQ(amd_northbridge_flags, r.flags) << int(r.family) << " " << int(r.model);
    }
}

TEST_F(amd_northbridge_test, gart_flush_writes_the_word_and_waits_for_the_bit) {
    ASSERT_GT(pci_bus_scan(), 0);
    ASSERT_EQ(amd_northbridges_cache(), 0);
    gart_busy_reads = 3;
    amd_gart_tlb_flush();
    std::vector<std::pair<u32, u32>> want = {{0x9c, 0x51}};
    // writes is not cleared after caching, so a single entry also proves that caching writes
    // nothing to the misc function. 0x51 is the initial 0x50 with the flush bit added.
    EXPECT_EQ(writes, want);
    EXPECT_EQ(gart_busy_reads, 0) << "the flush waited until the bit cleared";
    // Without the feature nothing is written.
    writes.clear();
    // The records stay in place, so only the missing flag can stop the write.
    amd_northbridge_flags = 0;
    amd_gart_tlb_flush();
    EXPECT_TRUE(writes.empty());
}

TEST_F(amd_northbridge_test, a_failed_allocation_leaves_no_records) {
    ASSERT_GT(pci_bus_scan(), 0);
    testing::node_counter::fail_after = 1;
    EXPECT_EQ(amd_northbridges_cache(), -12);
    EXPECT_EQ(amd_northbridge_count, 0);
    EXPECT_EQ(amd_node_bridges, nullptr);
    // The setting is static and TearDown does not touch it, so it is put back here. The checks
    // above are EXPECTs, which carry on after a failure and still reach this line.
    testing::node_counter::fail_after = -1;
}

TEST_F(amd_northbridge_test, no_northbridge_no_records) {
    // Functions 0 and 4 remain, so the scan still finds devices. Having no northbridge counts as
    // success with zero records, not as an error.
    space.erase({misc_fn, 0});
    ASSERT_GT(pci_bus_scan(), 0);
    EXPECT_EQ(amd_northbridges_cache(), 0);
    EXPECT_EQ(amd_northbridge_count, 0);
    EXPECT_EQ(cache_leaves[1][1].northbridge, nullptr);
}

TEST_F(amd_northbridge_test, configuration_window_from_its_msr) {
    range_record r{};
    boot_cpu_info.family = 0x10;
    // The fake's MSR table is indexed by the low bits of the MSR number.
    u32 idx = 0xc0010058 & 0xfff;
    // Bus-range field 8: 256 buses, 256 MB.
    hw_fake().msr[idx] = 0xe0000000ull | 8 << 2 | 1;
    // Bit 0 enables the window and the field at bit 2 is the log2 of the bus count, at 1 MB a bus:
    // 0xe0000000 + 256 MB - 1 = 0xefffffff.
    ASSERT_EQ(amd_mmconfig_range(&r), &r);
    EXPECT_EQ(r.start, 0xe0000000ull);
    EXPECT_EQ(r.end, 0xefffffffull);
    EXPECT_EQ(r.flags, range_flag_memory);
    // A base above 4 GB with field 0, one bus: the upper half of the MSR must survive, and the
    // window ends 1 MB on, at 0x12ffffffff.
    hw_fake().msr[idx] = 0x12ull << 32 | 0xfff00000ull | 1;
    ASSERT_EQ(amd_mmconfig_range(&r), &r);
    EXPECT_EQ(r.start, 0x12fff00000ull);
    EXPECT_EQ(r.end, 0x12fff00000ull + (1 << 20) - 1);
    hw_fake().msr[idx] = 0xe0000000ull;  // not enabled
    EXPECT_EQ(amd_mmconfig_range(&r), nullptr);
    boot_cpu_info.family = 0x0f;
    // The window is enabled this time, so the null result comes from family 0x0f alone.
    hw_fake().msr[idx] = 0xe0000001ull;
    EXPECT_EQ(amd_mmconfig_range(&r), nullptr);
}

}  // namespace
}  // namespace kern
