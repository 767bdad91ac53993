// The register debug command: the parser as one table (lengths, token counts, alignment,
// counts, every space's forms), and the kept command performed against scripted accesses:
// values printed at their width, 4096 of them paged out whole, addresses outside every window
// refused, MSRs on every online CPU, a refused line printing its reply.
#include <cstring>
#include <string>
#include <vector>

#include "platform_soc/register_debug.h"
#include "sched/work/tests/work_fixture.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// Log of the accesses whose order or arguments the tests compare: mappings, port writes and MSR
// writes. Numbers in it are decimal.
std::vector<std::string> accesses;
// Backs 16 KiB of fake physical memory from 0xfed00000 and is aligned to 8 so that an access of
// any width up to that is aligned in it too.
alignas(8) u8 window[0x4000];
// Stands for "some device owns this address". No fake access follows the pointer, so it need not
// point at a real record.
pci_device_record* const window_owner = reinterpret_cast<pci_device_record*>(0x4000);

// Most reads answer with a value built from their arguments, so the printed text shows that bus,
// device, register or CPU arrived in the right place. The lambdas capture nothing, which lets them
// become plain function pointers, so what they record is kept in globals.
const register_access_ops fake_access = {
    .memory_map = [](u64 address, u32 size) -> volatile void* {
        accesses.push_back("map " + std::to_string(size));
        // The whole range must lie in the buffer, not just its start. window_device claims more,
        // up to 0xfee00000, so an address such as 0xfed04000 has an owner but cannot be mapped.
        return address >= 0xfed00000 && address + size <= 0xfed00000 + sizeof window ? window + (address - 0xfed00000)
                                                                                      : nullptr;
    },
    .memory_unmap = [](volatile void*, u32) { accesses.push_back("unmap"); },
    .window_device = [](u64 address) { return address >= 0xfed00000 && address < 0xfee00000 ? window_owner : nullptr; },
    .port_read = [](u16, u32 width) { return width == 1 ? 0x5au : width == 2 ? 0x5a5au : 0x5a5a5a5au; },
    .port_write = [](u16 port, u32 width, u32 value) {
        accesses.push_back("out " + std::to_string(port) + " " + std::to_string(width) + " " + std::to_string(value));
    },
    .pci_read = [](u32 bus, u32 devfn, u32 offset, u32, u32* v) {
        *v = bus << 24 | devfn << 16 | offset;
        return 0;
    },
    .pci_write = [](u32, u32, u32, u32, u32) { return 0; },
    .message_bus_read = [](u32, u32, u32*) { return -19; },
    .message_bus_write = [](u32, u32, u32) { return -19; },
    .controller_read = [](u32 a, u32* v) {
        *v = a ^ 0xffff;
        return 0;
    },
    .controller_write = [](u32, u32) { return 0; },
    .i2c_read = [](u32, u32, u32, u8* v) {
        *v = 0x5a;
        return 0;
    },
    .i2c_write = [](u32, u32, u32, u8) { return 0; },
    .msr_read = [](int cpu, u32 reg, u64* v) {
        *v = u64(reg) << 32 | u32(cpu);
        // One register number that always fails, for the path that prints an error in place of a
        // value.
        return reg == 0xdead ? -5 : 0;
    },
    .msr_write = [](int cpu, u32, u64 value) {
        accesses.push_back("wrmsr " + std::to_string(cpu) + " " + std::to_string(value));
        return 0;
    },
    .cpus_online = [] { return 0xbu; },  // CPUs 0, 1 and 3
};

// Runs the kept command and returns its text. Each retry performs the command afresh, accesses
// included, so a write would be logged twice if its output outgrew the first 4096 bytes; the
// writes tested here print one short line or none.
std::string performed() {
    text_iterator it{};
    std::string out;
    // The text layer's own buffer growth: retry with a larger one until the output fits.
    for (u32 size = 4096;; size *= 2) {
        std::vector<char> buf(size);
        it.buffer = buf.data();
        it.size = size;
        it.count = 0;
        register_command_perform(&it);
        // A count equal to the size is taken as overflow, so the text is accepted only when it
        // leaves room to spare.
        if (it.count < size) return std::string(buf.data(), it.count);
    }
}

