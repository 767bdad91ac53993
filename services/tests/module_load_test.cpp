// Modules built with the image's flags, signed with the build's key, loaded into executable
// host memory, run and unloaded: exports and imports, usage records, the weak import,
// parameters, failing inits, unsigned images, the state machine of references and unload,
// and the queries, with readelf and nm as the oracles for sections and symbol letters.
#include <sys/mman.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/lib/string.h"
#include "core/log/taint.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab.h"
#include "services/module_internal.h"
#include "services/module_signature.h"
#include "services/tests/module_test_support.h"
#include "sched/core/run_queue.h"
#include "trace/tracepoint.h"
#include "x86/cpu/code_patch.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

using namespace module_test;

std::string fixture_path(const std::string& name) { return std::string(KERN_MODULE_FIXTURE_DIR) + "/" + name + ".o"; }

// Module memory in the test process: executable pages, counted so that a test sees leaks.
std::map<void*, size_t> host_parts;
void* host_part_alloc(u32 size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    host_parts[p] = size;
    return p;
}
void host_part_free(void* p) {
    if (!p) return;
    auto it = host_parts.find(p);
    ASSERT_NE(it, host_parts.end());
    munmap(p, it->second);
    host_parts.erase(it);
}

class module_load : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        ASSERT_EQ(module_keyring_fill(), 0);
        module_memory = {host_part_alloc, host_part_free};
        // The notifier's client as start-up registers it: modules without trace points come
        // and go through it too.
        static const int hooked = tracepoint_module_hook_add();
        ASSERT_EQ(hooked, 0);
    }
    void TearDown() override {
        // Users before the used: newest first.
        while (!list_empty(&module_list)) {
            module_record* m = list_first_entry(&module_list, module_record, list);
            if (m->init && !m->exit) m->exit = [] {};
            m->state = module_state_live;
            ASSERT_EQ(module_unload_named(m->name, 0), 0) << m->name;
        }
        EXPECT_TRUE(host_parts.empty()) << "module memory left";
        module_memory = {module_memory_alloc, module_memory_free};
        signature_enforce = 0;
        last_unloaded_module[0] = 0;
        sized_alloc_fail_hook = nullptr;
        fake_slab_test::TearDown();
    }
    std::vector<u8> image(const std::string& name, bool sign = true) {
        if (!sign) return file_bytes(fixture_path(name));
        run(std::string("python3 ") + KERN_TOOLS_DIR + "/module-sign.py " + KERN_MODULE_SIGNING_KEY + " " +
            fixture_path(name) + " " + dir / (name + ".ko"));
        return file_bytes(dir / (name + ".ko"));
    }
    int load_bytes(std::vector<u8> bytes, const char* args = "") {
        module_record* m = module_load_image_copy(bytes.data(), u32(bytes.size()), args);
        if (is_err(m)) return ptr_err(m);
        return module_start(m);
    }
    int load(const std::string& name, const char* args = "", bool sign = true) {
        return load_bytes(image(name, sign), args);
    }
    uptr symbol(const char* module_and_name) { return module_symbol_by_name(module_and_name); }
    std::string listing(const char* name) {
        module_record* m = module_find_by_name(name);
        if (!m) return "";
        char line[256];
        module_listing_line(m, line, sizeof line, false);
        return line;
    }
    scratch_dir dir;
};

TEST_F(module_load, an_importer_runs_against_the_exporter_and_holds_it) {
    ASSERT_EQ(load("exporter"), 0);
    ASSERT_EQ(load("importer"), 0);
    module_record* exporter = module_find_by_name("exporter");
    module_record* importer = module_find_by_name("importer");
    ASSERT_TRUE(exporter && importer);
    // exporter_add(2) + exporter_value after the exporter's init set it to 40; the weak
    // import nobody exports stayed 0.
    auto* result = reinterpret_cast<u32*>(symbol("importer:importer_result"));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 82u);
    // Two symbols of one module: one usage record, one reference.
    EXPECT_EQ(list_count(&exporter->users), 1u);
    EXPECT_EQ(list_count(&importer->uses), 1u);
    EXPECT_EQ(module_users_count(exporter), 1u);
    EXPECT_EQ(module_users_count(importer), 0u);
    // The init part is gone once live.
    EXPECT_EQ(exporter->init_part, nullptr);
    EXPECT_EQ(exporter->init_size, 0u);

    EXPECT_EQ(module_unload_named("exporter", 0), -eagain);
    EXPECT_EQ(module_unload_named("importer", 0), 0);
    EXPECT_EQ(module_users_count(exporter), 0u);
    EXPECT_TRUE(list_empty(&exporter->users));
    EXPECT_STREQ(last_unloaded_module, "importer");
    EXPECT_EQ(module_unload_named("exporter", module_unload_nonblocking), 0);
    EXPECT_EQ(module_find_by_name("exporter"), nullptr);
}

