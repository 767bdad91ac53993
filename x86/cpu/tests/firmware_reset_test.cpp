// Finding the firmware table's reset register over a fake physical memory: the root pointer in
// the high firmware area, its root table (32- or 64-bit entries) and the fixed description
// table, and what damage or an unusable register gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/host/hw_fake.h"
#include "x86/cpu/machine_reset.h"

namespace kern {
namespace {

// One megabyte for the low firmware area and 64 KB above it, where the tables from 0x100000 on are
// placed.
std::vector<u8> memory(0x110000);

// A read that would pass the end fails whole with -22; the row with an entry past memory depends
// on this.
int fake_read(void* dst, u64 phys, size_t len) {
    if (phys + len > memory.size()) return -22;
    std::memcpy(dst, memory.data() + phys, len);
    return 0;
}

void put32(u32 at, u32 v) { std::memcpy(&memory[at], &v, 4); }
void put64(u32 at, u64 v) { std::memcpy(&memory[at], &v, 8); }
// Makes the bytes of the range add up to 0 modulo 256: if the rest sum to 0xf0, the field becomes
// 0x10. It has to run after the last change to the range.
void checksum(u32 at, u32 len, u32 field) {
    memory[at + field] = 0;
    u8 s = 0;
    for (u32 i = 0; i < len; i++) s = u8(s + memory[at + i]);
    memory[at + field] = u8(-s);
}

// The root pointer lies on a 16-byte boundary between 0xe0000 and 0xfffff, where the search for it
// looks.
constexpr u32 rp_at = 0xf5a30, root_at = 0x100000, fixed_at = 0x100400, other_at = 0x100200;

void header(u32 at, const char* sig, u32 len) {
    std::memcpy(&memory[at], sig, 4);
    put32(at + 4, len);
}

// A complete set: root pointer (revision 0 or 2), root table with an unrelated table first,
// then the fixed table with an I/O reset register 0xcf9 and value 6.
void build(bool extended) {
    std::fill(memory.begin(), memory.end(), 0);
    std::memcpy(&memory[rp_at], "RSD PTR ", 8);
    memory[rp_at + 15] = extended ? 2 : 0;
    // The extended form leaves the 32-bit address 0, so the root table can be reached only through
    // the 64-bit one.
    put32(rp_at + 16, extended ? 0 : root_at);
    checksum(rp_at, 20, 8);
    if (extended) {
        put32(rp_at + 20, 36);
        put64(rp_at + 24, root_at);
        // The second sum covers all 36 bytes, including the first checksum at byte 8, so it must
        // be made after that one.
        checksum(rp_at, 36, 32);
    }
    header(other_at, "APIC", 44);
    checksum(other_at, 44, 9);
    u32 step = extended ? 8 : 4;
    // A 36-byte header and two entries: 44 bytes in all with 4-byte entries, 52 with 8-byte ones.
    header(root_at, extended ? "XSDT" : "RSDT", 36 + 2 * step);
    if (extended) {
        put64(root_at + 36, other_at);
        put64(root_at + 44, fixed_at);
    } else {
        put32(root_at + 36, other_at);
        put32(root_at + 40, fixed_at);
    }
    checksum(root_at, 36 + 2 * step, 9);
    header(fixed_at, "FACP", 244);
    // Bit 10 of the flags claims a reset register. Its description follows at 116: space, width in
    // bits, the address at 120 and the value to write at 128.
    put32(fixed_at + 112, 1u << 10);
    memory[fixed_at + 116] = 1;  // I/O
    memory[fixed_at + 117] = 8;
    put64(fixed_at + 120, 0xcf9);
    memory[fixed_at + 128] = 6;
    checksum(fixed_at, 244, 9);
}

TEST(firmware_reset_test, the_register_is_found_and_damage_or_an_unusable_register_gives_an_error) {
    // Rows that call checksum again get past the sum check, so their result comes from the changed
    // field; the checksum rows leave the sum wrong on purpose. No root pointer or no usable
    // register gives -19, a broken table or an impossible register -22.
    struct row {
        const char* what;
        bool extended;
        std::function<void()> change;
        int want;
    } rows[] = {
        {"root table", false, [] {}, 0},
        {"extended root table", true, [] {}, 0},
        {"no root pointer", false, [] { memory[rp_at] = 'X'; }, -19},
        {"root pointer checksum", false, [] { memory[rp_at + 9]++; }, -19},
        {"root table checksum", false, [] { memory[root_at + 20]++; }, -22},
        {"root table longer than it can be", false, [] { put32(root_at + 4, 0x7fffffff); }, -22},
        {"root table entry past memory", false, [] { put32(root_at + 40, 0xfffffff0); checksum(root_at, 44, 9); }, -22},
        {"fixed table checksum", false, [] { memory[fixed_at + 200]++; }, -22},
        {"no reset claimed", false, [] { put32(fixed_at + 112, 0); checksum(fixed_at, 244, 9); }, -19},
        {"old short table", false, [] { put32(fixed_at + 4, 116); checksum(fixed_at, 116, 9); }, -19},
        {"memory register", false, [] { memory[fixed_at + 116] = 0; checksum(fixed_at, 244, 9); }, -19},
        {"unknown space", false, [] { memory[fixed_at + 116] = 7; checksum(fixed_at, 244, 9); }, -22},
        {"port past 0xffff", false, [] { put64(fixed_at + 120, 0x10000); checksum(fixed_at, 244, 9); }, -22},
        {"word register", false, [] { memory[fixed_at + 117] = 16; checksum(fixed_at, 244, 9); }, -19},
    };
    for (const row& r : rows) {
        // Built anew for each row, so one row's damage does not reach the next.
        build(r.extended);
        r.change();
        firmware_reset_register got{};
        EXPECT_EQ(firmware_reset_find(fake_read, &got), r.want) << r.what;
        EXPECT_EQ(got.valid, r.want == 0) << r.what;
        if (r.want == 0) {
            EXPECT_EQ(got.space, 1);
            EXPECT_EQ(got.address, 0xcf9u);
            EXPECT_EQ(got.value, 6);
        }
    }
}

u32 config_address;
std::vector<std::pair<u16, u32>> writes;
// A write to 0xcf8 only selects a configuration register, so it is kept apart from the writes that
// carry data.
void record(u16 port, u32 value, int) {
    if (port == 0xcf8) config_address = value;
    else writes.push_back({port, value});
}

TEST(firmware_reset_test, the_reset_writes_a_port_or_a_configuration_register) {
    hw_fake_reset();
    hw_fake().port_writer = record;
    writes.clear();
    // The address holds the device from bit 32, the function from bit 16 and the offset below. The
    // selected register is the aligned 0x44, and the remaining 1 moves the byte write from port
    // 0xcfc to 0xcfd.
    firmware_reset = {2, 0x0e, u64(1) << 32 | u64(2) << 16 | 0x45, 1};  // device 1, function 2, byte 0x45
    firmware_reset_run();
    EXPECT_EQ(config_address, 0x80000000u | 1u << 11 | 2u << 8 | 0x44);
    EXPECT_EQ(writes, (std::vector<std::pair<u16, u32>>{{0xcfd, 0x0e}}));
    writes.clear();
    firmware_reset = {1, 0x06, 0xcf9, 1};
    firmware_reset_run();
    EXPECT_EQ(writes, (std::vector<std::pair<u16, u32>>{{0xcf9, 0x06}}));
    writes.clear();
    firmware_reset = {};
    firmware_reset_run();  // none found: nothing written
    EXPECT_TRUE(writes.empty());
}

}  // namespace
}  // namespace kern
