// The range control file over the fake's registers: its listing, text lines, the ten requests
// and what closing deletes, run by root and by a task without the administration capability.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/tests/identity_fixture.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/mtrr.h"

namespace kern {
namespace {

struct entry_record {
    u32 base, size, type;
};
struct query_record {
    u32 reg, base, size, type;
};
constexpr u32 cmd_add = 0x400c4d00, cmd_set = 0x400c4d01, cmd_del = 0x400c4d02, cmd_get = 0xc0104d03,
              cmd_kill = 0x400c4d04, cmd_add_page = 0x400c4d05, cmd_set_page = 0x400c4d06,
              cmd_del_page = 0x400c4d07, cmd_get_page = 0xc0104d08, cmd_kill_page = 0x400c4d09;

class mtrr_file_test : public identity_test {
protected:
    open_file file{};
    cpu_descriptor saved_cpu;

    void SetUp() override {
        identity_test::SetUp();
        hw_fake_reset();
        saved_cpu = boot_cpu_info;
        boot_cpu_info.features[0] |= (1u << 12) | (1u << 16);
        boot_cpu_info.physical_address_bits = 36;
        per_cpu(percpu_cpu_info, 0) = boot_cpu_info;
        hw_fake().msr[msr_mtrr_cap] = 0x508;
        hw_fake().msr[msr_mtrr_def_type] = 0xc06;
        // The firmware's hole at 3 GB, and a range above 4 GB.
        hw_fake().msr[0x200] = 0xc0000000;
        hw_fake().msr[0x201] = 0xfc0000800ull;
        hw_fake().msr[0x202] = 0x100000000ull | mtrr_write_back;
        hw_fake().msr[0x203] = 0xff0000800ull;
        mtrr_shadow_state = {};
        for (u32& c : mtrr_usage_count) c = 0;
        mtrr_boot_init();
        ASSERT_EQ(mtrr_file_open(nullptr, &file), 0);
    }
    void TearDown() override {
        if (file.private_data) mtrr_file_release(nullptr, &file);
        boot_cpu_info = saved_cpu;
        per_cpu(percpu_cpu_info, 0) = saved_cpu;
        mtrr_active_ops = nullptr;
        mtrr_shadow_state_set = 0;
        hw_fake_reset();
        identity_test::TearDown();
    }
    std::string listing() {
        open_file f{};
        EXPECT_EQ(mtrr_file_open(nullptr, &f), 0);
        s64 position = 0;
        long n = text_read(&f, reinterpret_cast<char*>(user_good), 4096, &position);
        mtrr_file_release(nullptr, &f);
        return n < 0 ? "error " + std::to_string(n) : std::string(reinterpret_cast<char*>(user_good), size_t(n));
    }
    // A write's result: 0 for the whole length taken, else the error.
    long write(const std::string& text) {
        memcpy(user_good, text.data(), text.size());
        long r = mtrr_file_write(&file, reinterpret_cast<char*>(user_good), u32(text.size()), nullptr);
        return r == long(text.size()) ? 0 : r == 0 ? -1000 : r;
    }
    long request(u32 command, u32 a, u32 b, u32 c, u32 d = 0) {
        if (command == cmd_get || command == cmd_get_page) {
            query_record q = {a, b, c, d};
            memcpy(user_good, &q, sizeof q);
        } else {
            entry_record e = {a, b, c};
            memcpy(user_good, &e, sizeof e);
        }
        return mtrr_file_ioctl(&file, command, uptr(user_good));
    }
    query_record query(u32 command, u32 reg) {
        EXPECT_EQ(request(command, reg, 0, 0), 0);
        query_record q;
        memcpy(&q, user_good, sizeof q);
        return q;
    }
    void drop_capabilities() { run_as(make_task(nullptr, 1000, 1000)); }
};

TEST_F(mtrr_file_test, listing_shows_each_used_register) {
    EXPECT_EQ(listing(),
              "reg00: base=0x0c0000000 ( 3072MB), size= 1024M, count=1: uncachable\n"
              "reg01: base=0x100000000 ( 4096MB), size=  256M, count=1: write-back\n");
    ASSERT_EQ(write("base=0xd0000000 size=0x10000 type=write-combining\n"), 0);
    EXPECT_NE(listing().find("reg02: base=0x0d0000000 ( 3328MB), size=   64K, count=1: write-combining\n"),
              std::string::npos);
    // A register cleared behind the file's back loses its count when listed.
    hw_fake().msr[0x205] = 0;
    listing();
    EXPECT_EQ(mtrr_usage_count[2], 0u);
}

TEST_F(mtrr_file_test, text_lines) {
    struct row {
        const char* line;
        long result;
    } rows[] = {
        {"base=0xd0000000 size=0x1000000 type=write-combining\n", 0},
        {"base=0xd0000000   size=0x1000000   type=  write-combining\n", 0},  // counted again
        {"disable=2\n", 0},
        {"disable=0x2\n", 0},
        {"disable=2\n", -22},   // count already 0
        {"disable=-3\n", -22},  // names no register
        {"disable=-1\n", -22},
        {"disable=junk\n", -22},
        {"base=0xd0000800 size=0x1000 type=write-combining\n", -22},
        {"base=0xd0000000 size=0x1000 type=writeback\n", -22},
        {"base=0xd0000000 size=0x1000\n", -22},
        {"base= size=0x1000 type=write-back\n", -22},
        {"size=0x1000 base=0xd0000000 type=write-back\n", -22},
        {"base=0x1000000000000 size=0x1000 type=write-back\n", -22},  // past the width
        {"base=0x100000000000000 size=0x1000 type=write-back\n", -22},  // past 32-bit pages
        {"base=0xffffffffffffffffff size=0x1000 type=write-back\n", -22},
        {"junk\n", -22},
        {"", -22},
        // The last byte is never read: without a newline the type loses its last letter.
        {"base=0xe0000000 size=0x1000 type=write-back", -22},
        {"base=0xe0000000 size=0x1000 type=write-backx", 0},
    };
    for (const row& r : rows) EXPECT_EQ(write(r.line), r.result) << r.line;
    EXPECT_EQ(mtrr_usage_count[2], 1u);  // the freed register taken again
    // Only 79 bytes are read: the rest of a long line is cut off.
    std::string long_line = "base=0xf0000000 size=0x1000 type=write-back" + std::string(60, ' ') + "\n";
    EXPECT_EQ(write(long_line), -22);
    drop_capabilities();
    EXPECT_EQ(write("disable=3\n"), -1);
}

TEST_F(mtrr_file_test, requests) {
    // Byte form adds, counted by the file and not, and the page form.
    EXPECT_EQ(request(cmd_add, 0xd0000000, 0x1000000, mtrr_write_combining), 2);
    EXPECT_EQ(request(cmd_set, 0xe0000000, 0x100000, mtrr_write_combining), 3);
    EXPECT_EQ(request(cmd_add_page, 0xe8000, 0x100, mtrr_write_combining), 4);
    EXPECT_EQ(request(cmd_set_page, 0xe9000, 0x100, mtrr_write_combining), 5);
    EXPECT_EQ(request(cmd_add, 0xd0000800, 0x1000, mtrr_write_combining), -22);
    EXPECT_EQ(request(cmd_add, 0xd0000000, 0x18000, mtrr_write_combining), -22);
    // Queries: bytes, pages, the range above 4 GB zero in bytes only, bad register.
    query_record q = query(cmd_get, 2);
    EXPECT_EQ(q.base, 0xd0000000u);
    EXPECT_EQ(q.size, 0x1000000u);
    EXPECT_EQ(q.type, mtrr_write_combining);
    q = query(cmd_get, 1);
    EXPECT_EQ(q.base | q.size | q.type, 0u);
    q = query(cmd_get_page, 1);
    EXPECT_EQ(q.base, 0x100000u);
    EXPECT_EQ(q.size, 0x10000u);
    EXPECT_EQ(q.type, mtrr_write_back);
    EXPECT_EQ(request(cmd_get, 8, 0, 0), -22);
    EXPECT_EQ(request(cmd_get_page, 0xffffffff, 0, 0), -22);
    // Counted deletes need the file's own count; uncounted ones do not.
    EXPECT_EQ(request(cmd_del, 0xe0000000, 0x100000, 0), -22);
    EXPECT_EQ(mtrr_usage_count[3], 1u);  // refused before anything was deleted
    EXPECT_EQ(request(cmd_kill, 0xe0000000, 0x100000, 0), 3);
    EXPECT_EQ(request(cmd_del, 0xd0000000, 0x1000000, 0), 2);
    EXPECT_EQ(request(cmd_del, 0xd0000000, 0x1000000, 0), -22);
    EXPECT_EQ(request(cmd_del, 0xd0000800, 0x1000000, 0), -22);
    EXPECT_EQ(request(cmd_del_page, 0xe8000, 0x100, 0), 4);
    EXPECT_EQ(request(cmd_kill_page, 0xe9000, 0x100, 0), 5);
    EXPECT_EQ(request(cmd_kill_page, 0xe9000, 0x100, 0), -22);
    EXPECT_EQ(mtrr_file_ioctl(&file, 0x4d0a, uptr(user_good)), -25);
    EXPECT_EQ(mtrr_file_ioctl(&file, cmd_add, uptr(user_bad)), -14);
    EXPECT_EQ(mtrr_file_ioctl(&file, cmd_get, uptr(user_bad)), -14);
    // Without the capability: only the queries.
    drop_capabilities();
    for (u32 c : {cmd_add, cmd_set, cmd_del, cmd_kill, cmd_add_page, cmd_set_page, cmd_del_page, cmd_kill_page})
        EXPECT_EQ(request(c, 0xd0000000, 0x1000000, mtrr_write_combining), -1) << std::hex << c;
    EXPECT_EQ(query(cmd_get, 0).base, 0xc0000000u);
}

TEST_F(mtrr_file_test, closing_deletes_what_the_file_counted) {
    ASSERT_EQ(request(cmd_add, 0xd0000000, 0x1000000, mtrr_write_combining), 2);
    ASSERT_EQ(request(cmd_add, 0xd0000000, 0x1000000, mtrr_write_combining), 2);
    ASSERT_EQ(request(cmd_set, 0xd0000000, 0x1000000, mtrr_write_combining), 2);  // not counted
    ASSERT_EQ(write("base=0xd0000000 size=0x1000000 type=write-combining\n"), 0);  // nor this
    EXPECT_EQ(mtrr_usage_count[2], 3u);
    mtrr_file_release(nullptr, &file);
    file.private_data = nullptr;
    EXPECT_EQ(mtrr_usage_count[2], 1u);
    EXPECT_EQ(hw_fake().msr[0x205], 0xfff000800ull);
    ASSERT_EQ(mtrr_file_open(nullptr, &file), 0);
    ASSERT_EQ(request(cmd_add_page, 0xe0000, 0x100, mtrr_write_combining), 3);
    mtrr_file_release(nullptr, &file);
    file.private_data = nullptr;
    EXPECT_EQ(hw_fake().msr[0x207], 0u);
    EXPECT_EQ(mtrr_usage_count[3], 0u);
    mtrr_active_ops = nullptr;
    EXPECT_EQ(mtrr_file_open(nullptr, &file), -5);
}

}  // namespace
}  // namespace kern