TEST_F(module_load, listing_lines_and_flags) {
    ASSERT_EQ(load("exporter"), 0);
    ASSERT_EQ(load("importer"), 0);
    ASSERT_EQ(load("with_params", "", false), 0);  // unsigned: tainted 'F'
    module_record* exporter = module_find_by_name("exporter");
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"exporter", "exporter " + std::to_string(exporter->core_size) + " 1 importer, Live 0x00000000\n"},
        {"importer", "importer " + std::to_string(module_find_by_name("importer")->core_size) + " 0 - Live 0x00000000\n"},
        {"with_params",
         "with_params " + std::to_string(module_find_by_name("with_params")->core_size) +
             " 0 [permanent], Live 0x00000000 (F)\n"},
    };
    for (auto& c : cases) EXPECT_EQ(listing(c.name), c.line) << c.name;

    // The flags text over taints and states.
    module_record* m = module_find_by_name("importer");
    const struct {
        u32 taints, state;
        const char* text;
    } flags[] = {
        {0, module_state_live, ""},
        {module_taint_out_of_tree | module_taint_unsigned_bit | module_taint_staging, module_state_live, "(OFC)"},
        {module_taint_unsigned_bit, module_state_going, "(F-)"},
        {0, module_state_coming, "(+)"},
    };
    u32 saved_taints = m->taints, saved_state = m->state;
    for (auto& f : flags) {
        m->taints = f.taints;
        m->state = f.state;
        char text[8];
        module_flags_text(m, text);
        EXPECT_STREQ(text, f.text);
    }
    m->taints = saved_taints;
    m->state = saved_state;
    // A line the buffer cuts still ends with its newline.
    char cut[16];
    EXPECT_EQ(module_listing_line(exporter, cut, sizeof cut, false), 15);
    EXPECT_EQ(std::string(cut, 9), "exporter ");
    EXPECT_EQ(cut[14], '\n');
    // The address shows for readers allowed to see it.
    char line[256];
    module_listing_line(exporter, line, sizeof line, true);
    char address[16];
    snprintf(address, sizeof address, "0x%08x", u32(uptr(exporter->core_part)));
    EXPECT_NE(std::string(line).find(address), std::string::npos) << line;
}

// References and unload as a table of steps on a live exporter.
TEST_F(module_load, references_and_unload_state_machine) {
    ASSERT_EQ(load("exporter"), 0);
    module_record* m = module_find_by_name("exporter");
    enum op { get, try_get, put, unload_nb, set_state };
    const struct {
        op what;
        u32 arg;
        int expect;  // the call's result (or the state set)
        u32 count_after;
        u32 state_after;
    } steps[] = {
        {get, 0, 0, 1, module_state_live},
        {unload_nb, 0, -eagain, 1, module_state_live},  // held: refused, still live
        {try_get, 0, 1, 2, module_state_live},
        {put, 0, 0, 1, module_state_live},
        {set_state, module_state_going, 0, 1, module_state_going},
        {try_get, 0, 0, 1, module_state_going},  // going: refused though counters allow it
        {get, 0, 0, 2, module_state_going},      // a plain get still counts
        {put, 0, 0, 1, module_state_going},
        {put, 0, 0, 0, module_state_going},
        {unload_nb, 0, -ebusy, 0, module_state_going},  // not live
        {set_state, module_state_coming, 0, 0, module_state_coming},
        {unload_nb, 0, -ebusy, 0, module_state_coming},
        {set_state, module_state_live, 0, 0, module_state_live},
    };
    int i = 0;
    for (auto& s : steps) {
        int r = 0;
        switch (s.what) {
        case get: module_ref_get(m); break;
        case try_get: r = module_ref_try_get(m); break;
        case put: module_ref_put(m); break;
        case unload_nb: r = module_unload_named("exporter", module_unload_nonblocking); break;
        case set_state: m->state = s.arg; break;
        }
        EXPECT_EQ(r, s.expect) << "step " << i;
        EXPECT_EQ(module_users_count(m), s.count_after) << "step " << i;
        EXPECT_EQ(m->state, s.state_after) << "step " << i;
        i++;
    }
    // Null is built-in code: always allowed.
    EXPECT_EQ(module_ref_try_get(nullptr), 1);
    module_ref_get(nullptr);
    module_ref_put(nullptr);
    EXPECT_EQ(module_unload_named("nothing_of_that_name", 0), -enoent);
    // A blocking unload with no reference left does not wait.
    EXPECT_EQ(module_unload_named("exporter", 0), 0);
}

