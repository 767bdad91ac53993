// The setup-data list built by the test in the linear window: walks of good and broken lists
// (cycles, headers and payloads outside RAM, a wrapping length, too many blocks), and reads of
// a block's payload at every kind of position and count, into a good and a faulting buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/linear_map.h"
#include "core/tests/identity_fixture.h"
#include "vfs/files/open_file.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/firmware_queries.h"
#include "x86/cpu/setup_data.h"

namespace kern {
namespace {

// RAM for the blocks: frames past the fake node, inside the window the test maps.
constexpr u64 ram_start = 0x3000000, ram_size = 0x800000;

class setup_data_test : public identity_test {
protected:
    firmware_memory_map_record saved_map{};

    void SetUp() override {
        identity_test::SetUp();
        saved_map = firmware_memory_map;
        firmware_memory_map = {};
        firmware_memory_map.count = 2;
        firmware_memory_map.entries[0] = {ram_start, ram_size, firmware_map_usable};
        firmware_memory_map.entries[1] = {ram_start + ram_size, 0x100000, 2};  // reserved, not RAM
        linear_window_clear(uptr(ram_start), u32(ram_size));
    }
    void TearDown() override {
        firmware_memory_map = saved_map;
        identity_test::TearDown();
    }

    // A block at pa: its header, then `length` payload bytes (byte i is i * 3 + type) when they
    // fit in the window.
    static void block(u64 pa, u64 next, u32 type, u32 length) {
        setup_data_header h{next, type, length};
        std::memcpy(phys_to_virt(uptr(pa)), &h, sizeof h);
        auto* p = static_cast<u8*>(phys_to_virt(uptr(pa + 16)));
        for (u32 i = 0; i < length && pa + 16 + i < ram_start + ram_size; i++) p[i] = u8(i * 3 + type);
    }
    static std::vector<u64> walk(u64 first, u32 max = setup_data_nodes_max) {
        setup_data_node out[setup_data_nodes_max] = {};
        u32 n = setup_data_list_walk(first, out, max);
        std::vector<u64> at;
        for (u32 i = 0; i < n; i++) at.push_back(out[i].address);
        return at;
    }
};

TEST_F(setup_data_test, walks_end_on_broken_lists_and_skip_blocks_that_leave_ram) {
    const u64 a = ram_start + 0x1000, b = ram_start + 0x2ff8, c = ram_start + 0x5000;
    const u64 end = ram_start + ram_size;
    struct step {
        u64 at, next;
        u32 length;
    };
    struct list_case {
        const char* what;
        std::vector<step> blocks;
        std::vector<u64> recorded;
    };
    const list_case cases[] = {
        {"three blocks, the second across a page", {{a, b, 10}, {b, c, 300}, {c, 0, 0}}, {a, b, c}},
        {"back to the first", {{a, b, 4}, {b, a, 4}}, {a, b}},
        {"back to itself", {{a, a, 4}}, {a}},
        {"a cycle through a skipped block", {{a, b, 4}, {b, a, 0xfffffff0}}, {a}},
        {"next outside RAM", {{a, end + 0x1000, 4}}, {a}},
        {"next in a reserved range", {{a, end, 4}}, {a}},
        {"a header across the end of RAM", {{a, end - 8, 4}}, {a}},
        {"a payload past RAM is skipped, the list goes on", {{a, end - 32, 4}, {end - 32, c, 17}, {c, 0, 1}}, {a, c}},
        {"a payload that fits up to the last byte", {{end - 32, 0, 16}}, {end - 32}},
        {"a length that wraps the address", {{a, 0, 0xffffffff}}, {}},
        {"a header whose end wraps", {{a, ~0ull - 7, 4}}, {a}},
    };
    for (const list_case& k : cases) {
        SCOPED_TRACE(k.what);
        linear_window_clear(uptr(ram_start), u32(ram_size));
        for (const step& s : k.blocks) block(s.at, s.next, 7, s.length);
        EXPECT_EQ(walk(k.blocks[0].at), k.recorded);
    }
    EXPECT_TRUE(walk(0).empty());
    // A block wholly outside RAM is not read at all.
    EXPECT_TRUE(walk(end + 0x100000).empty());

    // Types and lengths are recorded; a list longer than the table stops at its size.
    for (u32 i = 0; i < 10; i++) block(a + i * 64, i < 9 ? a + (i + 1) * 64 : 0, 100 + i, i);
    setup_data_node out[4];
    ASSERT_EQ(setup_data_list_walk(a, out, 4), 4u);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(out[i].address, a + i * 64);
        EXPECT_EQ(out[i].type, 100 + i);
        EXPECT_EQ(out[i].length, i);
    }
    // A long cycle is caught however many blocks it holds before it comes back.
    block(a + 9 * 64, a + 3 * 64, 109, 9);
    EXPECT_EQ(walk(a).size(), 10u);
}

TEST_F(setup_data_test, reads_take_the_rest_of_the_payload_from_any_position) {
    const u64 at = ram_start + 0x1f00;  // the payload crosses a page boundary
    block(at, 0, 9, 300);
    setup_data_node node{at, 9, 300};
    open_file f{};
    f.private_data = &node;
    auto* out = reinterpret_cast<char*>(user_good);
    struct read_case {
        s64 position;
        u32 count;
        long result;
    };
    const read_case cases[] = {
        {0, 300, 300}, {0, 1000, 300}, {10, 5, 5}, {299, 1, 1}, {299, 100, 1}, {200, 0, 0},
        {300, 1, 0},   {300, 0, 0},    {301, 10, 0}, {s64(1) << 40, 10, 0}, {-1, 10, -einval},
    };
    for (const read_case& k : cases) {
        SCOPED_TRACE(k.position);
        std::memset(out, 0xee, 400);
        s64 pos = k.position;
        EXPECT_EQ(setup_data_node_read(&f, out, k.count, &pos), k.result);
        EXPECT_EQ(pos, k.position + (k.result > 0 ? k.result : 0));
        for (long i = 0; i < k.result; i++) ASSERT_EQ(u8(out[i]), u8((k.position + i) * 3 + 9)) << i;
        EXPECT_EQ(u8(out[k.result > 0 ? k.result : 0]), 0xee);  // nothing past the count
    }
    // A buffer past the thread's limit: -14, the position unchanged.
    s64 pos = 4;
    EXPECT_EQ(setup_data_node_read(&f, reinterpret_cast<char*>(user_bad), 10, &pos), -efault);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(setup_data_node_read(&f, reinterpret_cast<char*>(user_bad) - 5, 10, &pos), -efault);
    EXPECT_EQ(pos, 4);
    // A payload above the direct map that cannot be mapped (past the physical width): -6.
    setup_data_node high{u64(1) << 50, 9, 300};
    f.private_data = &high;
    EXPECT_EQ(setup_data_node_read(&f, out, 10, &pos), -enxio);
    EXPECT_EQ(pos, 4);
}

}  // namespace
}  // namespace kern
