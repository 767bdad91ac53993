// Path cookies: one cookie per entry while a user is registered, names looked up by cookie
// (its high word ignored), short buffers, privileges, and everything dropped with the last user.
#include "pseudofs/pathcookie.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

class pathcookie_test : public vfs_test {};

TEST_F(pathcookie_test, cookies_name_their_paths_until_the_last_user_goes) {
    mount_public* m = mount_fresh();
    direntry* file = add_child(m->root, "file");
    path_pair path = {m, file};
    u32 cookie = 0;
    EXPECT_EQ(pathcookie_get(&path, &cookie), -einval);  // no user yet
    pathcookie_user* a = pathcookie_user_register();
    pathcookie_user* b = pathcookie_user_register();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(pathcookie_get(&path, &cookie), 0);
    u32 again = 0;
    ASSERT_EQ(pathcookie_get(&path, &again), 0);
    EXPECT_EQ(again, cookie);
    EXPECT_TRUE(file->flags & de_has_cookie);
    char* buffer = reinterpret_cast<char*>(user_good);
    struct {
        u64 cookie;
        u32 length;
        long want;
    } cases[] = {
        {cookie, 64, 6},                        // "/file" and its zero
        {cookie | (u64(0xabcd) << 32), 64, 6},  // the high word is not looked at
        {cookie, 6, 6},
        {cookie, 5, -erange},
        {cookie + 64, 64, -einval},
    };
    for (auto& c : cases) {
        memset(buffer, 0x55, 64);
        EXPECT_EQ(pathcookie_lookup_call(u32(c.cookie), u32(c.cookie >> 32), buffer, c.length), c.want);
        if (c.want > 0) {
            EXPECT_STREQ(buffer, "/file");
        }
    }
    EXPECT_EQ(pathcookie_lookup_syscall(cookie, reinterpret_cast<char*>(user_bad), 64), -efault);
    become(1000, 1000, false);
    EXPECT_EQ(pathcookie_lookup_syscall(cookie, buffer, 64), -eperm);
    become(0, 0, true);
    pathcookie_user_unregister(a);
    EXPECT_EQ(pathcookie_lookup_syscall(cookie, buffer, 64), 6);  // one user is left
    pathcookie_user_unregister(b);
    EXPECT_FALSE(file->flags & de_has_cookie);
    EXPECT_EQ(pathcookie_lookup_syscall(cookie, buffer, 64), -einval);
    direntry_put(file);
    unmount(m);
}

}  // namespace
}  // namespace kern
