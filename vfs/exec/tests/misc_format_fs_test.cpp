// The control file system of registrable formats, driven through its files: registration,
// the rule files' text and commands, the status file, and the refusals.
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "vfs/files/open_file.h"
#include "vfs/exec/script_line.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// Mounts the format file system afresh for each test and drives its files through their own
// file_ops, with texts passed through the fixture's user buffer. Lines written to "register"
// create rules, each with a file of its own; that file and "status" read back as text and take the
// commands "0", "1" and "-1". The checks compare what the files say with the registry behind them,
// seen through misc_format_find and misc_formats_enabled. Opened files collect in a vector and are
// released before the mount they hold.
class misc_format_fs_test : public vfs_test {
protected:
    mount_public* m = nullptr;
    std::vector<open_file*> files;

    void SetUp() override {
        vfs_test::SetUp();
        // The file system type and the enabled switch are globals, so both are reset to a known
        // state before mounting.
        list_init(&misc_format_fs_type.superblocks);
        misc_formats_enabled = true;
        m = fstype_mount_into(&misc_format_fs_type, 0, "none", nullptr);
        ASSERT_FALSE(is_err(m));
    }
    void TearDown() override {
        // The files go first, as each holds the mount; the deferred callbacks run after the files
        // and again after the mount, so that what each step put off is finished before the base
        // tear-down.
        for (open_file* f : files)
            file_put(f);
        rcu_callbacks_run();
        mount_release(m);
        rcu_callbacks_run();
        vfs_test::TearDown();
    }
    // Returns a reference the caller must put. A removed name may give null or a negative entry,
    // so callers check for both.
    direntry* find(const char* name) {
        name_record n = name_record_of(name);
        return direntry_lookup(m->root, &n);
    }
    // Builds the file directly from the inode's default ops and calls open by hand, with no check
    // of the mode: "register" is mode 0200 and still opens for reading and writing. The lookup's
    // reference goes into the path, and TearDown puts the file.
    open_file* open(const char* name) {
        direntry* e = find(name);
        EXPECT_NE(e, nullptr);
        if (!e) return nullptr;
        path_pair p = {mount_hold(m), e};
        open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, e->inode->default_file_ops);
        EXPECT_NE(f, nullptr);
        if (f->ops->open) {
            EXPECT_EQ(f->ops->open(e->inode, f), 0);
        }
        files.push_back(f);
        return f;
    }
    char* ubuf() { return reinterpret_cast<char*>(user_good); }
    // Each write starts at position 0 and leaves out the terminator, so "0\n" counts 2 bytes.
    long write(open_file* f, const std::string& text) {
        memcpy(ubuf(), text.data(), text.size());
        s64 pos = 0;
        return f->ops->write(f, ubuf(), u32(text.size()), &pos);
    }
    // The position carries over between reads: the 8 bytes of "enabled\n" come as 7, then 1, then
    // 0 for the end.
    std::string read(open_file* f) {
        std::string out;
        s64 pos = 0;
        for (;;) {
            long n = f->ops->read(f, ubuf(), 7, &pos);  // small reads: the text continues
            EXPECT_GE(n, 0);
            if (n <= 0) break;
            out.append(ubuf(), size_t(n));
        }
        return out;
    }
};

TEST_F(misc_format_fs_test, control_files_belong_to_user_0) {
    struct {
        const char* name;
        u16 mode;
    } want[] = {{"register", inode_mode_regular | 0200}, {"status", inode_mode_regular | 0644}};
    for (auto& w : want) {
        direntry* e = find(w.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->inode->mode, w.mode);
        EXPECT_EQ(e->inode->owner, 0u);
        direntry_put(e);
    }
    EXPECT_EQ(m->sb->magic, misc_format_fs_magic);
}

