// Fast symbolic links from mke2fs images: texts up to 59 bytes live in the block map and are
// followed from there; a 60-byte text is kept in a block and goes through the page path.
#include <unistd.h>

#include "ext4/inode/e4_symlink.h"
#include "ext4/tests/e4_fixture.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"

namespace kern {
namespace {

class E4Symlink : public e4_test {};

TEST_F(E4Symlink, ShortTextsFollowedFromTheInode) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    const std::string t1 = "x", t59(59, 'f'), t60(60, 's');
    for (auto [name, text] : {std::pair{"one", t1}, {"fiftynine", t59}, {"sixty", t60}})
        ASSERT_EQ(::symlink(text.c_str(), (s.tree + "/" + name).c_str()), 0);
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum", 8192, true));
    ASSERT_EQ(mount4("", sb_read_only), 0) << e2_log_text;
    for (auto [name, text] : {std::pair{"/one", t1}, {"/fiftynine", t59}}) {
        SCOPED_TRACE(name);
        inode_record* in = e4_inode_get(m->sb, ino_of(name));
        ASSERT_FALSE(is_err(in));
        EXPECT_EQ(in->ops, &e4_fast_symlink_inode_ops);
        direntry d{};
        d.inode = in;
        d.sb = in->sb;
        lookup_state st{};
        EXPECT_EQ(in->ops->follow_link(&d, &st), nullptr);
        ASSERT_TRUE(st.saved_names[0]);
        EXPECT_EQ(std::string(st.saved_names[0]), text);
        inode_put(in);
    }
    inode_record* slow = e4_inode_get(m->sb, ino_of("/sixty"));
    ASSERT_FALSE(is_err(slow));
    EXPECT_NE(slow->ops, &e4_fast_symlink_inode_ops);
    inode_put(slow);
    umount4();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    EXPECT_NE(s.debugfs("stat /fiftynine").find("Fast link dest: \"" + t59 + "\""), std::string::npos);
}

}  // namespace
}  // namespace kern
