// Finding the firmware control block (the waking vector's home) over a fake physical memory:
// root pointer, root table, fixed table with the 32-bit or the 64-bit address, and the block
// itself; damage anywhere gives an error and leaves the memory state uninstalled.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sched/host/host_cpus.h"
#include "services/suspend.h"
#include "x86/cpu/sleep_platform.h"

namespace kern {
namespace {

std::vector<u8> memory(0x110000);

int fake_read(void* dst, u64 phys, size_t len) {
    if (phys + len > memory.size() || phys + len < phys) return -22;
    std::memcpy(dst, memory.data() + phys, len);
    return 0;
}

void put32(u32 at, u32 v) { std::memcpy(&memory[at], &v, 4); }
void put64(u32 at, u64 v) { std::memcpy(&memory[at], &v, 8); }
void checksum(u32 at, u32 len, u32 field) {
    memory[at + field] = 0;
    u8 s = 0;
    for (u32 i = 0; i < len; i++) s = u8(s + memory[at + i]);
    memory[at + field] = u8(-s);
}

constexpr u32 rp_at = 0xf5a30, root_at = 0x100000, fixed_at = 0x100400, facs_at = 0x100800, xfacs_at = 0x100900;

// Root pointer and root table to a fixed table of `fixed_len` bytes naming the block at
// facs_at (32-bit) and, in a long table, the one at xfacs_at (64-bit); both blocks valid.
void build(u32 fixed_len) {
    std::fill(memory.begin(), memory.end(), 0);
    std::memcpy(&memory[rp_at], "RSD PTR ", 8);
    put32(rp_at + 16, root_at);
    checksum(rp_at, 20, 8);
    std::memcpy(&memory[root_at], "RSDT", 4);
    put32(root_at + 4, 40);
    put32(root_at + 36, fixed_at);
    checksum(root_at, 40, 9);
    std::memcpy(&memory[fixed_at], "FACP", 4);
    put32(fixed_at + 4, fixed_len);
    put32(fixed_at + 36, facs_at);
    if (fixed_len >= 140) put64(fixed_at + 132, xfacs_at);
    checksum(fixed_at, fixed_len, 9);
    for (u32 at : {facs_at, xfacs_at}) {
        std::memcpy(&memory[at], "FACS", 4);
        put32(at + 4, 64);
    }
}
void refix(u32 len) { checksum(fixed_at, len, 9); }

TEST(firmware_sleep_test, the_control_block_is_found_and_damage_gives_an_error) {
    struct row {
        const char* what;
        u32 fixed_len;
        std::function<void()> change;
        int want;
        u64 at;
    } rows[] = {
        {"old table, 32-bit address", 116, [] {}, 0, facs_at},
        {"64-bit address wins", 244, [] {}, 0, xfacs_at},
        {"64-bit address unset", 244, [] { put64(fixed_at + 132, 0); refix(244); }, 0, facs_at},
        {"no address", 116, [] { put32(fixed_at + 36, 0); refix(116); }, -19, 0},
        {"table ends before the address", 36, [] {}, -19, 0},
        {"no root pointer", 116, [] { memory[rp_at] = 'X'; }, -19, 0},
        {"fixed table checksum", 116, [] { memory[fixed_at + 50]++; }, -22, 0},
        {"block signature", 116, [] { memory[facs_at] = 'X'; }, -22, 0},
        {"block shorter than 64", 116, [] { put32(facs_at + 4, 32); }, -22, 0},
        {"block longer than it can be", 116, [] { put32(facs_at + 4, 0x7fffffff); }, -22, 0},
        {"block off its alignment", 116, [] { put32(fixed_at + 36, facs_at + 8); refix(116); }, -22, 0},
        {"block past memory", 116, [] { put32(fixed_at + 36, 0xffffffc0); refix(116); }, -22, 0},
        {"block above 4 GB", 244, [] { put64(fixed_at + 132, u64(1) << 32); refix(244); }, -22, 0},
    };
    for (const row& r : rows) {
        build(r.fixed_len);
        r.change();
        u64 got = 0;
        EXPECT_EQ(firmware_waking_vector_find(fake_read, &got), r.want) << r.what;
        EXPECT_EQ(got, r.at) << r.what;
    }
}

TEST(firmware_sleep_test, damaged_tables_leave_the_memory_state_invalid) {
    const u16 saved_port = power_off_control_port;
    power_off_control_port = 0x604;   // as the power-off probe finds QEMU's chipset
    sleep_platform_ops_ptr = nullptr;
    build(116);
    memory[facs_at] = 'X';
    int r = 0;
    host_cpus_run_each(1, [&](int) { r = pc_sleep_platform_setup(fake_read); });
    EXPECT_EQ(r, -22);
    EXPECT_EQ(sleep_platform_ops_ptr, nullptr);
    EXPECT_EQ(sleep_state_valid(sleep_state_mem), 0);
    build(116);
    host_cpus_run_each(1, [&](int) { r = pc_sleep_platform_setup(fake_read); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sleep_facs_phys, facs_at);
    EXPECT_EQ(sleep_state_valid(sleep_state_mem), 1);
    EXPECT_EQ(sleep_state_valid(sleep_state_standby), 0);
    sleep_platform_ops_ptr = nullptr;
    sleep_facs_phys = 0;
    power_off_control_port = saved_port;
}

}  // namespace
}  // namespace kern