class register_debug_test : public work_test {
protected:
    // The kept command is not cleared here, which is why each test parses a line before it
    // performs one.
    void SetUp() override {
        work_test::SetUp();
        accesses.clear();
        register_access_install(&fake_access);
    }
    void TearDown() override {
        register_access_install(nullptr);
        work_test::TearDown();
    }
    // Passes the length apart from the text, as a file write would. The result is the length for
    // an accepted line and a negative error otherwise.
    static long parse(const std::string& s) { return register_command_parse(s.data(), u32(s.size())); }
};

TEST_F(register_debug_test, the_parser_checks_lengths_words_alignment_and_counts) {
    // Rows come mostly in pairs around a limit. Address 0xfed00002 is refused at width 4 and taken
    // at width 2, a count of 4096 passes and 4097 does not, and PCI device 32 is one past the last
    // number that five bits can hold.
    struct {
        std::string line;
        long rc;  // 0: accepted (the length)
    } rows[] = {
        {"r4 mmio 0xfed00000 " + std::string(76, '1'), -22},   // 96 characters
        {"r4 mmio 0xfed00000 " + std::string(75, ' ') + "1", 0},  // 95
        {"r4 mmio", -22},
        {"r4 pci 0 0 0 0 1 2 3", -22},  // 9 words
        {"r4 pci 0 0 0 0 1\n", 0},
        {"r4 mmio 0xfed00002", -22},  // not aligned to 4
        {"r2 mmio 0xfed00002", 0},
        {"r4 mmio 0xfed00000 4097", -22},
        {"r4 mmio 0xfed00000 4096", 0},
        {"r4 mmio 0xfed00000 0", -22},
        {"x4 mmio 0", -22},
        {"r4 memory 0", -22},
        {"rd port 0x64", 0},
        {"r8 port 0x64", -22},
        {"r4 port 0x10000", -22},
        {"w1 port 0x80 0x1ff", -22},  // wider than the width
        {"w1 port 0x80 0xff", 0},
        {"w1 port 0x80", -22},
        {"r4 pci 0 0 0", -22},
        {"r4 pci 0 32 0 0", -22},
        {"r4 pci 0 0 0 2", -22},
        {"r2 pci 0 0 0 2", 0},
        {"rd msg_bus 4 0x10", 0},
        {"r2 msg_bus 4 0x10", -22},
        {"rd msr all 0x10", 0},
        {"rd msr 0x10 3", 0},
        {"rd msr 0x10 3 4", -22},
        {"w8 msr 0x10 5", -22},  // a write names its CPU or all ... here 5 is taken as the CPU
        {"w8 msr 0x10 1 5", 0},
        {"w8 msr all 0x10 5", 0},
        {"r4 msr 0x10", -22},
        {"rd i2c 9 0x50 0x10", 0},
        {"rd i2c 10 0x50 0x10", -22},
        {"r4 i2c 1 0x50 0x10", -22},
        {"rd ctl 0x1000", 0},
        {"rd ctl 0x1002", -22},
    };
    for (auto& r : rows) {
        long rc = parse(r.line);
        // The row's 0 is turned into the line's length here: an accepted line is consumed whole,
        // its newline included.
        EXPECT_EQ(rc, r.rc ? r.rc : long(r.line.size())) << r.line;
        // A refused line must also invalidate the command kept from the row before, or performing
        // would repeat that older command.
        EXPECT_EQ(register_command_kept().valid, r.rc == 0) << r.line;
        if (r.rc) {
            EXPECT_NE(register_reply_text()[0], 0) << r.line;
        }
    }
}