TEST_F(module_load, a_module_without_exit_stays) {
    ASSERT_EQ(load("with_params"), 0);
    EXPECT_EQ(module_unload_named("with_params", 0), -ebusy);
    EXPECT_EQ(module_unload_named("with_params", module_unload_nonblocking), -ebusy);
    EXPECT_NE(module_find_by_name("with_params"), nullptr);
}

TEST_F(module_load, parameters_from_the_argument_text) {
    const struct {
        const char* args;
        int result;
        int count;
    } cases[] = {
        {"", 0, 1},
        {"count=5 label=hello", 0, 5},
        {"count=-7", 0, -7},
        {"bogus=1", -enoent, 0},
        {"count=x", -einval, 0},
        {"count=99", -einval, 0},  // the init refuses it
    };
    for (auto& c : cases) {
        EXPECT_EQ(load("with_params", c.args), c.result) << c.args;
        module_record* m = module_find_by_name("with_params");
        EXPECT_EQ(m != nullptr, c.result == 0) << c.args;
        if (!m) continue;
        auto* count = reinterpret_cast<int*>(symbol("with_params:_ZN4kern12_GLOBAL__N_15countE"));
        ASSERT_TRUE(count) << c.args;
        EXPECT_EQ(*count, c.count) << c.args;
        EXPECT_STREQ(m->args, c.args);
        m->exit = [] {};
        ASSERT_EQ(module_unload_named("with_params", 0), 0);
        EXPECT_TRUE(host_parts.empty()) << c.args;
    }
}

TEST_F(module_load, a_failing_init_leaves_nothing) {
    ASSERT_EQ(load("exporter"), 0);
    module_record* exporter = module_find_by_name("exporter");
    size_t parts = host_parts.size();
    EXPECT_EQ(load("failing_init"), -enodev);
    EXPECT_EQ(module_find_by_name("failing_init"), nullptr);
    EXPECT_EQ(host_parts.size(), parts);
    // Its usage record and reference on the exporter went with it.
    EXPECT_TRUE(list_empty(&exporter->users));
    EXPECT_EQ(module_users_count(exporter), 0u);
    EXPECT_EQ(list_count(&module_list), 1u);
}

TEST_F(module_load, failures_after_the_list_step_undo_only_what_was_done) {
    ASSERT_EQ(load("exporter"), 0);
    module_record* exporter = module_find_by_name("exporter");
    size_t parts = host_parts.size();
    // The same name again: -17; the loaded one stays listed, once.
    EXPECT_EQ(load("exporter"), -eexist);
    // A name the exporter exports already: -8.
    EXPECT_EQ(load("second_exporter"), -enoexec);
    EXPECT_EQ(list_count(&module_list), 1u);
    EXPECT_EQ(module_find_by_name("exporter"), exporter);
    EXPECT_EQ(exporter->state, module_state_live);
    EXPECT_EQ(host_parts.size(), parts);
    // An importer loaded after them still finds the exporter's symbols.
    ASSERT_EQ(load("importer"), 0);
    EXPECT_EQ(*reinterpret_cast<u32*>(symbol("importer_result")), 82u);
}

