// Probe events over the probe core, on host memory standing for kernel text with a symbol
// table of its own: the definition grammar as one table of accepted and refused lines, the
// records and lines of a hit with every fetch kind, replacing and removing definitions, the
// listing and profile files, the chunked write with its 4095-byte line limit, and the switch.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/host/user_fault.h"
#include "base/percpu.h"
#include "base/probes/probe.h"
#include "pseudofs/debug_fs.h"
#include "sched/waits/mutex.h"
#include "services/symbol_table.h"
#include "trace/events/event_framework.h"
#include "trace/events/probe_events.h"
#include "trace/probe_switch.h"
#include "trace/ring_buffer.h"
#include "trace/tests/ring_fixture.h"
#include "trace/trace_core.h"
#include "trace/trace_files.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Names of single-character tokens, each with the type letter first.
struct symbols {
    u32 count = 0;
    std::vector<u32> addresses;
    std::vector<u8> names;
    std::vector<u16> token_index;
    std::string tokens;
    std::vector<u32> markers;
    // The view points into the containers above and at count, so the object must stay where it was
    // built and the containers must not grow once the view is filled.
    symbol_table_view view{};
    // The table that was active before this one, put back by the destructor.
    const symbol_table_view* saved = nullptr;

    // Each name is stored as a length byte followed by one token number per character, the token
    // number being the character's own code. "Tother" becomes 6 and then six codes, so the length
    // counts the type letter.
    symbols(std::vector<std::pair<u32, std::string>> list, uptr start, uptr end) {
        // Sorting the pairs orders them by address. The caller cannot give that order itself,
        // because the linker decides whether text or memory_word comes first.
        std::sort(list.begin(), list.end());
        for (int t = 0; t < 256; t++) {
            // The offset is taken before the token is appended. Codes 0 to 31 are empty tokens of
            // one terminator each, so the space (32) starts at 32, '!' at 34 and 'T' (84) at 32 +
            // 2 x 52 = 136.
            token_index.push_back(u16(tokens.size()));
            if (t >= 32 && t < 127) tokens += char(t);
            tokens += '\0';
        }
        markers.push_back(0);
        for (auto& [a, n] : list) {
            addresses.push_back(a);
            names.push_back(u8(n.size()));
            for (char c : n) names.push_back(u8(c));
        }
        count = u32(list.size());
        // The pointers are taken after the last push, as a growing vector may move its storage.
        view = {.count = &count, .addresses = addresses.data(), .names = names.data(),
                .token_index = token_index.data(), .token_table = tokens.data(), .markers = markers.data(),
                .text_start = reinterpret_cast<const char*>(start), .image_end = reinterpret_cast<const char*>(end)};
        saved = symbol_table_active;
        symbol_table_active = &view;
    }
    // Tables must be destroyed in the reverse order of their making, or a table that is gone would
    // become active again.
    ~symbols() { symbol_table_active = saved; }
};

// probed_fn: push %ebp | mov %esp,%ebp | mov 8(%ebp),%eax | ret     probe_helper: nop... (refused)
alignas(64) u8 text[128] = {0x55, 0x89, 0xe5, 0x8b, 0x45, 0x08, 0xc3};
u32 memory_word = 0xdeadbeef;
// Target of the +4(%bx) fetch: with bx at an_object, offset 4 is second, which holds 99; reading
// first instead would give 1.
struct object {
    u32 first;
    u32 second;
} an_object = {1, 99};
const char hello[] = "hello";

// Each test runs on a fresh ring, an empty event list and a private symbol table. Definitions go
// in through run(), enable() arms them, hit() plays the processor's two traps, and records() or
// listing() shows what reached the ring. The probed bytes in text are shared by all tests, so each
// must leave them as it found them.
class probe_events_test : public vfs_test {
protected:
    mount_public* mnt = nullptr;
    const ring_environment* saved_env = nullptr;
    symbols* table = nullptr;
    u32 saved_limit = 0;