TEST_F(register_debug_test, commands_perform_their_accesses) {
    memset(window, 0, sizeof window);
    // Bytes in little-endian order: read at width 4 they print as 12345678, at width 1 as 78 56.
    window[4] = 0x78, window[5] = 0x56, window[6] = 0x34, window[7] = 0x12;
    // The expected values follow from the fakes. Device 3, function 1 packs to 3 << 3 | 1 = 0x19,
    // so PCI offset 8 reads 00190008 and the next 32-bit value, at offset 12, 0019000c. Controller
    // address 0x1000 reads 0x1000 ^ 0xffff = 0xefff. The online mask 0xb lacks bit 2, so CPU 2 is
    // refused by name and passed over by "all".
    struct {
        const char* line;
        const char* out;
    } rows[] = {
        {"r4 mmio 0xfed00004", "mmio 0xfed00004: 12345678\n"},
        {"r1 mmio 0xfed00004 2", "mmio 0xfed00004: 78 56\n"},
        {"r4 mmio 0x100000", "mmio 0x100000: in no device's window\n"},
        {"rd port 0x64", "port 0x64: 5a\n"},
        {"r2 port 0x64 2", "port 0x64: 5a5a 5a5a\n"},
        {"r4 pci 0 3 1 8 2", "pci 00:03.1 0x8: 00190008 0019000c\n"},
        {"rd msg_bus 4 0x10", "msg_bus 0x10: error -19\n"},
        {"rd ctl 0x1000", "ctl 0x1000: 0000efff\n"},
        {"rd i2c 2 0x50 0x10", "i2c 2 0x50 0x10: 5a\n"},
        {"rd msr all 0x10",
         "msr 0x10 on CPU 0: 0000001000000000\nmsr 0x10 on CPU 1: 0000001000000001\n"
         "msr 0x10 on CPU 3: 0000001000000003\n"},
        {"rd msr 0x10 2", "msr: CPU 2 is not online\n"},
        {"rd msr 0xdead 1", "msr 0xdead on CPU 1: error -5\n"},
    };
    for (auto& r : rows) {
        ASSERT_GT(parse(r.line), 0) << r.line;
        EXPECT_EQ(performed(), r.out) << r.line;
    }
}

TEST_F(register_debug_test, writes_reach_the_space_and_a_refused_line_prints_why) {
    ASSERT_GT(parse("w4 mmio 0xfed00010 0xcafe"), 0);
    EXPECT_EQ(performed(), "mmio 0xfed00010:\n");
    u32 v;
    // Checks the backing bytes themselves, since a write prints its address and no value.
    memcpy(&v, window + 0x10, 4);
    EXPECT_EQ(v, 0xcafeu);
    ASSERT_GT(parse("w1 port 0x80 7"), 0);
    performed();
    ASSERT_GT(parse("w8 msr all 0x10 9"), 0);
    performed();
    // Each write was performed once: one mapping given back at once, port 0x80 in decimal, and the
    // MSR on CPUs 0, 1 and 3.
    EXPECT_EQ(accesses, (std::vector<std::string>{"map 4", "unmap", "out 128 1 7", "wrmsr 0 9", "wrmsr 1 9", "wrmsr 3 9"}));
    EXPECT_EQ(parse("r4 mmio 0xfed00002"), -22);
    // The reply is not used up by printing it, as performing again on the next line yields the
    // same text.
    EXPECT_EQ(performed(), register_reply_text());
    EXPECT_NE(performed().find("not aligned"), std::string::npos);
}

TEST_F(register_debug_test, four_thousand_values_are_printed_whole) {
    ASSERT_GT(parse("r1 mmio 0xfed00000 4096"), 0);
    std::string out = performed();
    // The prefix is 16 characters, each byte prints as a space and two digits, and a newline ends
    // the line: 16 + 12288 + 1 = 12305. The buffer therefore grows twice, to 16384, before the
    // output fits.
    EXPECT_EQ(out.size(), strlen("mmio 0xfed00000:") + 4096 * 3 + 1);
}

}  // namespace
}  // namespace kern