TEST_F(misc_format_fs_test, a_rule_written_to_the_register_file_gets_its_own_file) {
    open_file* reg = open("register");
    // The doubled backslashes put the text \xff\xfe into the line, so decoding the escapes is left
    // to the rule parser.
    const std::string line = ":rule:M:2:LF:\\xff\\xfe:/bin/run:C\n";
    EXPECT_EQ(write(reg, line), long(line.size()));
    misc_format_entry* e = misc_format_find("rule");
    ASSERT_NE(e, nullptr);
    direntry* d = find("rule");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->inode->mode, inode_mode_regular | 0644);
    EXPECT_EQ(d->inode->owner, 0u);
    EXPECT_EQ(d->inode->group, 0u);
    direntry_put(d);

    open_file* rule = open("rule");
    // The magic prints in hex: L is 4c and F is 46. The line gave flag C alone, yet O shows as
    // well, so C brings O with it.
    EXPECT_EQ(read(rule), "enabled\ninterpreter /bin/run\nflags: OC\noffset 2\nmagic 4c46\nmask fffe\n");
    // Commands: a newline allowed, length 0 a no-op, anything else refused.
    struct {
        const char* text;
        long result;
        bool enabled;
    } commands[] = {
        {"0\n", 2, false}, {"", 0, false}, {"2", -einval, false}, {"1111", -einval, false}, {"1", 1, true},
    };
    // The state carries from one command to the next: "0\n" disables, the refused ones leave it
    // disabled, and "1" enables it again.
    for (auto& c : commands) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(rule, c.text), c.result);
        EXPECT_EQ(bool(e->flags & misc_enabled), c.enabled);
    }
    s64 pos = 0;
    EXPECT_EQ(rule->ops->write(rule, reinterpret_cast<char*>(user_bad), 1, &pos), -efault);
    EXPECT_EQ(write(rule, "0"), 1);
    EXPECT_EQ(read(rule).substr(0, 9), "disabled\n");

    // Removal: the rule leaves the list and its name the directory; the open file still reads.
    EXPECT_EQ(write(rule, "-1"), 2);
    EXPECT_EQ(misc_format_find("rule"), nullptr);
    d = find("rule");
    EXPECT_TRUE(!d || direntry_is_negative(d));
    if (d) direntry_put(d);
    EXPECT_EQ(read(rule).substr(0, 9), "disabled\n");
    EXPECT_EQ(write(rule, "-1"), 2);  // removed already: nothing more happens
    // The last reference of the file takes the inode, and with it the rule.
    u32 inodes = inode_count_total();
    // Taken out of the vector first, or TearDown would put the same file a second time.
    files.erase(std::find(files.begin(), files.end(), rule));
    file_put(rule);
    // The inode is freed by a deferred callback, so the count drops by one only after these have
    // run.
    rcu_callbacks_run();
    EXPECT_EQ(inode_count_total(), inodes - 1);
    // Registered again under the same name once the old one is gone.
    EXPECT_EQ(write(reg, line), long(line.size()));
    EXPECT_NE(misc_format_find("rule"), nullptr);
    // Empties the registry through the status file, so the second rule does not stay behind after
    // the test.
    EXPECT_EQ(write(open("status"), "-1"), 2);
}

TEST_F(misc_format_fs_test, bad_rules_are_refused_and_the_first_of_a_name_stays) {
    open_file* reg = open("register");
    const char* bad[] = {
        ":ten:E::x:",                 // 10 bytes
        ":x:Q::ext::/i:",             // no such type
        ":m:M:120:123456789::/i:",    // past the 128-byte header
        ":x:E::ext::/i:Z",            // a flag letter that does not exist
        ":a/b:E::ext::/i:",           // a slash in the name
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // Each line breaks one rule. The third puts 9 magic bytes at offset 120, which would end
        // at 129, one past the header.
        EXPECT_EQ(write(reg, line), -einval);
    }
    s64 pos = 0;
    EXPECT_EQ(reg->ops->write(reg, reinterpret_cast<char*>(user_bad), 20, &pos), -efault);
    EXPECT_EQ(write(reg, ":same:E::one::/first:"), 21);
    // The second rule differs in extension and interpreter, so the name alone causes the refusal.
    EXPECT_EQ(write(reg, ":same:E::two::/second:"), -einval);
    misc_format_entry* e = misc_format_find("same");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->interpreter, "/first");
    EXPECT_EQ(write(open("same"), "-1"), 2);
}

TEST_F(misc_format_fs_test, the_status_file_switches_the_registry_and_removes_every_rule) {
    open_file* status = open("status");
    EXPECT_EQ(read(status), "enabled\n");
    EXPECT_EQ(write(status, "0"), 1);
    EXPECT_FALSE(misc_formats_enabled);
    EXPECT_EQ(read(status), "disabled\n");
    EXPECT_EQ(write(status, "1\n"), 2);
    EXPECT_TRUE(misc_formats_enabled);
    EXPECT_EQ(write(status, "yes"), -einval);
    EXPECT_EQ(write(status, ""), 0);

    open_file* reg = open("register");
    EXPECT_GT(write(reg, ":one:E::a::/i:"), 0);
    EXPECT_GT(write(reg, ":two:M:0:ab::/i:"), 0);
    EXPECT_EQ(write(status, "-1\n"), 3);
    EXPECT_EQ(misc_format_find("one"), nullptr);
    EXPECT_EQ(misc_format_find("two"), nullptr);
    for (const char* name : {"one", "two"}) {
        direntry* d = find(name);
        // Either form of absence counts: no entry at all, or a cached one without an inode.
        EXPECT_TRUE(!d || direntry_is_negative(d));
        if (d) direntry_put(d);
    }
}

}  // namespace
}  // namespace kern