TEST_F(module_load, an_importer_of_a_module_still_coming_gets_busy) {
    ASSERT_EQ(load("exporter"), 0);
    module_record* exporter = module_find_by_name("exporter");
    exporter->state = module_state_coming;
    // No time to wait: the exporter is still coming when the wait ends, as after 30 seconds.
    long saved = module_symbol_wait_ticks;
    module_symbol_wait_ticks = 0;
    EXPECT_EQ(load("importer"), -ebusy);
    module_symbol_wait_ticks = saved;
    exporter->state = module_state_live;
    EXPECT_EQ(module_find_by_name("importer"), nullptr);
    EXPECT_TRUE(list_empty(&exporter->users));
    // Without the exporter at all: unknown symbols, -2.
    ASSERT_EQ(module_unload_named("exporter", 0), 0);
    EXPECT_EQ(load("importer"), -enoent);
}

TEST_F(module_load, unsigned_modules_taint_or_are_refused) {
    EXPECT_EQ(load("exporter", "", false), 0);
    module_record* m = module_find_by_name("exporter");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->is_signed);
    EXPECT_TRUE(m->taints & module_taint_unsigned_bit);
    EXPECT_TRUE(taint_flag_test(1));
    ASSERT_EQ(module_unload_named("exporter", 0), 0);
    signature_enforce = 1;
    EXPECT_EQ(load("exporter", "", false), -enokey);
    EXPECT_EQ(load("exporter"), 0);
    EXPECT_TRUE(module_find_by_name("exporter")->is_signed);
}

// The exporter's lock site follows the CPU count while it is loaded, as objdump reads it.
TEST_F(module_load, a_module_lock_site_follows_the_cpu_count) {
    ASSERT_EQ(load("exporter"), 0);
    auto* code = reinterpret_cast<const u8*>(symbol("exporter:exporter_count_up"));
    ASSERT_TRUE(code);
    // The function alone (its locked increment and return): the bytes after it hold
    // addresses of the load, which may disassemble as a lock prefix of their own.
    auto disassembly = [&](const char* name) {
        file_write(dir / name, std::vector<u8>(code, code + 8));
        return run("objdump -D -b binary -m i386 " + dir / name);
    };
    u32 saved_online = cpu_online_word;
    EXPECT_NE(disassembly("mp.bin").find("lock incl"), std::string::npos);
    cpu_online_word = 1;
    smp_code_switch(0);
    std::string up = disassembly("up.bin");
    EXPECT_EQ(up.find("lock"), std::string::npos) << up;
    EXPECT_NE(up.find("3e ff 05"), std::string::npos) << up;
    cpu_online_word = 3;
    smp_code_switch(1);
    EXPECT_NE(disassembly("mp-again.bin").find("lock incl"), std::string::npos);
    cpu_online_word = saved_online;
    // Unloaded, its range leaves the registry.
    ASSERT_EQ(module_unload_named("exporter", 0), 0);
    EXPECT_EQ(text_range_has_lock_site(uptr(code), uptr(code) + 16), 0);
}

// Layout faults: alignments that are not powers of two, or so large that the part would pass
// 31 bits, refuse the image instead of placing a section past its part.
TEST_F(module_load, bad_alignments_are_refused) {
    const std::vector<u8> good = file_bytes(fixture_path("exporter"));
    std::vector<u8> probe = good;
    const u32 data = section_index(probe, ".data"), text = section_index(probe, ".text");
    // 0x80000000 rounds the data to bit 31, which would read as an init-part place.
    const u32 shoff = header_of(probe).section_header_offset;
    const struct {
        u32 section, alignment;
    } cases[] = {{data, 3}, {text, 24}, {data, 0x80000000u}};
    for (auto& c : cases) {
        std::vector<u8> o = good;
        memcpy(&o[shoff + c.section * 40 + 32], &c.alignment, 4);
        EXPECT_EQ(load_bytes(o), -enoexec) << c.section << " " << c.alignment;
        EXPECT_TRUE(host_parts.empty());
        EXPECT_TRUE(list_empty(&module_list));
    }
}

