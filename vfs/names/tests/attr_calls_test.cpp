// Attribute, time and statistics calls refusing bad arguments before touching any file, and
// link texts written to page 0 with a write end that stays short.
#include "base/lib/radix_tree.h"
#include "memory/cache/file_io.h"
#include "memory/cache/truncate.h"
#include "vfs/names/attr_calls.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

using attr_calls_test = vfs_test;

TEST_F(attr_calls_test, bad_arguments_are_refused_before_any_lookup) {
    // The name pointer is never read: a lookup would fault on it.
    const char* unreadable = reinterpret_cast<const char*>(0x10);
    for (int mode : {0x8, 0x10, -1, 0x17}) EXPECT_EQ(faccessat_call(descriptor_cwd, unreadable, mode), -einval);
    EXPECT_EQ(fchownat_call(descriptor_cwd, unreadable, 0, 0, 0x200), -einval);
    EXPECT_EQ(statfs_large_call(unreadable, 88, nullptr), -einval);
    EXPECT_EQ(fstatfs_large_call(0, 64, nullptr), -einval);
    u32 saved = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xffffffff;
    s32 omit_both[4] = {1, utime_omit, 2, utime_omit};
    EXPECT_EQ(utimensat_call(descriptor_cwd, unreadable, omit_both, 0), 0);  // nothing to do
    s32 too_many_ns[4] = {1, 1000000000, 2, 0};
    EXPECT_EQ(utimensat_call(descriptor_cwd, unreadable, too_many_ns, 0), -einval);
    s32 negative_ns[4] = {1, 0, 2, -1};
    EXPECT_EQ(utimensat_call(descriptor_cwd, unreadable, negative_ns, 0), -einval);
    s32 now[4] = {0, utime_now, 0, utime_now};
    EXPECT_EQ(utimensat_call(3, nullptr, now, 0x100), -einval);  // no path and no-follow
    EXPECT_EQ(utimensat_call(3, unreadable, now, 0x1), -einval);
    s32 micro[4] = {1, 1000000, 2, 0};
    EXPECT_EQ(utimes_at_call(descriptor_cwd, unreadable, micro), -einval);
    current_thread()->user_address_limit = saved;
}

// A mapping whose write end accepts `accepts[n]` bytes on its n-th call.
int write_end_calls;
u32 accepts[3];
int begin(open_file*, file_mapping_record* m, s64, u32, u32, page_record** page, void**) {
    *page = page_cache_lookup_or_add(m, 0, alloc_kernel);
    return *page ? 0 : -enomem;
}
int end(open_file*, file_mapping_record*, s64, u32, u32, page_record* page, void*) {
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return int(accepts[write_end_calls++]);
}
const file_mapping_operation_table short_ops = {.write_begin = begin, .write_end = end};

TEST_F(attr_calls_test, link_text_write_retries_a_short_write_end_once) {
    mount_public* m = mount_fresh();
    inode_record* inode = inode_new(m->sb);
    ASSERT_NE(inode, nullptr);
    inode->data.ops = &short_ops;
    const char text[] = "target/of/the/link";
    struct {
        u32 first, second;
        int result, calls;
    } cases[] = {
        {sizeof text - 1, 0, 0, 1},  // whole at once
        {3, sizeof text - 1, 0, 2},  // short, then whole on the retry
        {3, 3, -eio, 2},             // short twice: an error, not a loop
        {0, 0, -eio, 2},             // nothing accepted at all
    };
    for (auto& c : cases) {
        write_end_calls = 0;
        accepts[0] = c.first;
        accepts[1] = c.second;
        EXPECT_EQ(symlink_page_write(inode, text, sizeof text, true), c.result) << c.first << " " << c.second;
        EXPECT_EQ(write_end_calls, c.calls);
    }
    mapping_truncate_from(&inode->data, 0);
    inode_write_now(inode, 1);  // the written text marked it dirty
    inode_put(inode);
    unmount(m);
    radix_preload_drain();  // per-CPU tree nodes come from this test's memory
    rcu_callbacks_run();
}

}  // namespace
}  // namespace kern
