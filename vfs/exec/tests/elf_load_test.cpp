// The loader's mapping steps on a recording fake address space, fed the toolchain-built user
// programs (static, static-PIE, one naming an interpreter) and checked against readelf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vfs/exec/elf_load.h"
#include "vfs/tests/tool_output.h"

namespace kern {
namespace {

// One record for each call the loader makes through its memory operations, kept in call order.
// Unmap, break and clear records leave prot, flags and offset at zero, since those calls do not
// take them.
struct recorded {
    char kind;  // 'm' map, 'u' unmap, 'b' break, 'c' clear
    u32 address, length, prot, flags, offset;
};

// Places free mappings without a hint bottom-up from 0x40000000; fails a map when asked to.
struct fake_space {
    std::vector<recorded> calls;
    u32 next_free = 0x40000000;
    // Compared with the number of maps recorded so far, so 0 fails the first map and -1 matches no
    // count. A refused map is not recorded, so the count stays put and further maps fail as well.
    int fail_map_at = -1;
    // Returned by clear as it stands. The call is recorded first, so a failing clear still shows
    // in the list.
    int fail_clear = 0;
    elf_memory_ops ops();
    std::vector<recorded> of(char kind) const {
        std::vector<recorded> v;
        for (auto& c : calls)
            if (c.kind == kind) v.push_back(c);
        return v;
    }
};

// The table keeps a raw pointer to this object in ctx, because lambdas without captures hold no
// state of their own. The space must stay alive and in place while the table is in use.
elf_memory_ops fake_space::ops() {
    elf_memory_ops m{};
    m.ctx = this;
    m.map = [](void* ctx, open_file*, uptr address, u32 length, u32 prot, u32 flags, u32 offset) -> long {
        auto* s = static_cast<fake_space*>(ctx);
        if (s->fail_map_at == int(s->of('m').size())) return -enomem;
        // A free mapping takes its hint when it gives one, as the kernel's placement does.
        if (!(flags & elf_map_fixed) && !address) {
            // Only mappings placed here move next_free; fixed and hinted ones go where they were
            // asked, with no overlap check. A first mapping of 0x3000 bytes gets 0x40000000 and
            // the next one starts at 0x40003000.
            address = s->next_free;
            s->next_free += length;
        }
        s->calls.push_back({'m', u32(address), length, prot, flags, offset});
        return long(address);
    };
    // An unmap is only noted: it neither shortens the recorded map nor gives the range back to
    // next_free. A test that compares lengths has to subtract it itself.
    m.unmap = [](void* ctx, uptr address, u32 length) -> int {
        static_cast<fake_space*>(ctx)->calls.push_back({'u', u32(address), length, 0, 0, 0});
        return 0;
    };
    m.break_extend = [](void* ctx, uptr address, u32 length) -> long {
        static_cast<fake_space*>(ctx)->calls.push_back({'b', u32(address), length, 0, 0, 0});
        return long(address);
    };
    m.clear = [](void* ctx, uptr address, u32 length) -> int {
        auto* s = static_cast<fake_space*>(ctx);
        s->calls.push_back({'c', u32(address), length, 0, 0, 0});
        return s->fail_clear;
    };
    return m;
}


struct readelf_view {
    std::string type;
    u32 entry = 0;
    std::string interpreter;
    struct load {
        u32 offset, vaddr, file_size, memory_size, prot;
    };
    std::vector<load> loads;
};

// The text is scanned line by line, which works because -W keeps each program header on a single
// line. Anything not found leaves its field empty or zero.
readelf_view readelf(const std::string& file) {
    readelf_view v;
    std::istringstream in(command_output("readelf -hlW " + file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string w;
        l >> w;
        // Only the second word is kept, so a line starting "Type: DYN" gives DYN. The column title
        // of the segment table has no colon and does not match.
        if (w == "Type:") l >> v.type;
        if (line.find("Entry point address:") != std::string::npos)
            v.entry = u32(std::stoul(line.substr(line.find("0x")), nullptr, 16));
        auto at = line.find("[Requesting program interpreter: ");
        if (at != std::string::npos) {
            auto start = at + strlen("[Requesting program interpreter: ");
            v.interpreter = line.substr(start, line.find(']', start) - start);
        }
        if (w != "LOAD") continue;
        std::string off, va, pa, fs, ms, rest;
        // The physical address is read only to step over its column.
        l >> off >> va >> pa >> fs >> ms;
        // The flags are searched for as letters in the rest of the line, not read as one word,
        // because they can be printed with a gap: "R E 0x1000" gives 1 | 4 = 5.
        std::getline(l, rest);
        // The flag column: R, W and E letters before the alignment.
        u32 prot = (rest.find('R') != std::string::npos ? 1 : 0) | (rest.find('W') != std::string::npos ? 2 : 0) |
                   (rest.find('E') != std::string::npos ? 4 : 0);
        v.loads.push_back({u32(std::stoul(off, nullptr, 16)), u32(std::stoul(va, nullptr, 16)),
                           u32(std::stoul(fs, nullptr, 16)), u32(std::stoul(ms, nullptr, 16)), prot});
    }
    return v;
}

// An empty table is the sign that the file could not be read or its header was refused, so callers
// test it before they use the rest.
struct elf_file {
    std::string path;
    std::vector<u8> bytes;
    elf32_header header{};
    std::vector<elf32_program_header> table;
};

elf_file elf_read(const char* name) {
    elf_file f;
    f.path = std::string(KERN_USER_BIN_DIR) + "/" + name;
    std::ifstream in(f.path, std::ios::binary);
    // A file that cannot be opened leaves bytes empty, and the size test that follows then returns
    // with an empty table.
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (f.bytes.size() < sizeof f.header) return f;
    memcpy(&f.header, f.bytes.data(), sizeof f.header);
    if (elf_header_check(&f.header, true)) return f;
    f.table.resize(f.header.program_header_count);
    memcpy(f.table.data(), f.bytes.data() + f.header.program_header_offset, f.table.size() * 32);
    return f;
}

u32 page_down(u32 a) { return a & ~4095u; }
// Exact multiples are unchanged: 0x1000 stays 0x1000, 0x1001 becomes 0x2000, and 0 stays 0.
u32 page_up(u32 a) { return (a + 4095) & ~4095u; }

// Every LOAD of readelf's view is one map at bias + its page, with the file range and the
// protection its flags give; the first of a shared object is free, the rest fixed.
void expect_maps_match(const readelf_view& r, const std::vector<recorded>& maps, u32 bias, u32 fixed_flags,
                       u32 free_flags, bool type_shared) {
    // Segments without file bytes are left out, as no file mapping is expected for them. Keeping
    // them would upset both the count and the pairing by index.
    std::vector<readelf_view::load> mapped;
    for (auto& l : r.loads)
        if (l.file_size) mapped.push_back(l);
    ASSERT_EQ(maps.size(), mapped.size());
    for (size_t i = 0; i < maps.size(); i++) {
        SCOPED_TRACE(i);
        auto& l = mapped[i];
        EXPECT_EQ(maps[i].address, page_down(bias + l.vaddr));
        // The mapping begins at the page start, so the bytes in front of the segment count too.
        // With vaddr 0x2f10 and file_size 0x200 the length is page_up(0x200 + 0xf10) = 0x2000, two
        // pages for 0x200 bytes.
        EXPECT_EQ(maps[i].length, page_up(l.file_size + (l.vaddr & 4095)));
        // Rounding the offset on its own still lines up with the address, because ELF keeps the
        // two equal modulo the page size for a loadable segment.
        EXPECT_EQ(maps[i].offset, page_down(l.offset));
        EXPECT_EQ(maps[i].prot, l.prot);
        EXPECT_EQ(maps[i].flags, (type_shared && i == 0) ? free_flags : fixed_flags);
    }
}

// The end is not rounded and has no bias in it; callers add the bias to compare it with the
// loader's values.
u32 readelf_memory_end(const readelf_view& r) {
    u32 end = 0;
    for (auto& l : r.loads) end = std::max(end, l.vaddr + l.memory_size);
    return end;
}

TEST(elf_load, static_and_static_pie_programs_map_as_readelf_lists_them) {
    struct {
        const char* name;
        bool randomised;
    } cases[] = {{"entry_probe", false}, {"entry_probe", true}, {"static_pie", false}, {"static_pie", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.randomised ? " randomised" : ""));
        elf_file f = elf_read(c.name);
        ASSERT_FALSE(f.table.empty());
        readelf_view r = readelf(f.path);
        bool shared = r.type == "DYN";
        EXPECT_EQ(f.header.type, shared ? elf_type_shared : elf_type_executable);
        // Nothing is relocated at run time: the programs run unchanged wherever they are put.
        EXPECT_NE(command_output("readelf -rW " + f.path).find("There are no relocations"), std::string::npos);
        fake_space s;
        elf_memory_ops m = s.ops();
        elf_load_values v{};
        ASSERT_EQ(elf_program_segments_map(&m, nullptr, &f.header, f.table.data(), c.randomised, &v), 0);
        // Stays 0 for an executable type even when randomised is set, as its addresses are
        // absolute. For a shared object whose first address is 0, the expected bias is 0x80000000,
        // or 0x40000000 when randomised.
        u32 bias = 0;
        if (shared) {
            // Without randomisation at 0x80000000 less the first address; with it wherever the
            // first free mapping went, the bias following that address.
            bias = c.randomised ? 0x40000000u - page_down(r.loads[0].vaddr)
                                : page_down(0x80000000u - r.loads[0].vaddr);
        }
        EXPECT_EQ(v.bias, bias);
        // The two flag words differ only in 0x10, the fixed one carrying it. The first map of a
        // shared object is not fixed even without randomisation: its address is then a hint, which
        // the fake space follows.
        expect_maps_match(r, s.of('m'), bias, 0x1812, 0x1802, shared);
        EXPECT_EQ(v.entry, r.entry + bias);
        // The address that file offset 0 has in memory: a first segment at 0x8049000 with offset
        // 0x1000 gives 0x8048000.
        EXPECT_EQ(v.load_address, bias + r.loads[0].vaddr - r.loads[0].offset);
        EXPECT_EQ(v.memory_end, bias + readelf_memory_end(r));
        EXPECT_EQ(v.break_start, v.memory_end);
        EXPECT_EQ(v.break_end, v.memory_end);
        // The bss past the last file page comes from the break, and the tail of that page is
        // cleared.
        auto brk = s.of('b');
        // With file_end 0x804a100 and memory_end 0x804c800, the break has to cover 0x804b000 to
        // 0x804d000, and the clear below starts at 0x804a100 and runs 0xf00 bytes. The last break
        // call is the one examined, as it reaches the end of memory.
        if (page_up(v.memory_end) > page_up(v.file_end)) {
            ASSERT_FALSE(brk.empty());
            EXPECT_EQ(brk.back().address, page_up(v.file_end));
            EXPECT_EQ(brk.back().address + brk.back().length, page_up(v.memory_end));
        }
        // A file_end on a page boundary is excluded: there is no tail, and the formula for the
        // length would give a whole page.
        if (v.file_end != v.memory_end && (v.file_end & 4095)) {
            auto clears = s.of('c');
            ASSERT_FALSE(clears.empty());
            EXPECT_EQ(clears.back().address, v.file_end);
            EXPECT_EQ(clears.back().length, 4096 - (v.file_end & 4095));
        }
        EXPECT_EQ(v.signal, 0);
    }
}

TEST(elf_load, a_program_naming_the_tiny_interpreter_gets_it_placed_freely) {
    elf_file prog = elf_read("interp_probe");
    ASSERT_FALSE(prog.table.empty());
    readelf_view pr = readelf(prog.path);
    elf_table_scan scan = elf_program_headers_scan(prog.table.data(), u32(prog.table.size()));
    ASSERT_GE(scan.interpreter_index, 0);
    const elf32_program_header& ih = prog.table[scan.interpreter_index];
    ASSERT_LE(ih.offset + ih.file_size, prog.bytes.size());
    const char* path = reinterpret_cast<const char*>(prog.bytes.data() + ih.offset);
    EXPECT_EQ(elf_interpreter_path_check(path, ih.file_size), 0);
    EXPECT_EQ(pr.interpreter, path);
    EXPECT_EQ(std::string(path), "/bin/tiny_interp");

    elf_file in = elf_read("tiny_interp");
    ASSERT_FALSE(in.table.empty());
    EXPECT_NE(command_output("readelf -rW " + in.path).find("There are no relocations"), std::string::npos);
    readelf_view ir = readelf(in.path);
    EXPECT_EQ(elf_interpreter_ident_check(&in.header), 0);
    EXPECT_EQ(elf_interpreter_header_check(&in.header, true), 0);
    fake_space s;
    elf_memory_ops m = s.ops();
    elf_load_values v{};
    ASSERT_EQ(elf_program_segments_map(&m, nullptr, &prog.header, prog.table.data(), false, &v), 0);
    // Program and interpreter are recorded in the same space, so this index marks where the
    // interpreter's calls begin.
    size_t program_calls = s.calls.size();
    long base = elf_interpreter_segments_map(&m, nullptr, &in.header, in.table.data(), v.bias);
    // Getting the very first free address also shows that mapping the program took nothing from
    // the free area.
    ASSERT_EQ(base, 0x40000000L);
    std::vector<recorded> maps;
    for (size_t i = program_calls; i < s.calls.size(); i++)
        if (s.calls[i].kind == 'm') maps.push_back(s.calls[i]);
    // The first mapping reserves the whole span, the part past that segment is given back.
    long span = elf_load_span(in.table.data(), u32(in.table.size()));
    ASSERT_GT(span, 0);
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps[0].length, page_up(u32(span)));
    auto unmaps = s.of('u');
    // Counted over both loads, so the program's own mapping must not unmap anything.
    ASSERT_EQ(unmaps.size(), 1u);
    EXPECT_EQ(unmaps[0].address + unmaps[0].length, u32(base) + page_up(u32(span)));
    // The record still holds the full reservation, so it is cut to what remains. A 0x3000 span
    // whose first segment fills one page is mapped as 0x3000, has 0x2000 unmapped from 0x40001000,
    // and ends up as 0x1000.
    maps[0].length = unmaps[0].address - maps[0].address;
    // The base serves as the bias, which fits only when the interpreter's first segment lies in
    // page 0. These flag words lack the 0x1000 that the program's maps carry.
    expect_maps_match(ir, maps, u32(base), 0x812, 0x802, true);
    // The entry the program is started at: the interpreter's own, from its base.
    EXPECT_EQ(u32(base) + in.header.entry, u32(base) + ir.entry);
}

// A shared-object interpreter's bss: within its last file page nothing more is mapped; past it
// the break covers the rest from the next page.
TEST(elf_load, interpreter_bss_extends_the_break_only_past_the_last_file_page) {
    elf32_header h{};
    // The literal is split because a hex escape swallows every hex digit after it, and E is one.
    memcpy(h.ident, "\x7f" "ELF", 4);
    h.type = elf_type_shared;
    h.machine = elf_machine_386;
    h.program_header_size = 32;
    h.program_header_count = 2;
    struct {
        u32 file_size, memory_size;
        // Relative to the base. The second segment starts at 0x1000, so 0x3800 bytes of memory end
        // at 0x4800 and the break runs 0x2800 from 0x2000. The length is not rounded to a page
        // here: one byte past the page gives length 1.
        u32 break_at, break_length;  // 0: none
    } cases[] = {
        {0x100, 0x100, 0, 0},
        {0x100, 0x800, 0, 0},       // the bss ends inside the file's last page
        {0x100, 0xf00, 0, 0},
        {0x100, 0x1000, 0, 0},      // exactly to the page end
        {0x100, 0x1001, 0x2000, 1},
        {0x100, 0x3800, 0x2000, 0x2800},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.memory_size);
        // The first segment has equal file and memory sizes, so a break or clear call can come
        // only from the second.
        elf32_program_header t[2] = {
            {elf_segment_load, 0, 0, 0, 0x200, 0x200, elf_flag_read | elf_flag_execute, 4096},
            {elf_segment_load, 0x1000, 0x1000, 0x1000, c.file_size, c.memory_size, elf_flag_read | elf_flag_write, 4096},
        };
        fake_space s;
        elf_memory_ops m = s.ops();
        long base = elf_interpreter_segments_map(&m, nullptr, &h, t, 0);
        ASSERT_EQ(base, 0x40000000L);
        auto brk = s.of('b');
        if (!c.break_length) {
            EXPECT_TRUE(brk.empty());
        } else {
            ASSERT_EQ(brk.size(), 1u);
            EXPECT_EQ(brk[0].address, u32(base) + c.break_at);
            EXPECT_EQ(brk[0].length, c.break_length);
        }
        // The file page's tail is zeroed whenever memory goes past the file.
        EXPECT_EQ(s.of('c').size(), c.memory_size > c.file_size ? 1u : 0u);
    }
}