// Sections land where the layout put them, with readelf's sizes; symbols get nm's letters.
TEST_F(module_load, sections_and_symbols_agree_with_readelf_and_nm) {
    ASSERT_EQ(load("exporter"), 0);
    module_record* m = module_find_by_name("exporter");
    // nm's letters of the defined symbols, lower case for the loader's.
    std::istringstream nm(run("nm " + fixture_path("exporter")));
    std::map<std::string, char> letters;
    std::string value, letter, name;
    for (std::string line; std::getline(nm, line);) {
        std::istringstream f(line);
        if (line[0] == ' ') continue;  // undefined
        f >> value >> letter >> name;
        letters[name] = char(tolower(letter[0]));
    }
    ASSERT_FALSE(letters.empty());
    std::set<std::string> seen;
    for (u32 i = 1; i < m->symbol_count; i++) {
        std::string n = m->strings + m->symbols[i].name;
        if (!letters.count(n)) continue;
        EXPECT_EQ(char(m->symbols[i].info), letters[n]) << n;
        seen.insert(n);
    }
    // The core table keeps the core symbols: the init routine's went with the init part.
    for (const char* n : {"exporter_value", "exporter_add", "this_module"}) EXPECT_TRUE(seen.count(n)) << n;
    EXPECT_FALSE(seen.count("exporter_init"));

    // Queries by address.
    uptr add = symbol("exporter:exporter_add");
    uptr value_address = symbol("exporter_value");
    ASSERT_TRUE(add && value_address);
    EXPECT_EQ(add, export_table_search(m->exports, m->export_count, "exporter_add")->value);
    u32 size = 0, offset = 0;
    const char* owner = nullptr;
    char buffer[128];
    EXPECT_STREQ(module_address_lookup(add + 2, &size, &offset, &owner, buffer), "exporter_add");
    EXPECT_STREQ(owner, "exporter");
    EXPECT_EQ(offset, 2u);
    EXPECT_TRUE(module_address_in_text(add));
    EXPECT_FALSE(module_address_in_text(value_address));
    EXPECT_TRUE(address_in_module(value_address));
    EXPECT_EQ(module_text_containing_address(add), m);
    EXPECT_EQ(module_containing_address(uptr(m->core_part) + m->core_size), nullptr);

    // By index: every symbol of the core table once, exported ones flagged.
    u32 v, exported;
    char type, sname[128], mname[60];
    std::map<std::string, u32> flagged;
    for (u32 i = 0; module_symbol_by_index(i, &v, &type, sname, mname, &exported) == 0; i++) {
        EXPECT_STREQ(mname, "exporter");
        flagged[sname] = exported;
    }
    EXPECT_EQ(flagged["exporter_add"], 1u);
    EXPECT_EQ(flagged["exporter_value"], 1u);
    EXPECT_EQ(flagged["this_module"], 0u);
    EXPECT_EQ(module_symbol_by_index(m->symbol_count, &v, &type, sname, mname, &exported), -erange);

    // The text part is the code sections' total, per readelf.
    std::istringstream sections(run("readelf -SW " + fixture_path("exporter")));
    u32 text_size = 0;
    for (std::string line; std::getline(sections, line);) {
        if (line.find("] .text") == std::string::npos) continue;
        std::istringstream f(line.substr(line.find(']') + 1));
        std::string n, t, addr, off, sz;
        f >> n >> t >> addr >> off >> sz;
        text_size += u32(std::stoul(sz, nullptr, 16));
    }
    EXPECT_EQ(m->core_text_size, text_size);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Requests: a name past 59 characters is -36; before start-up lets user space run, nothing can
// serve a request, so it is refused at once instead of waiting for ever.
TEST(module_request, long_names_and_start_up_requests) {
    const std::string name59(59, 'm'), name60(60, 'm');
    EXPECT_EQ(module_load_request_format(true, "%s", name60.c_str()), -enametoolong);
    EXPECT_EQ(module_load_request_format(false, "fs-%s", name59.c_str() + 3), -ebusy);
    EXPECT_EQ(module_load_request(name59.c_str()), -ebusy);
}

}  // namespace
}  // namespace kern
