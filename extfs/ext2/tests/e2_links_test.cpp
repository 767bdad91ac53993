// ext2 symbolic links crossed by path walks: fast links (text in the inode's map words, up to
// 59 bytes) and slow ones (text in a data block), absolute and relative, made by mke2fs -d and
// by the link call, resolved as open, status, exec and change-directory resolve them and read
// back by read-link.
#include <unistd.h>

#include "extfs/ext2/e2_ops.h"
#include "extfs/ext2/tests/e2_mount_fixture.h"
#include "vfs/tests/link_walk.h"

namespace kern {
namespace {

// 59 bytes: the longest text the map words hold; one more goes to a data block.
const std::string max_fast = "usr/bin//" + [] {
    std::string s;
    for (int i = 0; i < 23; ++i)
        s += "./";
    return s;
}() + "prog";
const std::string min_slow = "/" + max_fast;
const std::string long_abs = "/usr/bin/" + std::string(190, '/') + "prog";

class e2_links : public e2_sb_test {
protected:
    link_walk w;
    long prog = 0, usr_bin = 0, usr_lib = 0;

    void SetUp() override {
        e2_sb_test::SetUp();
        ASSERT_EQ(max_fast.size(), 59u);
        ASSERT_EQ(min_slow.size(), 60u);
        std::string t = s.tree;
        ASSERT_EQ(std::system(("mkdir -p " + t + "/usr/bin " + t + "/usr/lib && printf program > " + t +
                               "/usr/bin/prog").c_str()),
                  0);
        struct {
            const char* text;
            std::string name;
        } links[] = {
            {"usr/bin", "bin"},          {"usr/lib", "lib"},
            {"/usr/bin/prog", "abs"},    {max_fast.c_str(), "max_fast"},
            {min_slow.c_str(), "min_slow"}, {long_abs.c_str(), "long_abs"},
            {"../../bin/prog", "usr/bin/up"}, {"loop_b", "loop_a"},
            {"loop_a", "loop_b"},        {"self", "self"},
            {"/no/such", "dangling"},    {"prog", "usr/bin/c9"},
        };
        for (auto& l : links)
            ASSERT_EQ(symlink(l.text, (t + "/" + l.name).c_str()), 0) << l.name;
        // A chain of ten links, each naming the next, ends at the program.
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(symlink(("c" + std::to_string(i + 1)).c_str(), (t + "/usr/bin/c" + std::to_string(i)).c_str()), 0);
        ASSERT_TRUE(s.make("-t ext2 -b 1024", 2048, true));
        prog = ino_of("/usr/bin/prog");
        usr_bin = ino_of("/usr/bin");
        usr_lib = ino_of("/usr/lib");
    }
    void TearDown() override {
        w.leave();
        e2_sb_test::TearDown();
    }
    void enter() {
        ASSERT_EQ(mount(), 0) << e2_log_text;
        w.enter(self, m);
    }
};

TEST_F(e2_links, paths_through_fast_and_slow_links_resolve_to_their_targets) {
    enter();
    struct {
        const char* path;
        long want;
    } cases[] = {
        {"/bin/prog", prog},       {"bin/prog", prog},        {"/bin", usr_bin},
        {"/bin/", usr_bin},        {"/lib/", usr_lib},        {"/abs", prog},
        {"/max_fast", prog},       {"/min_slow", prog},       {"/long_abs", prog},
        {"/bin/up", prog},         {"/bin/c0", prog},         {"/bin/../bin/prog", prog},
        {"/loop_a", -eloop},       {"/self", -eloop},         {"/dangling", -enoent},
        {"/dangling/x", -enoent},  {"/abs/x", -enotdir},      {"/abs/", -enotdir},
    };
    for (auto& c : cases) {
        EXPECT_EQ(w.resolve(c.path), c.want) << c.path;
        EXPECT_EQ(w.status_number(c.path), c.want) << c.path;
    }
    // Without following, the last component is the link itself.
    EXPECT_EQ(w.resolve("/abs", 0), long(ino_of("/abs")));
    EXPECT_EQ(w.resolve("/bin/prog", 0), prog);
}

TEST_F(e2_links, read_link_hands_back_each_text) {
    enter();
    struct {
        const char* path;
        std::string want;
    } cases[] = {
        {"/bin", "usr/bin"},     {"/abs", "/usr/bin/prog"}, {"/max_fast", max_fast},
        {"/min_slow", min_slow}, {"/long_abs", long_abs},   {"/bin/up", "../../bin/prog"},
        {"/dangling", "/no/such"}, {"/usr", "error -22"},   {"/bin/prog", "error -22"},
        {"/none", "error -2"},
    };
    for (auto& c : cases)
        EXPECT_EQ(w.read_link(c.path), c.want) << c.path;
    EXPECT_EQ(w.read_link("/bin", 3), "usr");
    EXPECT_EQ(w.read_link("/min_slow", 5), min_slow.substr(0, 5));
}

TEST_F(e2_links, the_current_directory_moves_through_links) {
    enter();
    EXPECT_EQ(w.change_dir("/bin"), usr_bin);
    EXPECT_EQ(w.resolve("prog"), prog);
    EXPECT_EQ(w.resolve("up"), prog);
    EXPECT_EQ(w.change_dir("../lib"), usr_lib);  // dot-dot of the target, not of the link
    EXPECT_EQ(w.change_dir("/abs"), -enotdir);
    EXPECT_EQ(w.change_dir("/loop_a"), -eloop);
    EXPECT_EQ(w.change_dir("/dangling"), -enoent);
    EXPECT_EQ(long(w.ctx.pwd.entry->inode->number), usr_lib);
}

TEST_F(e2_links, links_made_by_the_call_resolve_before_and_after_a_remount) {
    enter();
    std::string slow_text = "/usr/bin/" + std::string(100, '/') + "prog";
    EXPECT_EQ(w.make_link("usr/bin/prog", "/fast_new"), 0);
    EXPECT_EQ(w.make_link(slow_text, "/slow_new"), 0);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(w.resolve("/fast_new"), prog) << round;
        EXPECT_EQ(w.resolve("/slow_new"), prog) << round;
        EXPECT_EQ(w.read_link("/fast_new"), "usr/bin/prog") << round;
        EXPECT_EQ(w.read_link("/slow_new"), slow_text) << round;
        w.leave();
        umount();
        enter();
    }
    w.leave();
    finish();
    EXPECT_NE(s.debugfs("stat /fast_new").find("Fast link dest: \"usr/bin/prog\""), std::string::npos);
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

// A fast link whose size says more than the map words hold is cut at 59 bytes when read.
TEST_F(e2_links, a_fast_link_longer_than_its_map_words_is_cut_at_59_bytes) {
    ASSERT_NE(s.debugfs("stat /max_fast").find("Fast link dest"), std::string::npos);
    ASSERT_EQ(std::system(("debugfs -w -R 'sif /max_fast size 200' " + s.image + " >/dev/null 2>&1").c_str()), 0);
    enter();
    EXPECT_EQ(w.read_link("/max_fast"), max_fast);
    EXPECT_EQ(w.resolve("/max_fast"), prog);
}

}  // namespace
}  // namespace kern
