// Core names: the specifier table, the process-id suffix, a lone '%' at the end, growth past
// the first buffer, pipe templates split before expansion, and the root-dump rule; how much of
// a region goes into a dump under each filter bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "vfs/exec/core_dump.h"
#include "vfs/exec/elf_core_dump.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

class core_name_test : public fake_slab_test {
protected:
    core_name_values v{};
    void SetUp() override {
        fake_slab_test::SetUp();
        v = {.pid = 42, .uid = 1000, .gid = 100, .signal = 11, .seconds = 1234567890, .host = "box/one",
             .command = "a b/c", .exe_path = nullptr, .limit = 4096};
    }
    std::string file(const char* t, bool append_pid = false, int* error = nullptr) {
        core_name_buffer b;
        int e = core_name_file(t, &v, append_pid, &b);
        if (error) *error = e;
        std::string s = e ? "" : b.text;
        object_free(b.text);
        return s;
    }
    std::vector<std::string> pipe(const char* t) {
        char** argv = core_name_pipe_argv(t, &v);
        std::vector<std::string> out;
        if (is_err(argv)) return {"error"};
        for (char** a = argv; *a; ++a) out.emplace_back(*a);
        object_free(argv);
        return out;
    }
};

TEST_F(core_name_test, specifiers_suffix_and_the_end_of_the_template) {
    struct row {
        const char* templ;
        bool append_pid;
        const char* name;
    };
    const row rows[] = {
        {"core.%p.%%", true, "core.42.%"},   // %p suppresses the suffix
        {"core", true, "core.42"},
        {"core", false, "core"},
        {"core-%", true, "core-"},           // a lone '%' ends the name, no suffix
        {"%u:%g:%s:%t:%c", false, "1000:100:11:1234567890:4096"},
        {"%h-%e", false, "box!one-a b!c"},   // slashes in values become '!'
        {"%E", false, "a b!c (path unknown)"},
        {"x%qy", false, "xy"},               // unknown specifiers drop both characters
    };
    for (const row& r : rows) EXPECT_EQ(file(r.templ, r.append_pid), r.name) << r.templ;
    v.exe_path = "/usr/bin/prog";
    EXPECT_EQ(file("%E"), "!usr!bin!prog");
    // Past the first buffers; an expansion that runs on ends the dump with -12.
    std::string longer(400, 'x');
    EXPECT_EQ(file((longer + "%p").c_str()), longer + "42");
    std::string endless;
    for (int i = 0; i < 60; i++) endless += "%E";
    int e = 0;
    std::string big(300, 'y');
    v.exe_path = big.c_str();
    EXPECT_EQ(file(endless.c_str(), false, &e), "");
    EXPECT_EQ(e, -12);
}

TEST_F(core_name_test, pipe_words_are_split_before_they_are_expanded) {
    // A command name with a blank stays one argument: it cannot add arguments of its own.
    EXPECT_EQ(pipe("|/bin/collect %e %p"), (std::vector<std::string>{"/bin/collect", "a b!c", "42"}));
    v.host = "evil --option";
    EXPECT_EQ(pipe("|/bin/collect host=%h"), (std::vector<std::string>{"/bin/collect", "host=evil --option"}));
    EXPECT_EQ(pipe("|"), (std::vector<std::string>{"error"}));
    EXPECT_EQ(pipe("|/bin/c 'unterminated"), (std::vector<std::string>{"error"}));
}

TEST_F(core_name_test, a_root_dump_takes_only_absolute_names_or_pipes) {
    EXPECT_TRUE(core_template_allowed("core", false));
    EXPECT_FALSE(core_template_allowed("core", true));
    EXPECT_FALSE(core_template_allowed("../etc/core", true));
    EXPECT_TRUE(core_template_allowed("/var/cores/core.%p", true));
    EXPECT_TRUE(core_template_allowed("|/bin/collect", true));
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST(core_region_test, dump_sizes_follow_the_filter_bits) {
    inode_record linked{}, unlinked{};
    linked.link_count = 1;
    open_file on_disk{}, in_memory{};
    on_disk.inode = &linked;
    in_memory.inode = &unlinked;
    int anon_marker;
    struct row {
        u32 flags;
        open_file* file;
        bool anon;
        u32 filter;
        u32 size;
    };
    constexpr u32 whole = 3 * 4096;
    const row rows[] = {
        {rf_read | rf_write, nullptr, true, dump_anon_private, whole},
        {rf_read | rf_write, nullptr, true, dump_file_private, 0},
        {rf_read | rf_write | rf_dont_dump, nullptr, true, ~0u, 0},
        {rf_read | rf_io, &on_disk, false, ~0u, 0},
        {rf_read | rf_shared, &in_memory, false, dump_anon_shared, whole},
        {rf_read | rf_shared, &in_memory, false, dump_file_shared, 0},
        {rf_read | rf_shared, &on_disk, false, dump_file_shared, whole},
        {rf_read | rf_shared, &on_disk, false, dump_anon_shared, 0},
        {rf_read, &on_disk, false, dump_file_private, whole},
        {rf_read, nullptr, false, ~0u & ~dump_huge_private, 0},
        {rf_read | rf_huge, nullptr, false, dump_huge_private, whole},
        {rf_read | rf_huge | rf_shared, nullptr, false, dump_huge_private, 0},
    };
    for (const row& r : rows) {
        region_record region{};
        region.start = 0x8000000;
        region.end = region.start + whole;
        region.flags = r.flags;
        region.file = r.file;
        region.anon = r.anon ? reinterpret_cast<anon_region_record*>(&anon_marker) : nullptr;
        EXPECT_EQ(core_region_dump_size(&region, r.filter, nullptr, nullptr), r.size) << std::hex << r.flags << " " << r.filter;
    }
    // The gate region goes whole, whatever the filter says.
    region_record gate{};
    gate.start = 0xffffe000;
    gate.end = 0xfffff000;
    gate.flags = rf_dont_dump;
    EXPECT_EQ(core_region_dump_size(&gate, 0, &gate, nullptr), 4096u);
    EXPECT_EQ(core_note_size("CORE", 144), 12u + 8 + 144);
    EXPECT_EQ(core_note_size("CORE", 1), 12u + 8 + 4);
}

}  // namespace
}  // namespace kern
