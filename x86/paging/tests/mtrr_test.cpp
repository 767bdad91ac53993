// Range registers on the MSR and port fake: a 36-bit CPU with eight variable ranges, fixed
// ranges and write-combining, the firmware's state as a test sets it.
#include <gtest/gtest.h>

#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/log/taint.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/mtrr.h"

namespace kern {
namespace {

constexpr u32 cap_8_fixed_wc = 0x508;
constexpr u64 def_on_wb = 0xc06;  // MTRRs and fixed ranges on, default write-back

struct msr_write_seen {
    u32 msr;
    u64 value;
    u32 cr0;
    u64 def_type;
};
std::vector<msr_write_seen> writes;

bool record_write(int, u32 msr, u64 value) {
    writes.push_back({msr, value, hw_fake().cr[0], hw_fake().msr[msr_mtrr_def_type]});
    return false;
}

u64 msr(u32 n) { return hw_fake().msr[n & 4095]; }
void set_range(u32 reg, u64 base, u64 mask) {
    hw_fake().msr[0x200 + 2 * reg] = base;
    hw_fake().msr[0x201 + 2 * reg] = mask;
}

class mtrr_test : public ::testing::Test {
protected:
    void SetUp() override {
        hw_fake_reset();
        writes.clear();
        saved_cpu = boot_cpu_info;
        boot_cpu_info.features[0] |= (1u << 12) | (1u << 13) | (1u << 16);  // ranges, global pages, PAT
        boot_cpu_info.physical_address_bits = 36;
        boot_cpu_info.vendor = cpu_vendor_intel;
        boot_cpu_info.family = 6;
        boot_cpu_info.model = 15;
        per_cpu(percpu_cpu_info, 0) = boot_cpu_info;
        hw_fake().msr[msr_mtrr_cap] = cap_8_fixed_wc;
        hw_fake().msr[msr_mtrr_def_type] = def_on_wb;
        hw_fake().cr[4] = 1u << 7;
        // The firmware's hole: 3 GB up uncacheable.
        set_range(0, 0xc0000000 | mtrr_uncacheable, 0xfc0000800ull);
        for (u32 i = 0; i < 11; i++) hw_fake().msr[i == 0 ? 0x250 : i < 3 ? 0x257 + i : 0x265 + i] = 0x0606060606060606ull;
        hw_fake().msr[0x259] = 0;  // 0xa0000..0xbffff uncacheable
        start();
    }
    void TearDown() override {
        boot_cpu_info = saved_cpu;
        per_cpu(percpu_cpu_info, 0) = saved_cpu;
        mtrr_active_ops = nullptr;
        mtrr_shadow_state = {};
        mtrr_shadow_state_set = 0;
        hw_fake_reset();
    }
    void start() {
        mtrr_shadow_state = {};
        mtrr_shadow_state_set = 0;
        for (u32& c : mtrr_usage_count) c = 0;
        mtrr_boot_init();
    }
    cpu_descriptor saved_cpu;
};

TEST_F(mtrr_test, start_up_reads_firmware_state_and_lists_its_range) {
    ASSERT_EQ(mtrr_active_ops, &mtrr_generic_ops);
    EXPECT_EQ(mtrr_var_count, 8u);
    EXPECT_TRUE(mtrr_shadow_state_set);
    u32 base, size;
    u8 type;
    mtrr_generic_get(0, &base, &size, &type);
    EXPECT_EQ(base, 0xc0000u);
    EXPECT_EQ(size, 0x40000u);  // 1 GB
    EXPECT_EQ(type, mtrr_uncacheable);
    EXPECT_EQ(mtrr_usage_count[0], 1u);
    mtrr_generic_get(1, &base, &size, &type);
    EXPECT_EQ(size, 0u);
}

// Every register write happens with caches off, all ranges disabled and global pages off;
// afterwards everything is as it was.
TEST_F(mtrr_test, change_steps_surround_every_write) {
    hw_fake().msr_writer = record_write;
    hw_fake().cr[0] = 0x80000011;
    mtrr_generic_set(2, 0x10000, 0x1000, mtrr_write_combining);
    std::vector<msr_write_seen> range_writes;
    for (auto& w : writes)
        if (w.msr >= 0x200 && w.msr < 0x210) range_writes.push_back(w);
    ASSERT_EQ(range_writes.size(), 2u);
    EXPECT_EQ(range_writes[0].msr, 0x204u);  // base first
    EXPECT_EQ(range_writes[0].value, 0x10000001ull);
    EXPECT_EQ(range_writes[1].msr, 0x205u);
    EXPECT_EQ(range_writes[1].value, 0xfff000800ull);  // 16 MB within 36 bits, valid
    for (auto& w : range_writes) {
        EXPECT_TRUE(w.cr0 & (1u << 30));
        EXPECT_EQ(w.def_type & 0xcff, 0u);
    }
    EXPECT_EQ(hw_fake().cr[0], 0x80000011u);
    EXPECT_EQ(hw_fake().cr[4], 1u << 7);
    EXPECT_EQ(msr(msr_mtrr_def_type), def_on_wb);
    EXPECT_EQ(mtrr_shadow_state.var_ranges[2].mask_lo, 0xff000800u);
    // Clearing writes the mask 0 and forgets the range.
    mtrr_generic_set(2, 0, 0, 0);
    EXPECT_EQ(msr(0x205), 0u);
    EXPECT_EQ(mtrr_shadow_state.var_ranges[2].base_lo, 0u);
}

// A mask written for 32 bits on a 36-bit CPU has a hole above bit 31: it is read as the
// range it meant, with the firmware-workaround taint.
TEST_F(mtrr_test, holed_firmware_mask_is_extended_with_taint) {
    u32 before = taint_bits;
    taint_bits &= ~(1u << 11);
    set_range(3, 0x20000000 | mtrr_write_back, 0xf0000800ull);  // 256 MB, high word missing
    u32 base, size;
    u8 type;
    mtrr_generic_get(3, &base, &size, &type);
    EXPECT_EQ(base, 0x20000u);
    EXPECT_EQ(size, 0x10000u);
    EXPECT_TRUE(taint_flag_test(11));
    taint_bits = before;
}

TEST_F(mtrr_test, add_refusals) {
    struct row {
        const char* name;
        u64 base, size;
        u32 type;
        int result;
    } rows[] = {
        {"96 KB is no power of two", 0x1000000, 0x18000, mtrr_write_combining, -22},
        {"128 KB not aligned to its size", 0x1010000, 0x20000, mtrr_write_combining, -22},
        {"type 7", 0x1000000, 0x1000, 7, -22},
        {"type 2", 0x1000000, 0x1000, 2, -22},
        {"size 0", 0x1000000, 0, mtrr_write_back, -22},
        {"unaligned base", 0x1000800, 0x1000, mtrr_write_back, -22},
        {"beyond 36 bits", 0x1000000000ull, 0x1000, mtrr_write_back, -22},
        {"partial overlap of the firmware's hole", 0xb0000000, 0x20000000, mtrr_uncacheable, -22},
    };
    for (const row& r : rows) EXPECT_EQ(mtrr_range_add(r.base, r.size, r.type, true), r.result) << r.name;
    for (u32 i = 1; i < 8; i++) EXPECT_EQ(msr(0x201 + 2 * i), 0u);
    hw_fake().msr[msr_mtrr_cap] = 0x108;  // no write-combining
    EXPECT_EQ(mtrr_range_add(0x1000000, 0x1000, mtrr_write_combining, true), -38);
    mtrr_active_ops = nullptr;
    EXPECT_EQ(mtrr_range_add(0x1000000, 0x1000, mtrr_write_back, true), -6);
    EXPECT_EQ(mtrr_range_delete(-1, 0x1000000, 0x1000), -6);
}

TEST_F(mtrr_test, add_and_delete_count_users) {
    int r = mtrr_range_add(0xd0000000, 0x1000000, mtrr_write_combining, true);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(msr(0x202), 0xd0000001ull);
    EXPECT_EQ(msr(0x203), 0xfff000800ull);
    // The same range again: same register, counted, hardware untouched.
    hw_fake().msr_writer = record_write;
    EXPECT_EQ(mtrr_range_add(0xd0000000, 0x1000000, mtrr_write_combining, true), 1);
    EXPECT_EQ(mtrr_usage_count[1], 2u);
    EXPECT_EQ(mtrr_range_add(0xd0000000, 0x1000000, mtrr_write_combining, false), 1);
    EXPECT_EQ(mtrr_usage_count[1], 2u);
    EXPECT_TRUE(writes.empty());
    hw_fake().msr_writer = nullptr;
    // Write-back inside it: the types do not mix.
    EXPECT_EQ(mtrr_range_add(0xd0000000, 0x800000, mtrr_write_back, true), -22);
    // Deletes: two users, then the register is cleared, then a third delete fails.
    EXPECT_EQ(mtrr_range_delete(-1, 0xd0000000, 0x1000000), 1);
    EXPECT_EQ(msr(0x203), 0xfff000800ull);
    EXPECT_EQ(mtrr_range_delete(1, 0, 0), 1);
    EXPECT_EQ(msr(0x203), 0u);
    EXPECT_EQ(mtrr_range_delete(1, 0, 0), -22);
    EXPECT_EQ(mtrr_range_delete(-1, 0xd0000000, 0x1000000), -22);
    // Register numbers that name nothing.
    for (int bad : {-5, -2, 8, 1000}) EXPECT_EQ(mtrr_range_delete_pages(bad, 0, 0), -22) << bad;
}

TEST_F(mtrr_test, enclosing_ranges_replace_or_take_a_new_register) {
    ASSERT_EQ(mtrr_range_add(0x10000000, 0x1000000, mtrr_write_back, true), 1);
    ASSERT_EQ(mtrr_range_add(0x11000000, 0x1000000, mtrr_write_back, true), 2);
    // One write-back register enclosed: the new range takes it over with its count + 1.
    ASSERT_EQ(mtrr_range_add(0x12000000, 0x1000000, mtrr_write_back, true), 3);
    EXPECT_EQ(mtrr_range_add(0x12000000, 0x2000000, mtrr_write_back, true), 3);
    EXPECT_EQ(mtrr_usage_count[3], 2u);
    EXPECT_EQ(msr(0x207), 0xffe000800ull);
    // Two enclosed: no replacement, a fresh register.
    EXPECT_EQ(mtrr_range_add(0x10000000, 0x2000000, mtrr_write_back, true), 4);
    EXPECT_EQ(mtrr_usage_count[4], 1u);
    EXPECT_EQ(msr(0x203), 0xfff000800ull);
    // An uncacheable range over write-back ones is compatible.
    EXPECT_EQ(mtrr_range_add(0x10000000, 0x4000000, mtrr_uncacheable, true), 5);
    // Aligned powers of two never overlap in part; a driver without that rule shows the check.
    mtrr_active_ops = &mtrr_centaur_ops;
    ASSERT_EQ(mtrr_range_add_pages(0xd0000, 0x1000, mtrr_write_combining, true), 0);
    EXPECT_EQ(mtrr_range_add_pages(0xd0800, 0x1000, mtrr_write_combining, true), -22);
    EXPECT_EQ(mtrr_range_delete_pages(0, 0, 0), 0);
}

TEST_F(mtrr_test, type_lookup) {
    // 256 MB write-back at 256 MB, 16 MB write-through at its top, 16 MB uncacheable after it.
    set_range(1, 0x10000000 | mtrr_write_back, 0xff0000800ull);
    set_range(2, 0x1f000000 | mtrr_write_through, 0xfff000800ull);
    set_range(3, 0x20000000 | mtrr_write_combining, 0xfff000800ull);
    set_range(4, 0x21000000 | mtrr_write_back, 0xfff000800ull);
    set_range(5, 0x21000000 | mtrr_uncacheable, 0xfff000800ull);
    start();
    struct row {
        const char* name;
        u64 start, end;
        u8 type;
    } rows[] = {
        {"default", 0x100000, 0x200000, mtrr_write_back},
        {"fixed 64 KB range", 0x10000, 0x11000, mtrr_write_back},
        {"fixed 16 KB range, legacy window", 0xa0000, 0xa1000, mtrr_uncacheable},
        {"inside the hole", 0xd0000000, 0xd0001000, mtrr_uncacheable},
        {"write-back over write-through", 0x1f000000, 0x1f001000, mtrr_write_through},
        {"straddles write-back and write-through", 0x1e000000, 0x1f100000, mtrr_write_through},
        {"straddles write-through and write-combining", 0x1f000000, 0x20100000, mtrr_uncacheable},
        {"write-back and uncacheable overlap", 0x21000000, 0x21001000, mtrr_uncacheable},
        {"straddles write-back and uncacheable hole", 0xbff00000, 0xc0100000, mtrr_uncacheable},
    };
    for (const row& r : rows) EXPECT_EQ(mtrr_type_of_range(r.start, r.end), r.type) << r.name;
    mtrr_shadow_state.enabled = 0;
    EXPECT_EQ(mtrr_type_of_range(0x100000, 0x200000), mtrr_type_none);
    mtrr_shadow_state.enabled = 2;  // variable ranges only: the fixed ranges are not asked
    EXPECT_EQ(mtrr_type_of_range(0xa0000, 0xa1000), mtrr_write_back);
    mtrr_shadow_state_set = 0;
    EXPECT_EQ(mtrr_type_of_range(0x100000, 0x200000), mtrr_type_none);
}

// Firmware state with a disabled range, invalid types 2 and 3 and a mask of one hole is
// listed and looked up without a fault.
TEST_F(mtrr_test, odd_firmware_state_is_read_safely) {
    set_range(1, 0x10000000 | 2, 0xff0000000ull);  // not valid: ignored
    set_range(2, 0x30000000 | 3, 0xff0000800ull);
    set_range(3, 0x40000000 | mtrr_write_back, 0x000000800ull);  // a mask of nothing
    start();
    EXPECT_EQ(mtrr_type_of_range(0x10000000, 0x10001000), mtrr_write_back);
    // Type 3 beside the empty mask's write-back: a conflict, uncacheable.
    EXPECT_EQ(mtrr_type_of_range(0x30000000, 0x30001000), mtrr_uncacheable);
    EXPECT_NE(mtrr_type_of_range(0, u64(1) << 36), 0xfe);
    EXPECT_STREQ(mtrr_type_name(3), "?");
    EXPECT_STREQ(mtrr_type_name(200), "?");
}

TEST_F(mtrr_test, set_all_rewrites_only_what_differs_and_notes_it) {
    ASSERT_EQ(mtrr_range_add(0xd0000000, 0x1000000, mtrr_write_combining, true), 1);
    // Another CPU's registers: the range missing, a fixed range and the default type wrong.
    hw_fake().msr[0x202] = hw_fake().msr[0x203] = 0;
    hw_fake().msr[0x250] = 0;
    hw_fake().msr[msr_mtrr_def_type] = 0;
    mtrr_changes_mask = 0;
    hw_fake().msr_writer = record_write;
    mtrr_generic_set_all();
    EXPECT_EQ(msr(0x202), 0xd0000001ull);
    EXPECT_EQ(msr(0x203), 0xfff000800ull);
    EXPECT_EQ(msr(0x250), 0x0606060606060606ull);
    EXPECT_EQ(msr(msr_mtrr_def_type), def_on_wb);
    EXPECT_EQ(mtrr_changes_mask, 7u);
    for (auto& w : writes)
        if (w.msr == 0x204 || w.msr == 0x205 || w.msr == 0x258) ADD_FAILURE() << "rewrote an equal register";
}

TEST_F(mtrr_test, save_and_restore_put_ranges_back) {
    ASSERT_EQ(mtrr_range_add(0xd0000000, 0x1000000, mtrr_write_combining, true), 1);
    mtrr_save_all();
    for (u32 i = 0; i < 16; i++) hw_fake().msr[0x200 + i] = 0;
    mtrr_restore_all();
    EXPECT_EQ(msr(0x200), 0xc0000000ull);
    EXPECT_EQ(msr(0x201), 0xfc0000800ull);
    EXPECT_EQ(msr(0x202), 0xd0000001ull);
    EXPECT_EQ(msr(0x205), 0u);
}

// ---- The other vendors' encodings ----------------------------------------------------------

u8 cyrix_regs[256];
u8 cyrix_index;
void cyrix_port_write(u16 port, u32 v, int) {
    if (port == 0x22) cyrix_index = u8(v);
    else if (port == 0x23) cyrix_regs[cyrix_index] = u8(v);
}
u8 cyrix_port_read(u16 port, int) { return port == 0x23 ? cyrix_regs[cyrix_index] : 0; }

struct vendor_case {
    const mtrr_driver_ops* ops;
    u32 reg, base, size;
    u8 type;
};

TEST_F(mtrr_test, each_vendor_reads_back_what_it_wrote) {
    hw_fake().port_writer = cyrix_port_write;
    hw_fake().port_reader = cyrix_port_read;
    for (u8& v : cyrix_regs) v = 0;
    mtrr_var_count = 8;
    const vendor_case cases[] = {
        {&mtrr_amd_ops, 0, 0xd0000, 0x40, mtrr_write_combining},
        {&mtrr_amd_ops, 1, 0xe0000, 0x1000, mtrr_uncacheable},
        {&mtrr_amd_ops, 0, 0xd0000, 0x20, mtrr_uncacheable},
        {&mtrr_cyrix_ops, 0, 0xd0000, 0x10, mtrr_uncacheable},
        {&mtrr_cyrix_ops, 3, 0xd0000, 0x100, mtrr_write_combining},
        {&mtrr_cyrix_ops, 5, 0xe0000, 0x1, mtrr_write_through},
        {&mtrr_cyrix_ops, 6, 0xe0000, 0x1000, mtrr_write_back},
        {&mtrr_cyrix_ops, 7, 0x80000, 0x40, mtrr_uncacheable},
        {&mtrr_cyrix_ops, 7, 0x80000, 0x400, mtrr_write_combining},
        {&mtrr_cyrix_ops, 7, 0x80000, 0x4000, mtrr_write_through},
        {&mtrr_cyrix_ops, 7, 0x80000, 0x80000, mtrr_write_back},
        {&mtrr_centaur_ops, 2, 0xd0000, 0x1000, mtrr_write_combining},
    };
    for (const vendor_case& c : cases) {
        c.ops->set(c.reg, c.base, c.size, c.type);
        u32 base, size;
        u8 type;
        c.ops->get(c.reg, &base, &size, &type);
        EXPECT_EQ(base, c.base) << c.ops->vendor << " reg " << c.reg;
        EXPECT_EQ(size, c.size) << c.ops->vendor << " reg " << c.reg;
        EXPECT_EQ(type, c.type) << c.ops->vendor << " reg " << c.reg << " type " << int(c.type);
        c.ops->set(c.reg, 0, 0, 0);
        c.ops->get(c.reg, &base, &size, &type);
        EXPECT_EQ(size, 0u) << c.ops->vendor << " reg " << c.reg;
    }
    // The K6 pair shares one MSR: setting one keeps the other.
    mtrr_amd_ops.set(0, 0xd0000, 0x40, mtrr_write_combining);
    mtrr_amd_ops.set(1, 0xe0000, 0x20, mtrr_uncacheable);
    u32 b, s;
    u8 t;
    mtrr_amd_ops.get(0, &b, &s, &t);
    EXPECT_EQ(s, 0x40u);
    EXPECT_EQ(hw_fake().msr[msr_k6_uwccr & 4095] & 0xffffffff, 0xd001fffaull);
    // The Cyrix change steps leave CCR3 as it was.
    cyrix_regs[0xc3] = 0x05;
    mtrr_cyrix_ops.set(1, 0xd0000, 0x10, mtrr_uncacheable);
    EXPECT_EQ(cyrix_regs[0xc3], 0x05);
}

TEST_F(mtrr_test, vendor_validation_and_free_registers) {
    struct row {
        const mtrr_driver_ops* ops;
        u32 base, size, type;
        int result;
    } rows[] = {
        {&mtrr_amd_ops, 0xd0000, 0x20, mtrr_write_combining, 0},
        {&mtrr_amd_ops, 0xd0000, 0x10, mtrr_write_combining, -22},   // below 128 KB
        {&mtrr_amd_ops, 0xd0000, 0x30, mtrr_write_combining, -22},   // not a power of two
        {&mtrr_amd_ops, 0xd0010, 0x20, mtrr_write_combining, -22},   // not aligned
        {&mtrr_amd_ops, 0xd0000, 0x20, mtrr_write_back, -22},
        {&mtrr_centaur_ops, 0xd0000, 0x20, mtrr_write_combining, 0},
        {&mtrr_centaur_ops, 0xd0000, 0x20, mtrr_uncacheable, -22},
        {&mtrr_generic_ops, 0xd0000, 0x18, mtrr_write_combining, -22},  // 96 KB
        {&mtrr_generic_ops, 0xd0000, 0x10, mtrr_write_combining, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.ops->validate_add_page(r.base, r.size, r.type), r.result) << r.ops->vendor << " " << r.size;
    hw_fake().port_writer = cyrix_port_write;
    hw_fake().port_reader = cyrix_port_read;
    for (u8& v : cyrix_regs) v = 0;
    mtrr_var_count = 8;
    EXPECT_EQ(mtrr_cyrix_ops.get_free_region(0, 0x4000, -1), 7);  // large: register 7 only
    EXPECT_EQ(mtrr_cyrix_ops.get_free_region(0, 0x10, -1), 0);
    EXPECT_EQ(mtrr_cyrix_ops.get_free_region(0, 0x10, 7), 0);  // 7 not for a small size
    mtrr_cyrix_ops.set(7, 0x80000, 0x4000, mtrr_write_back);
    EXPECT_EQ(mtrr_cyrix_ops.get_free_region(0, 0x4000, -1), -28);
    for (u32 i = 0; i < 7; i++) mtrr_cyrix_ops.set(i, 0xd0000 + i * 0x10, 0x10, mtrr_uncacheable);
    EXPECT_EQ(mtrr_cyrix_ops.get_free_region(0, 0x10, -1), -28);
}

}  // namespace
}  // namespace kern