TEST(elf_load, failures_name_their_error_and_signal_and_map_nothing_bad) {
    elf32_header h{};
    memcpy(h.ident, "\x7f" "ELF", 4);
    h.type = elf_type_executable;
    h.machine = elf_machine_386;
    h.entry = 0x8049000;
    h.program_header_size = 32;
    h.program_header_count = 1;
    struct {
        const char* what;
        // The wrapping row adds up to 0x1000 after passing 2^32, and the limit row ends at
        // 0xc0001000. Both start at an address that looks usable alone, so the end has to be
        // checked too.
        u32 vaddr, file_size, memory_size;
        int fail_map_at, fail_clear;
        int result, signal;
        // Bad ranges are refused before anything is mapped. A failing map also counts 0, because
        // the fake does not record it, while a failing clear comes after one successful map.
        size_t maps;
    } cases[] = {
        {"good", 0x8048000, 0x1100, 0x3000, -1, 0, 0, 0, 1},
        {"wraps", 0xfffff000, 0x100, 0x2000, -1, 0, -einval, 9, 0},
        {"passes the limit", 0xbffff000, 0x1000, 0x2000, -1, 0, -einval, 9, 0},
        {"file part beyond memory", 0x8048000, 0x2000, 0x1000, -1, 0, -einval, 9, 0},
        {"map fails", 0x8048000, 0x1000, 0x1000, 0, 0, -enomem, 9, 0},
        {"tail clear faults", 0x8048000, 0x1100, 0x3000, -1, 1, -efault, 11, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        elf32_program_header t = {elf_segment_load, 0, c.vaddr, c.vaddr, c.file_size, c.memory_size,
                                  elf_flag_read | elf_flag_write, 4096};
        fake_space s;
        s.fail_map_at = c.fail_map_at;
        s.fail_clear = c.fail_clear;
        elf_memory_ops m = s.ops();
        elf_load_values v{};
        EXPECT_EQ(elf_program_segments_map(&m, nullptr, &h, &t, false, &v), c.result);
        EXPECT_EQ(v.signal, c.signal);
        EXPECT_EQ(s.of('m').size(), c.maps);
    }
}

}  // namespace
}  // namespace kern