    // The tracing globals outlive a test, so what an earlier test left is forgotten before
    // anything is built. The ring environment is switched before the core starts, and the clock is
    // set afterwards because it belongs to the ring in use.
    void SetUp() override {
        vfs_test::SetUp();
        saved_env = ring_env;
        ring_env = &ring_testing::malloc_environment;
        trace_core_forget();
        trace_event_types_forget();
        ASSERT_EQ(trace_output_core_register(), 0);
        ASSERT_EQ(trace_core_start(4 * ring_data_size), 0);
        ring_clock_set(trace_global.ring, ring_testing::test_clock);
        trace_files_forget();
        trace_events_forget();
        debug_fs_forget();
        list_init(&debug_fs_type.superblocks);
        // The type may still be registered from an earlier test in the same process, so it is
        // registered only when the lookup fails.
        if (!fstype_find("debugfs")) {
            ASSERT_EQ(fstype_register(&debug_fs_type), 0);
        }
        // The same pointer serves as start and end, which makes the range of built-in events
        // empty; the null entry is not part of it.
        static trace_event_desc* const none[1] = {nullptr};
        trace_events_builtin_set(none, none);
        mnt = fstype_mount_into(&debug_fs_type, 0, "none", nullptr);
        ASSERT_FALSE(is_err(mnt));
        list_init(&probe_event_list);
        uptr t = uptr(text);
        // A symbol's size is the distance to the next one, so probed_fn has 16 bytes (0x10). With
        // text above memory_word the image ends at text + 63, and "other" at text + 32 gets 63 -
        // 32 = 31 bytes (0x1f), the sizes the printed lines expect.
        table = new symbols({{u32(t), "Tprobed_fn"}, {u32(t + 16), "Tprobe_helper"}, {u32(t + 32), "Tother"},
                             {u32(uptr(&memory_word)), "Dmemory_word"}},
                            std::min(t, uptr(&memory_word)), std::max(t + 63, uptr(&memory_word) + 3));
        // The tests pass host buffers where a user pointer is expected, so the limit is raised to
        // let host addresses through the user range check.
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffffu;
    }
    // Events are disabled first, because clearing definitions fails while one is enabled. The
    // symbol table and the tracing state go after the definitions that use them.
    void TearDown() override {
        {
            mutex_acquire(&trace_event_mutex);
            // The enable routine is called with trace_event_mutex held, here for the whole walk of
            // the list.
            list_for_each_entry(pe, &probe_event_list, probe_event, link) trace_event_enable_set(&pe->desc, 0);
            mutex_release(&trace_event_mutex);
        }
        EXPECT_EQ(probe_events_clear(), 0);
        // Leaves the global switch on for the next test, even when a test stopped halfway with it
        // off.
        probes_arm_all();
        current_thread()->user_address_limit = saved_limit;
        delete table;
        trace_events_forget();
        trace_events_builtin_set(nullptr, nullptr);
        // SetUp can stop at an assertion before the mount exists, hence the null check.
        if (mnt) mount_release(mnt);
        debug_fs_forget();
        trace_files_forget();
        trace_core_forget();
        trace_event_types_forget();
        ring_env = saved_env;
        vfs_test::TearDown();
    }
    // The line runner takes a writable, zero-terminated buffer, so it gets a private copy and the
    // caller's string stays as it was.
    static int run(const std::string& line) {
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back(0);
        return probe_events_line_run(copy.data());
    }
    // Gives the form the definitions are written in, which is also the form an unnamed event at a
    // bare address carries in its name.
    static std::string hex(const void* p) {
        char b[16];
        snprintf(b, sizeof b, "0x%x", u32(uptr(p)));
        return b;
    }
    static int enable(probe_event* pe, int on) {
        mutex_acquire(&trace_event_mutex);
        int r = trace_event_enable_set(&pe->desc, on);
        mutex_release(&trace_event_mutex);
        return r;
    }
    // One hit at a probe: the trap, the step of its copy, the step's trap.
    static void hit(uptr address, register_frame f) {
        // The frame is taken by value, so a test can reuse its registers for a second hit. A
        // failed assertion leaves only this helper, not the test that called it.
        probe_record* p = probe_lookup(address);
        ASSERT_NE(p, nullptr);
        // The breakpoint instruction is one byte long and the processor reports the address after
        // it, so the trap arrives with ip one past the probe.
        f.ip = u32(address) + 1;
        f.flags = 0x202;
        ASSERT_EQ(probe_breakpoint_hit(&f), 1);
        // After the single step, ip stands behind the copied instruction in the slot, not behind
        // the original: slot + 1 for the push, slot + 2 for the mov at text + 1.
        f.ip = u32(uptr(p->slot)) + p->length;
        ASSERT_EQ(probe_step_done(&f), 1);
    }
    // Consumes the ring of processor 0, so a second call returns only what was written in between.
    // The length is passed explicitly because payloads contain zero bytes.
    static std::vector<std::string> records() {
        std::vector<std::string> out;
        u64 ts;
        u32 lost;
        while (ring_event* e = ring_consume(trace_global.ring, 0, &ts, &lost))
            out.emplace_back(static_cast<const char*>(ring_event_payload(e)), ring_event_length(e));
        return out;
    }
    // Collects the printed text until a read returns zero or an error. Tests that have called
    // records() hit the probe again first, since those records are already consumed.
    static std::string listing() {
        auto* iter = new trace_iterator;
        trace_iterator_init(iter, &trace_global, trace_all_cpus);
        std::string out;
        std::vector<char> buf(4095);
        for (;;) {
            long n = trace_pipe_read_iter(iter, true, buf.data(), 4095);
            if (n <= 0) break;
            out.append(buf.data(), size_t(n));
        }
        delete iter;
        return out;
    }
    // Calls the file operations directly on a bare file object. With truncate set it opens for
    // writing and does not read, so an empty string means that the open succeeded. One read of
    // 4096 bytes is made, which bounds what a test can see.
    std::string read(const file_ops& ops, bool truncate) {
        inode_record inode{};
        open_file file{};
        file.inode = &inode;
        if (truncate) {
            file.mode = file_mode_write;
            file.status_flags = open_truncate;
        }
        // A failed open is not followed by release.
        if (ops.open && ops.open(&inode, &file)) return "open failed";
        char buf[4096];
        s64 pos = 0;
        long n = truncate ? 0 : ops.read(&file, buf, sizeof buf, &pos);
        if (ops.release) ops.release(&inode, &file);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // Copies the value out, since fields are packed and can lie at odd offsets, such as the string
    // word at 21.
    template <typename T>
    static T at(const std::string& r, u32 offset) {
        T v;
        memcpy(&v, r.data() + offset, sizeof v);
        return v;
    }
};

// The lines run in order against one event list, so accepted definitions pile up. The refused
// lines that name an event use "e", which lets one lookup at the end show that they left nothing
// behind.
TEST_F(probe_events_test, the_grammar_accepts_and_refuses_as_written) {
    const std::string a = hex(text);
    const std::string inside = hex(text + 2);   // inside mov %esp,%ebp
    // With the @ this makes a fetch of 64 characters.
    const std::string long_fetch = "@" + std::string(63, '1');
    // Results are 0 or a negative error number: -22 for an invalid line, -2 for something not
    // found. A bit field must fit its container: b3@2/8 ends at bit 5 and passes, b4@6/8 would end
    // at bit 10 and is refused.
    const std::vector<std::pair<std::string, int>> lines = {
        {"p probed_fn", 0},
        {"p " + hex(text + 3) + " x=%ax", 0},
        {"p:grp/all probed_fn+1 a=%ax b=%dx:u8 c=@" + hex(&memory_word) + ":u16 d=$stack2 e=$stack "
         "f=+4(%ax):s32 g=-8(+4(%cx)) h=%ax:b3@2/8 s=%cx:string m=@memory_word:x32 q=%si:u64 w=%di:s8", 0},
        {"r:ret probed_fn v=$retval", 0},
        {"   # a comment only", 0},
        {"", 0},
        {"p:c probed_fn # the rest is a comment $retval", 0},
        {"r " + a, -22},                       // a return probe needs a function by name
        {"r:ro probed_fn+3", -22},             // ... and no offset
        {"p:e probed_fn $retval", -22},        // the result exists only at a return
        {"x probed_fn", -22},
        {"p:/e probed_fn", -22},
        {"p:g/ probed_fn", -22},
        {"p: probed_fn", -22},
        {"p", -22},
        {"-", -22},
        {"-:nothing_here", -2},
        {"p:e probed_fn %ax:b9@0/8", -22},     // wider than its container
        {"p:e probed_fn %ax:b0@0/8", -22},     // no width
        {"p:e probed_fn %ax:b4@6/8", -22},
        {"p:e probed_fn %ax:b3@0/12", -22},
        {"p:e probed_fn common_pid=%ax", -22},
        {"p:e probed_fn ip=%ax", -22},
        {"p:e probed_fn a=%ax a=%dx", -22},
        {"p:e probed_fn 9a=%ax", -22},
        {"p:e probed_fn %zz", -22},
        {"p:e probed_fn %ax:u128", -22},
        {"p:e probed_fn $stack:u8", -22},
        {"p:e probed_fn $stack2049", -22},
        {"p:e probed_fn $frame", -22},
        {"p:e probed_fn 1234", -22},
        {"p:e probed_fn +4%ax", -22},
        {"p:e probed_fn +4(%ax", -22},
        {"p:e probed_fn " + long_fetch, -22},
        {"p:9e probed_fn", -22},
        {"p:e-x probed_fn", -22},
        {"p:e probed_fn+zz", -22},
        {"p:e +4", -22},
        {"p:e nothing_of_that_name", -2},
        {"p:waits somemod:its_function", 0},    // a module's: placed when the module comes
        {"p:e " + a + "+1", -22},
        {"p:e " + inside, -22},                // not an instruction boundary
        {"p:e probed_fn+2", -22},
        {"p:e probe_helper", -22},             // the probe code itself
    };
    for (auto& [line, want] : lines) EXPECT_EQ(run(line), want) << line;
    // Without a name, the event is called after its kind, symbol and offset; at a bare address the
    // address takes their place.
    EXPECT_NE(probe_event_find("p_probed_fn_0", probe_default_group), nullptr);
    EXPECT_NE(probe_event_find(("p_" + hex(text + 3)).c_str(), probe_default_group), nullptr);
    probe_event* all = probe_event_find("all", "grp");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->arg_count, 12u);
    // Arguments are packed without padding, in order of definition: 4 + 1 + 2 + 4 + 4 + 4 + 4 + 1
    // + 4 + 4 + 8 + 1 = 41. The string argument counts only its 4-byte location word; the
    // characters follow the record.
    EXPECT_EQ(all->record_size, 4u + 1 + 2 + 4 + 4 + 4 + 4 + 1 + 4 + 4 + 8 + 1);
    EXPECT_NE(probe_event_find("ret", probe_default_group), nullptr);
    EXPECT_EQ(probe_event_find("e", probe_default_group), nullptr);
    probe_event* waits = probe_event_find("waits", probe_default_group);
    ASSERT_NE(waits, nullptr);
    // The definition is accepted and listed, but no probe is registered for it yet.
    EXPECT_EQ(waits->flags & probe_event_registered, 0u);
}

