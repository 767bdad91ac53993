// ext2's messages carry the level they are logged at: the printer reads a level from the
// format only, so one passed as an argument showed as text behind the default level.
#include "extfs/ext2/e2_fs.h"
#include "extfs/ext2/tests/e2_fixture.h"

namespace kern {
namespace {

using e2_log = e2_test;

TEST_F(e2_log, messages_keep_their_level) {
    e2_log_message(nullptr, KERN_ERR, "probe %d", 7);
    EXPECT_EQ(e2_log_text, "<3>ext2 (?): probe 7\n");
    e2_log_text.clear();
    e2_log_message(nullptr, KERN_INFO, "%s", "<0>not a level");
    EXPECT_EQ(e2_log_text, "<6>ext2 (?): <0>not a level\n");
}

}  // namespace
}  // namespace kern
