/*
 * Runs the ELF checks first on hand-built headers and tables, then on two real user programs.
 * good_header and segment supply valid records, and the cases bend them to land on either side of
 * a limit, so an expected error points to one rule. The last test feeds whole files through the
 * same functions and compares the load segments with what readelf prints, so it needs readelf and
 * the built programs in KERN_USER_BIN_DIR. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vfs/exec/elf_format.h"
#include "vfs/tests/tool_output.h"

namespace kern {
namespace {

// A minimal 32-bit little-endian header that passes the checks. The program header table is said
// to start at byte 52, right behind the header, with three entries of 32 bytes; no table is
// attached, since the header checks get only this record.
elf32_header good_header() {
    elf32_header h{};
    const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(h.ident, ident, sizeof ident);
    h.type = elf_type_executable;
    h.machine = elf_machine_386;
    h.version = 1;
    h.entry = 0x8049000;
    h.program_header_offset = 52;
    h.header_size = 52;
    h.program_header_size = 32;
    h.program_header_count = 3;
    return h;
}

// The count limit follows from the table's size: 2048 entries of 32 bytes make 65536 bytes and are
// accepted, while one entry more is refused.
TEST(elf_header, program_header_checks) {
    struct {
        const char* what;
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer.
        void (*change)(elf32_header*);
        bool mappable;
        int result;
    } cases[] = {
        {"good executable", [](elf32_header*) {}, true, 0},
        {"shared object", [](elf32_header* h) { h->type = elf_type_shared; }, true, 0},
        {"machine 6", [](elf32_header* h) { h->machine = elf_machine_486; }, true, 0},
        {"bad magic", [](elf32_header* h) { h->ident[3] = 'G'; }, true, -enoexec},
        {"relocatable", [](elf32_header* h) { h->type = 1; }, true, -enoexec},
        {"core file", [](elf32_header* h) { h->type = 4; }, true, -enoexec},
        {"64-bit machine", [](elf32_header* h) { h->machine = 62; }, true, -enoexec},
        {"file cannot be mapped", [](elf32_header*) {}, false, -enoexec},
        {"entry size 56", [](elf32_header* h) { h->program_header_size = 56; }, true, -enoexec},
        {"no headers", [](elf32_header* h) { h->program_header_count = 0; }, true, -enoexec},
        {"2048 headers", [](elf32_header* h) { h->program_header_count = 2048; }, true, 0},
        {"2049 headers", [](elf32_header* h) { h->program_header_count = 2049; }, true, -enoexec},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so one case's change cannot cause the next one's result.
        elf32_header h = good_header();
        c.change(&h);
        EXPECT_EQ(elf_header_check(&h, c.mappable), c.result);
    }
}

// Two checks with different errors: the ident check answers -elibbad, the header check a plain -1.
// The table must fit in 4096 bytes, and 128 entries of 32 bytes fill that exactly.
TEST(elf_header, interpreter_checks) {
    elf32_header h = good_header();
    h.type = elf_type_shared;
    EXPECT_EQ(elf_interpreter_ident_check(&h), 0);
    EXPECT_EQ(elf_interpreter_header_check(&h, true), 0);
    h.program_header_count = 128;
    EXPECT_EQ(elf_interpreter_header_check(&h, true), 0);
    // More than fit in 4096 bytes: refused for an interpreter though a program may have them.
    h.program_header_count = 129;
    EXPECT_EQ(elf_interpreter_header_check(&h, true), -1);
    EXPECT_EQ(elf_header_check(&h, true), 0);
    h = good_header();
    EXPECT_EQ(elf_interpreter_header_check(&h, false), -1);
    h.machine = 62;
    EXPECT_EQ(elf_interpreter_ident_check(&h), -elibbad);
    h = good_header();
    h.ident[0] = 0;
    EXPECT_EQ(elf_interpreter_ident_check(&h), -elibbad);
}

// The size includes the terminating zero, so 2 is the shortest path accepted (one character and
// the zero) and 4096 the longest.
TEST(elf_header, interpreter_path_sizes_and_terminator) {
    // One byte more than the longest accepted path, so that the 4097 case still describes memory
    // that exists.
    std::vector<char> path(4097, 'a');
    struct {
        u32 size;
        bool terminated;
        int result;
    } cases[] = {
        {0, true, -enoexec}, {1, true, -enoexec}, {2, true, 0},     {4096, true, 0},
        {4097, true, -enoexec}, {2, false, -enoexec}, {4096, false, -enoexec},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Without the refill, the zero written at index 1 for size 2 would sit inside the
        // 4096-byte path of the next case.
        std::fill(path.begin(), path.end(), 'a');
        // Size 0 has no last byte; the unsigned subtraction would wrap to an index far outside the
        // buffer.
        if (c.size) path[c.size - 1] = c.terminated ? 0 : 'a';
        EXPECT_EQ(elf_interpreter_path_check(path.data(), c.size), c.result);
    }
}

// File offset 0, equal virtual and physical addresses and 4096 alignment are fixed here; the tests
// vary only the other fields.
elf32_program_header segment(u32 type, u32 vaddr, u32 file_size, u32 memory_size, u32 flags = 0) {
    return {type, 0, vaddr, vaddr, file_size, memory_size, flags, 4096};
}

// Both kinds of header appear twice with different contents. The scan must report index 1, not 3,
// and take the stack request from the read-write header, not from the executable one after it.
TEST(elf_table, first_interpreter_and_first_stack_header_decide) {
    elf32_program_header t[] = {
        segment(6, 0, 0, 0),
        segment(elf_segment_interpreter, 0, 10, 10),
        segment(elf_segment_load, 0x8048000, 0x100, 0x100, 5),
        segment(elf_segment_interpreter, 0, 20, 20),
        segment(elf_segment_stack, 0, 0, 0, elf_flag_read | elf_flag_write),
        segment(elf_segment_stack, 0, 0, 0, elf_flag_execute),
        segment(elf_segment_load, 0x8049000, 0x100, 0x200, 6),
    };
    elf_table_scan s = elf_program_headers_scan(t, 7);
    EXPECT_EQ(s.interpreter_index, 1);
    EXPECT_EQ(s.stack_request, elf_stack_disable);
    EXPECT_EQ(s.load_count, 2u);
    // Starting at the second stack header makes it the first one seen, so the request turns to
    // enable. The last entry alone has no stack header and gives the default.
    s = elf_program_headers_scan(t + 5, 2);
    EXPECT_EQ(s.interpreter_index, -1);
    EXPECT_EQ(s.stack_request, elf_stack_enable);
    s = elf_program_headers_scan(t + 6, 1);
    EXPECT_EQ(s.stack_request, elf_stack_default);
    // ELF flags and memory protections number read and execute the opposite way round: read is 4
    // in the file and 1 in the result, execute 1 and 4. Read with write therefore goes from 6 to
    // 3, while read with execute is 5 on both sides.
    EXPECT_EQ(elf_segment_protection(elf_flag_read | elf_flag_execute), 5u);
    EXPECT_EQ(elf_segment_protection(elf_flag_read | elf_flag_write), 3u);
    EXPECT_EQ(elf_segment_protection(0), 0u);
}

// The user limit is 0xc0000000, and a segment may end there but not start there. Sums that wrap
// are the subtle cases: 0x80001000 plus a bias of 0x80000000 is 0x1000 in 32 bits, which looks
// like a valid address unless the carry is noticed.
TEST(elf_table, segment_bounds_that_wrap_or_pass_the_user_limit_are_refused) {
    struct {
        u32 vaddr, file_size, memory_size, bias;
        int result;
    } cases[] = {
        {0x08048000, 0x1000, 0x2000, 0, 0},
        {0xbffff000, 0x1000, 0x1000, 0, 0},             // ends exactly at the limit
        {0xbffff000, 0x1000, 0x1001, 0, -einval},       // one byte past
        {0xc0000000, 0, 0, 0, -einval},                 // at the limit
        {0x1000, 0x2000, 0x1000, 0, -einval},           // file part beyond the memory part
        {0, 0, 0xc0000001, 0, -einval},                 // larger than user space
        {0xfffff000, 0, 0x2000, 0, -einval},            // wraps
        {0x1000, 0, 0x1000, 0xbffff000, -einval},       // the bias takes it past
        {0x80001000, 0x100, 0x100, 0x80000000, -einval},  // bias + address wraps past 4 GB
        {0x1000, 0x100, 0x100, 0x7fff0000, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.vaddr << " " << c.memory_size << " +" << c.bias);
        elf32_program_header ph = segment(elf_segment_load, c.vaddr, c.file_size, c.memory_size);
        EXPECT_EQ(elf_segment_bounds_check(&ph, c.bias), c.result);
    }
}

TEST(elf_table, load_span_of_an_interpreter) {
    elf32_program_header t[] = {
        segment(6, 0, 0, 0),
        segment(elf_segment_load, 0x1234, 0x100, 0x100),
        segment(elf_segment_load, 0x5000, 0x100, 0x800),
    };
    // The span runs from the first load address rounded down to its page, 0x1234 to 0x1000, up to
    // the unrounded end of the last segment, 0x5000 + 0x800.
    EXPECT_EQ(elf_load_span(t, 3), long(0x5800 - 0x1000));
    // Only the first entry is passed, which is no load segment, so there is nothing to span.
    EXPECT_EQ(elf_load_span(t, 1), -einval);
    elf32_program_header empty[] = {segment(elf_segment_load, 0x1000, 0, 0)};
    EXPECT_EQ(elf_load_span(empty, 1), -einval);
    // With descending addresses the last segment ends at 0x9000's far side, 0x1100, below the
    // start of the first, so no positive span exists.
    elf32_program_header backwards[] = {segment(elf_segment_load, 0x9000, 0, 0x100),
                                        segment(elf_segment_load, 0x1000, 0, 0x100)};
    EXPECT_EQ(elf_load_span(backwards, 2), -einval);
}

// The toolchain-built user programs, as readelf reads them.
struct readelf_load {
    u32 offset, vaddr, file_size, memory_size;
};

// Keeps the lines whose first word is LOAD and that have all six leading columns. The type is
// tested before any number is converted, because std::stoul throws on words such as those of the
// column titles. The physical address is read only to step over it.
std::vector<readelf_load> readelf_loads(const std::string& file) {
    std::vector<readelf_load> v;
    std::istringstream in(command_output("readelf -lW " + file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string type, off, va, pa, fs, ms;
        if (!(l >> type >> off >> va >> pa >> fs >> ms) || type != "LOAD") continue;
        v.push_back({u32(std::stoul(off, nullptr, 16)), u32(std::stoul(va, nullptr, 16)),
                     u32(std::stoul(fs, nullptr, 16)), u32(std::stoul(ms, nullptr, 16))});
    }
    return v;
}

TEST(elf_files, user_programs_pass_the_checks_readelf_agrees_with) {
    for (const char* name : {"entry_probe", "fault_probe"}) {
        std::string file = std::string(KERN_USER_BIN_DIR) + "/" + name;
        SCOPED_TRACE(file);
        std::ifstream f(file, std::ios::binary);
        ASSERT_TRUE(f.good());
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes.size(), sizeof(elf32_header));
        elf32_header h;
        memcpy(&h, bytes.data(), sizeof h);
        EXPECT_EQ(elf_header_check(&h, true), 0);
        std::string hdr = command_output("readelf -hW " + file);
        // The text must match readelf's own padding and its lower-case hex without leading zeros.
        EXPECT_NE(hdr.find("Entry point address:               0x" +
                           (std::ostringstream() << std::hex << h.entry).str()),
                  std::string::npos);
        // Must hold before the copy below, which would otherwise read past the end of the file's
        // bytes.
        ASSERT_LE(h.program_header_offset + h.program_header_count * 32u, bytes.size());
        std::vector<elf32_program_header> t(h.program_header_count);
        memcpy(t.data(), bytes.data() + h.program_header_offset, t.size() * 32);
        elf_table_scan s = elf_program_headers_scan(t.data(), u32(t.size()));
        EXPECT_EQ(s.interpreter_index, -1);
        auto loads = readelf_loads(file);
        // Stops the test on a mismatch, since the loop below indexes loads by position.
        ASSERT_EQ(s.load_count, loads.size());
        size_t i = 0;
        for (auto& ph : t) {
            // Both lists are in table order, so i advances only on load segments and stays level
            // with readelf's rows.
            if (ph.type != elf_segment_load) continue;
            EXPECT_EQ(ph.offset, loads[i].offset);
            EXPECT_EQ(ph.vaddr, loads[i].vaddr);
            EXPECT_EQ(ph.file_size, loads[i].file_size);
            EXPECT_EQ(ph.memory_size, loads[i].memory_size);
            EXPECT_EQ(elf_segment_bounds_check(&ph, 0), 0);
            i++;
        }
    }
}

}  // namespace
}  // namespace kern