TEST_F(probe_events_test, a_hit_records_every_fetch_kind_at_its_offset) {
    ASSERT_EQ(run("p:ev probed_fn a=%ax b=%dx:u8 s=%cx:string m=@memory_word:x32 d=+4(%bx) bf=%si:b4@4/8"), 0);
    probe_event* pe = probe_event_find("ev", probe_default_group);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(text[0], 0x55);   // defined, not enabled: not armed
    ASSERT_EQ(enable(pe, 1), 0);
    EXPECT_EQ(text[0], 0xcc);
    register_frame f{};
    f.ax = 7;
    f.dx = 0x1ff;
    f.cx = u32(uptr(hello));
    f.bx = u32(uptr(&an_object));
    f.si = 0xab;
    hit(uptr(text), f);
    std::vector<std::string> r = records();
    ASSERT_EQ(r.size(), 1u);
    const std::string& rec = r[0];
    // The fixed part is 16 bytes and the arguments 4 + 1 + 4 + 4 + 4 + 1 = 18, so "hello" with its
    // terminator starts at 34 and the record ends at 40, already a multiple of four.
    ASSERT_EQ(rec.size(), 16u + pe->record_size + 6);
    // The recorded address is the probe's own, not the trap's ip, which is one higher.
    EXPECT_EQ(at<u32>(rec, 12), u32(uptr(text)));
    EXPECT_EQ(at<u32>(rec, 16), 7u);
    EXPECT_EQ(at<u8>(rec, 20), 0xffu);
    // The location word has the length in its upper half and the offset from the start of the
    // record in its lower half, here 6 and 34.
    u32 loc = at<u32>(rec, 21);
    EXPECT_EQ(loc >> 16, 6u);
    EXPECT_EQ(rec.substr(loc & 0xffff, 6), std::string("hello", 6));
    EXPECT_EQ(at<u32>(rec, 25), 0xdeadbeefu);
    EXPECT_EQ(at<u32>(rec, 29), 99u);
    EXPECT_EQ(at<u8>(rec, 33), 0xau);   // bits 4-7 of 0xab
    EXPECT_EQ(pe->hits, 1u);
    hit(uptr(text), f);
    std::string line = listing();
    EXPECT_NE(line.find("ev: (probed_fn+0x0/0x10) a=7 b=255 s=\"hello\" m=0xdeadbeef d=99 bf=10\n"), std::string::npos)
        << line;
    // Disabled, the breakpoint goes; an enabled event cannot be removed or replaced.
    EXPECT_EQ(run("-:ev"), -16);
    EXPECT_EQ(run("p:ev probed_fn"), -16);
    ASSERT_EQ(enable(pe, 0), 0);
    EXPECT_EQ(text[0], 0x55);
    ASSERT_EQ(run("p:ev probed_fn+1 only=%ax"), 0);   // replaces the old one
    // The replaced event is a different object, so the old pointer must not be used and the name
    // is looked up again.
    pe = probe_event_find("ev", probe_default_group);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->arg_count, 1u);
    EXPECT_EQ(probe_lookup(uptr(text)), nullptr);
    EXPECT_NE(probe_lookup(uptr(text + 1)), nullptr);
    ASSERT_EQ(run("-:ev"), 0);
    EXPECT_EQ(probe_event_find("ev", probe_default_group), nullptr);
    EXPECT_EQ(probe_lookup(uptr(text + 1)), nullptr);
    EXPECT_EQ(memcmp(text, "\x55\x89\xe5\x8b\x45\x08\xc3", 7), 0);
}

