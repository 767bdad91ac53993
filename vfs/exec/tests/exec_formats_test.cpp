// Interpreter-script lines, registration lines of registrable formats and their rules, and the
// credential rule of exec, on plain records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/identity/credentials.h"
#include "core/tests/identity_fixture.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_init.h"
#include "vfs/exec/script_line.h"

namespace kern {
namespace {

// Short text is padded with zeros and long text is cut, in which case the header holds no
// terminator. Text is measured with strlen, so it cannot carry a zero byte of its own.
void header_of(u8* h, const char* text) {
    memset(h, 0, exec_header_bytes);
    memcpy(h, text, std::min(strlen(text), size_t(exec_header_bytes)));
}

TEST(script_line, interpreter_and_one_optional_argument) {
    struct {
        const char* header;
        int result;
        const char* interpreter;
        const char* argument;  // null: none
    } cases[] = {
        {"#!/bin/sh\necho hi\n", 0, "/bin/sh", nullptr},
        {"#! \t/bin/sh  \t\n", 0, "/bin/sh", nullptr},
        {"#!/bin/awk -f -x\n", 0, "/bin/awk", "-f -x"},   // two words, one argument
        {"#!/bin/env  a\tb  \n", 0, "/bin/env", "a\tb"},
        {"#!   \t \n/bin/sh", -enoexec, nullptr, nullptr},   // only blanks
        {"#!", -enoexec, nullptr, nullptr},
        {"#/bin/sh\n", -enoexec, nullptr, nullptr},
        {"\x7f" "ELF", -enoexec, nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.header);
        u8 h[exec_header_bytes];
        header_of(h, c.header);
        script_line s;
        ASSERT_EQ(script_line_parse(h, &s), c.result);
        // A refused line leaves nothing to compare, and s was not initialised by the test, so its
        // fields must not be read.
        if (c.result) continue;
        EXPECT_STREQ(s.interpreter, c.interpreter);
        // A missing argument is a null pointer, not an empty string, and the two are told apart
        // here.
        if (c.argument)
            EXPECT_STREQ(s.argument, c.argument);
        else
            EXPECT_EQ(s.argument, nullptr);
    }
}

// A first line longer than the header is cut at byte 127: a name that runs into the cut is
// refused (it would name another program); a cut argument is kept as read.
TEST(script_line, a_line_past_the_header_is_cut_at_byte_127) {
    struct {
        std::string line;
        int result;
        // Counts the leading slash: 124 letters give 125. Those letters fill bytes 3 to 126, so a
        // blank or newline at byte 127 still ends the name, while a longer run of letters reaches
        // the cut and is refused.
        size_t interpreter_length;
        // In the fifth row the name ends at byte 102, the blank is byte 103 and the argument keeps
        // bytes 104 to 126, which is 23. In the fourth row the argument would start at byte 127
        // itself, so nothing of it is left.
        size_t argument_length;
    } cases[] = {
        {"#!/" + std::string(200, 'a'), -enoexec, 0, 0},
        {"#!/" + std::string(124, 'a') + "  ", 0, 125, 0},           // a blank is byte 127
        {"#!" + std::string(200, ' '), -enoexec, 0, 0},
        {"#!/" + std::string(123, 'a') + " x" + std::string(50, 'y'), 0, 124, 0},
        {"#!/" + std::string(100, 'a') + " " + std::string(50, 'y'), 0, 101, 23},
        {"#!/" + std::string(124, 'a') + "\n", 0, 125, 0},          // the newline is byte 127
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line.size());
        u8 h[exec_header_bytes] = {};
        memcpy(h, c.line.data(), std::min(c.line.size(), size_t(exec_header_bytes)));
        script_line s;
        ASSERT_EQ(script_line_parse(h, &s), c.result);
        if (c.result) continue;
        EXPECT_EQ(strlen(s.interpreter), c.interpreter_length);
        // A null and an empty argument both count as 0 here, so the row whose argument starts at
        // the cut does not say which of the two it gets.
        EXPECT_EQ(s.argument ? strlen(s.argument) : 0, c.argument_length);
    }
}

// Rules live in kernel allocations.
class misc_format_test : public identity_test {};

// The length is passed explicitly, so it decides where the line ends. The result is either an
// entry, which the caller frees with object_free unless it is registered, or an error pointer to
// be tested with is_err.
misc_format_entry* parse(const std::string& line) { return misc_format_parse_line(line.data(), u32(line.size())); }

TEST_F(misc_format_test, registration_lines) {
    // The longest line accepted: 9 characters, 200 of extension, 7 more, 256 - 217 = 39 of path
    // and the closing colon make 256. One more flag letter tips it over.
    std::string long_ok = ":long:E::" + std::string(200, 'x') + "::/bin/" + std::string(256 - 217, 'i') + ":";
    ASSERT_EQ(long_ok.size(), 256u);
    struct {
        std::string line;
        int result;  // 0 accepted, else the error
        // The size is that of the decoded match: a \x7f escape counts as one byte, an escaped
        // colon as one, and for an extension rule it is the length of the extension. The C flag
        // sets the open-descriptor bit along with its own. Rejected rows leave these fields at
        // zero, and they are not compared.
        u32 flags, offset, size;
    } cases[] = {
        {":short:E::x::/i:", 0, misc_enabled, 0, 1},
        {":10bytes:E", -einval},                                   // 10 bytes
        {long_ok, 0, misc_enabled, 0, 200},
        {long_ok + "P", -einval},                                  // 257 bytes
        {":m:M:0:\\x7fELF::/i:", 0, misc_enabled | misc_magic, 0, 4},
        {":m:M:120:12345678::/i:", 0, misc_enabled | misc_magic, 120, 8},   // to byte 128
        {":m:M:120:123456789::/i:", -einval},                      // one past the header
        {":m:M:128:x::/i:", -einval},
        {":m:M:-1:x::/i:", -einval},                               // signed offsets are refused
        {":m:M:4294967295:x::/i:", -einval},
        {":m:M:1x:abc::/i:", -einval},                             // the number must end the field
        {":m:M:0:ab:\\xff:/i:", -einval},                          // mask shorter than magic
        {":m:M:0:ab:\\xff\\x0f:/i:", 0, misc_enabled | misc_magic, 0, 2},
        {":m:M:0:a\\:b::/i:", 0, misc_enabled | misc_magic, 0, 3},  // an escaped delimiter
        {":m:M:0:::/interp:", -einval},                            // empty magic
        {":c:E::ext::/i:C", 0, misc_enabled | misc_keep_credentials | misc_open_descriptor, 0, 3},
        {":p:E::ext::/i:PO\n", 0, misc_enabled | misc_keep_first_arg | misc_open_descriptor, 0, 3},
        {":p:E::ext::/i:PX", -einval},
        {":..:E::ext::/i:", -einval},
        {":a/b:E::ext::/i:", -einval},
        {"::E::ext::/interp:", -einval},
        {":n:E::e/x::/interp:", -einval},
        {":n:X::ext::/interp:", -einval},
        {":n:E::ext:::", -einval},                                 // no interpreter
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        misc_format_entry* e = parse(c.line);
        if (c.result) {
            EXPECT_EQ(ptr_err(e), c.result);
            continue;
        }
        ASSERT_FALSE(is_err(e)) << ptr_err(e);
        EXPECT_EQ(e->flags, c.flags);
        EXPECT_EQ(e->offset, c.offset);
        EXPECT_EQ(e->size, c.size);
        // The entry was only parsed and not added to the registry, so the test still owns it.
        object_free(e);
    }
}

TEST_F(misc_format_test, rules_match_by_masked_magic_or_extension) {
    u8 h[exec_header_bytes];
    header_of(h, "\x7f" "ELF\x01\x01");
    // Puts a byte far into the header, so that a rule with offset 120 has something to find.
    h[120] = 0x5a;
    struct {
        const char* line;
        const char* file;
        // The masked row passes because F is 0x46 and G is 0x47, and both give 0x44 under 0xfc.
        // The extension is what follows the last dot of the name, so app.jar.old does not match
        // jar, and a file merely called jar has no extension.
        bool matches;
    } cases[] = {
        {":m:M:0:\\x7fELF::/i:", "/bin/x", true},
        {":m:M:1:ELG::/i:", "/bin/x", false},
        {":m:M:1:ELG:\\xff\\xff\\xfc:/i:", "/bin/x", true},   // the mask hides the low bits
        {":m:M:120:\\x5a::/i:", "/bin/x", true},
        {":e:E::jar::/i:", "/lib/app.jar", true},
        {":e:E::jar::/i:", "/lib/app.jar.old", false},
        {":e:E::jar::/i:", "/lib/jar", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " " + c.file);
        misc_format_entry* e = parse(c.line);
        ASSERT_FALSE(is_err(e));
        EXPECT_EQ(misc_format_matches(e, h, c.file), c.matches);
        // Clearing the enabled bit must stop the rules that matched a moment ago, so a disabled
        // rule needs no removal to be passed over.
        e->flags &= ~misc_enabled;
        EXPECT_FALSE(misc_format_matches(e, h, c.file));
        object_free(e);
    }
}

TEST_F(misc_format_test, registry_names_commands_and_text) {
    misc_format_entry* a = parse(":rule:M:2:LF:\\xff\\xfe:/bin/run:C");
    ASSERT_FALSE(is_err(a));
    // From here the registry holds the entry, and the test does not free it. The second entry
    // below is refused for its duplicate name, stays with the caller and is freed by it.
    ASSERT_EQ(misc_format_add(a), 0);
    misc_format_entry* again = parse(":rule:E::x::/other:");
    ASSERT_FALSE(is_err(again));
    EXPECT_EQ(misc_format_add(again), -einval);  // the first stays
    object_free(again);
    EXPECT_EQ(misc_format_find("rule"), a);
    char text[256];
    misc_format_entry_show(a, text, sizeof text);
    // The rule was given C alone, yet O is listed too, since the one brings the other. Magic and
    // mask are printed as plain hex, whatever escapes the line used.
    EXPECT_STREQ(text, "enabled\ninterpreter /bin/run\nflags: OC\noffset 2\nmagic 4c46\nmask fffe\n");
    // Commands are accepted with or without a closing newline, as a shell's echo would add one.
    EXPECT_EQ(misc_format_entry_command(a, "0\n", 2), 0);
    EXPECT_FALSE(a->flags & misc_enabled);
    EXPECT_EQ(misc_format_entry_command(a, "2", 1), -einval);
    EXPECT_EQ(misc_format_entry_command(a, "1111", 4), -einval);
    EXPECT_EQ(misc_format_entry_command(a, "1", 1), 0);
    EXPECT_TRUE(a->flags & misc_enabled);
    // Switches all formats through one global flag, while the rules stay registered. It is set
    // back to 1 afterwards, because the flag would otherwise carry over into later tests.
    EXPECT_EQ(misc_format_status_command("0", 1), 0);
    EXPECT_FALSE(misc_formats_enabled);
    EXPECT_EQ(misc_format_status_command("1\n", 2), 0);
    EXPECT_EQ(misc_format_status_command("-1", 2), 0);  // removes every rule
    EXPECT_EQ(misc_format_find("rule"), nullptr);
}

// The bounding set is full, so it takes nothing away from what an exec may gain. The saved and
// file-system uids stay 0 here, so a value of 1000 found in them later was written by the code
// under test.
credentials creds_of(u32 ruid, u32 euid, u32 permitted) {
    credentials c{};
    c.real_uid = ruid, c.effective_uid = euid;
    c.real_gid = 100, c.effective_gid = 100;
    c.cap_permitted.word[0] = permitted;
    c.cap_bounding.word[0] = c.cap_bounding.word[1] = ~0u;
    return c;
}

// A set-user-id exec by an unprivileged caller: shared context (0x1) or a tracer without the
// capability (0x2) keep the old identity unless the caller may set ids; a capable tracer (0x4
// alone) does not count.
TEST(exec_credentials, unsafe_exec_keeps_the_callers_identity) {
    struct {
        u32 unsafe;
        // The last row separates identity from capabilities: a traced exec that may override gets
        // uid 0, but its permitted set still stays empty.
        bool may_override;
        u32 new_euid;
    } cases[] = {
        {0, false, 0}, {exec_unsafe_shared_fs, false, 1000}, {exec_unsafe_traced, false, 1000},
        {exec_unsafe_traced_capable, false, 0}, {exec_unsafe_traced, true, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.unsafe);
        credentials old = creds_of(1000, 1000, 0);
        credentials fresh = old;
        // Only the effective uid changes, so old and fresh differ in the one field a set-user-id
        // file affects.
        fresh.effective_uid = 0;  // from a set-user-id file owned by 0
        exec_creds_apply_unsafe(&old, &fresh, c.unsafe, c.may_override);
        EXPECT_EQ(fresh.effective_uid, c.new_euid);
        EXPECT_EQ(fresh.saved_uid, c.new_euid);
        EXPECT_EQ(fresh.fs_uid, c.new_euid);
        // Under an unsafe exec nothing is gained beyond the old permitted set.
        if (c.unsafe & (exec_unsafe_shared_fs | exec_unsafe_traced)) EXPECT_EQ(fresh.cap_permitted.word[0], 0u);
        else EXPECT_NE(fresh.cap_permitted.word[0], 0u);
    }
}

TEST(exec_names, task_name_is_the_last_component_cut_to_15) {
    // Fifteen characters and the terminator; the 26-letter name is cut after o. A path ending in a
    // slash has an empty last component and gives an empty name.
    char n[16];
    exec_task_name_of(n, "/usr/bin/abcdefghijklmnopqrstuvwxyz");
    EXPECT_STREQ(n, "abcdefghijklmno");
    exec_task_name_of(n, "plain");
    EXPECT_STREQ(n, "plain");
    exec_task_name_of(n, "/dir/");
    EXPECT_STREQ(n, "");
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The option has to start a word, so rootinit= is not taken for it, and when it occurs twice the
// last one wins. A missing option and an empty value both give an empty path.
TEST(exec_init, the_init_word_of_the_command_line) {
    struct {
        const char* line;
        const char* path;
    } cases[] = {
        {"root=/dev/ram0 init=/bin/runner rw", "/bin/runner"},
        {"init=/a init=/b", "/b"},
        {"console=ttyS0 rootinit=/x", ""},
        {"init=", ""},
        {"", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        char path[init_path_max];
        init_options_parse(c.line, u32(strlen(c.line)), path, sizeof path);
        EXPECT_STREQ(path, c.path);
    }
    // Four bytes hold three characters and the terminator, so the path is cut instead of running
    // past the buffer. The 15 is the length of the line without its terminator.
    char small[4];
    init_options_parse("init=/long/path", 15, small, sizeof small);
    EXPECT_STREQ(small, "/lo");
}

}  // namespace
}  // namespace kern