TEST_F(probe_events_test, a_return_event_records_the_result_and_both_addresses) {
    ASSERT_EQ(run("r:back probed_fn res=$retval:s32"), 0);
    probe_event* pe = probe_event_find("back", probe_default_group);
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(enable(pe, 1), 0);
    register_frame f{};
    // A trap taken in kernel mode on 32-bit x86 pushes no stack pointer, so the frame's sp word is
    // the top of the interrupted stack. At a function's entry that is the return address.
    f.sp = u32(uptr(text + 32));   // the caller: "other"
    hit(uptr(text), f);
    register_frame r{};
    r.ax = u32(-5);
    // The dispatcher hands back the real return address, to which the function would have gone
    // without the probe.
    EXPECT_EQ(probe_return_dispatch(&r), uptr(text + 32));
    std::vector<std::string> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(at<u32>(recs[0], 12), u32(uptr(text)));
    // A return record has a second address at 16, so its arguments start at 20, four bytes later
    // than in an entry record.
    EXPECT_EQ(at<u32>(recs[0], 16), u32(uptr(text + 32)));
    EXPECT_EQ(at<s32>(recs[0], 20), -5);
    hit(uptr(text), f);
    probe_return_dispatch(&r);
    std::string line = listing();
    EXPECT_NE(line.find("back: (probed_fn+0x0/0x10 <- other+0x0/0x1f) res=-5\n"), std::string::npos) << line;
}

// The format text follows the record: an entry event prints ip, a return event func and ret_ip. An
// argument's type picks its conversion, %u by default and 0x%x for x32, and a string goes through
// __get_str.
TEST_F(probe_events_test, the_print_format_names_every_field) {
    ASSERT_EQ(run("p:f probed_fn a=%ax s=%cx:string"), 0);
    probe_event* pe = probe_event_find("f", probe_default_group);
    ASSERT_NE(pe, nullptr);
    EXPECT_STREQ(pe->desc.print_format, "\"(0x%lx) a=%u s=\\\"%s\\\"\", REC->ip, REC->a, __get_str(s)");
    ASSERT_EQ(run("r:g probed_fn v=$retval:x32"), 0);
    pe = probe_event_find("g", probe_default_group);
    ASSERT_NE(pe, nullptr);
    EXPECT_STREQ(pe->desc.print_format, "\"(0x%lx <- 0x%lx) v=0x%x\", REC->func, REC->ret_ip, REC->v");
}

TEST_F(probe_events_test, writes_go_line_by_line_and_a_long_line_is_refused) {
    std::string two = "p:one probed_fn\np:two probed_fn+1 x=%ax\n";
    s64 pos = 0;
    EXPECT_EQ(probe_events_write(nullptr, two.data(), u32(two.size()), &pos), long(two.size()));
    EXPECT_NE(probe_event_find("one", probe_default_group), nullptr);
    EXPECT_NE(probe_event_find("two", probe_default_group), nullptr);
    // A line that spans chunks is carried into the next one.
    std::string padded = std::string(4000, ' ') + "\n" + std::string(200, ' ') + "p:three probed_fn+3\n";
    // The first line takes 4001 bytes, so a chunk of 4095 ends 94 spaces into the second, and the
    // definition itself arrives with the next chunk.
    EXPECT_EQ(probe_events_write(nullptr, padded.data(), u32(padded.size()), &pos), long(padded.size()));
    EXPECT_NE(probe_event_find("three", probe_default_group), nullptr);
    // The definition has 18 characters and is padded to exactly 4095. It has no newline, so the
    // end of the write also ends a line.
    std::string longest = "p:four probed_fn+6" + std::string(4095 - 18, ' ');
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_EQ(probe_events_write(nullptr, longest.data(), 4095, &pos), 4095);
    // One character more, 4096 before the newline, is over the limit.
    std::string too_long = "p:five probed_fn" + std::string(4096 - 16, ' ') + "\n";
    EXPECT_EQ(probe_events_write(nullptr, too_long.data(), u32(too_long.size()), &pos), -22);
    EXPECT_EQ(probe_event_find("five", probe_default_group), nullptr);
    // The first error is the result; what came before it stays.
    std::string bad = "p:six probed_fn\nq nonsense\n";
    // The error replaces the byte count, so the caller is not told that the first line took
    // effect.
    EXPECT_EQ(probe_events_write(nullptr, bad.data(), u32(bad.size()), &pos), -22);
    EXPECT_NE(probe_event_find("six", probe_default_group), nullptr);
}

TEST_F(probe_events_test, the_switch_disarms_and_rearms_what_is_enabled) {
    ASSERT_EQ(run("p:on probed_fn"), 0);
    ASSERT_EQ(run("p:off probed_fn+1"), 0);
    probe_event* on = probe_event_find("on", probe_default_group);
    ASSERT_NE(on, nullptr);
    ASSERT_EQ(enable(on, 1), 0);
    EXPECT_EQ(text[0], 0xcc);
    EXPECT_EQ(text[1], 0x89);
    // A probe the machinery exempts stays armed through both.
    probe_record pinned{};
    // The record lives on the stack, so it must be unregistered before the test returns.
    pinned.address = uptr(text + 3);
    pinned.flags = probe_flag_exempt;
    ASSERT_EQ(probe_register(&pinned), 0);
    EXPECT_EQ(text[3], 0xcc);
    char out[4] = {};
    s64 pos = 0;
    EXPECT_EQ(probes_enable_read(nullptr, out, 4, &pos), 2);
    EXPECT_STREQ(out, "1\n");
    // The rows depend on their order, since the switch keeps its state between writes. The first
    // character decides: "yes please" arms, while "x" and "maybe" are accepted without effect and
    // show the byte the row before left.
    const std::vector<std::pair<std::string, u8>> writes = {
        {"0", 0x55}, {"0\n", 0x55}, {"x", 0x55}, {"N", 0x55}, {"yes please", 0xcc}, {"Y", 0xcc}, {"1", 0xcc},
        {"n", 0x55}, {"maybe", 0x55},
    };
    for (auto& [w, byte] : writes) {
        EXPECT_EQ(probes_enable_write(nullptr, w.data(), u32(w.size()), nullptr), long(w.size())) << w;
        EXPECT_EQ(text[0], byte) << w;
        EXPECT_EQ(text[1], 0x89) << w;   // disabled: never armed by the switch
        EXPECT_EQ(text[3], 0xcc) << w;
    }
    // The first read moved the position past the text, so it goes back to the start.
    pos = 0;
    EXPECT_EQ(probes_enable_read(nullptr, out, 4, &pos), 2);
    EXPECT_STREQ(out, "0\n");
    EXPECT_EQ(probes_enable_write(nullptr, "1", 0, nullptr), -22);
    static char unreadable[4] = "y";
    // Makes reads from this buffer fault. The write then returns -14 and the switch stays off,
    // although the buffer holds "y".
    host_user_fault = [](const void* a) { return a >= unreadable && a < unreadable + 4; };
    EXPECT_EQ(probes_enable_write(nullptr, unreadable, 1, nullptr), -14);
    host_user_fault = nullptr;
    EXPECT_EQ(text[0], 0x55);
    // Enabled while disarmed: armed only when the switch arms.
    ASSERT_EQ(enable(on, 0), 0);
    ASSERT_EQ(enable(on, 1), 0);
    EXPECT_EQ(text[0], 0x55);
    probes_arm_all();
    EXPECT_EQ(text[0], 0xcc);
    probe_unregister(&pinned);
    EXPECT_EQ(text[3], 0x8b);
}

TEST_F(probe_events_test, listing_and_profile_show_definitions_and_counts) {
    ASSERT_EQ(run("p:grp/ev probed_fn+1 a=%ax"), 0);
    ASSERT_EQ(run("r:rv probed_fn v=$retval"), 0);
    ASSERT_EQ(run("p " + hex(text + 3)), 0);
    probe_event* pe = probe_event_find("ev", "grp");
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(enable(pe, 1), 0);
    hit(uptr(text + 1), register_frame{});
    hit(uptr(text + 1), register_frame{});
    // Set by hand, so that the profile has a count that differs from the hits.
    pe->probe.probe.missed = 3;   // as nested hits count
    // Definitions come back in the order they were made, with the group and the generated name
    // filled in and the default type left out.
    EXPECT_EQ(read(probe_events_fops, false),
              "p:grp/ev probed_fn+1 a=%ax\nr:probes/rv probed_fn v=$retval\np:probes/p_" + hex(text + 3) + " " +
                  hex(text + 3) + "\n");
    std::string profile = read(probe_profile_fops, false);
    EXPECT_NE(profile.find("  ev "), std::string::npos) << profile;
    EXPECT_NE(profile.find(" 2               3\n"), std::string::npos) << profile;
    // One line for each of the three definitions, hit or not.
    EXPECT_EQ(std::count(profile.begin(), profile.end(), '\n'), 3);
    // Opened for writing with truncation: every definition goes, but not while one is in use.
    EXPECT_EQ(read(probe_events_fops, true), "open failed");
    ASSERT_EQ(enable(pe, 0), 0);
    EXPECT_EQ(read(probe_events_fops, true), "");
    EXPECT_TRUE(list_empty(&probe_event_list));
    EXPECT_EQ(memcmp(text, "\x55\x89\xe5\x8b\x45\x08\xc3", 7), 0);
    // Drains the two hits, which this test did not examine.
    records();
}

}  // namespace
}  // namespace kern
