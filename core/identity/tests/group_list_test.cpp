// Supplementary group lists: block layout at the size edges, unsigned sorting and search,
// and the two calls with their limits and faults.
#include <algorithm>
#include <random>

#include "core/identity/capability.h"
#include "core/identity/group_list.h"
#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

using group_test = identity_test;

TEST_F(group_test, lists_use_the_inline_block_up_to_32_ids_and_pages_of_1024_beyond) {
    struct {
        s32 count, blocks;
        bool inline_block;
    } cases[] = {{0, 1, true}, {32, 1, true}, {33, 1, false}, {1024, 1, false},
                 {1025, 2, false}, {65536, 64, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.count);
        supplementary_group_list* g = group_list_alloc(c.count);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->block_count, c.blocks);
        EXPECT_EQ(g->blocks[0] == g->inline_block, c.inline_block);
        if (c.count > 1024) {
            group_at(g, 1024) = 77;
            EXPECT_EQ(g->blocks[1][0], 77u);  // id 1024 opens the second block
        }
        group_list_put(g);
    }
    EXPECT_EQ(group_list_alloc(65537), nullptr);
    EXPECT_EQ(group_list_alloc(-1), nullptr);
}

TEST_F(group_test, ids_sort_in_unsigned_order_and_are_found) {
    supplementary_group_list* g = group_list_alloc(5);
    u32 ids[] = {4294967295u, 0, 7, 2147483648u, 3};
    for (int i = 0; i < 5; i++) group_at(g, i) = ids[i];
    group_list_sort(g);
    u32 want[] = {0, 3, 7, 2147483648u, 4294967295u};
    for (int i = 0; i < 5; i++) EXPECT_EQ(group_at(g, i), want[i]);
    for (u32 id : want) EXPECT_EQ(group_list_search(g, id), 1) << id;
    for (u32 id : {1u, 8u, 4294967294u}) EXPECT_EQ(group_list_search(g, id), 0) << id;
    EXPECT_EQ(group_list_search(nullptr, 0), 0);
    group_list_put(g);

    // Across blocks: a shuffled list of 3000 ids.
    std::mt19937 rng(7);
    std::vector<u32> many(3000);
    for (auto& v : many) v = rng();
    g = group_list_alloc(3000);
    for (int i = 0; i < 3000; i++) group_at(g, i) = many[i];
    group_list_sort(g);
    std::sort(many.begin(), many.end());
    for (int i = 0; i < 3000; i++) ASSERT_EQ(group_at(g, i), many[i]) << i;
    for (u32 v : many) ASSERT_EQ(group_list_search(g, v), 1);
    group_list_put(g);
}

TEST_F(group_test, setting_checks_capability_count_and_faults_before_changing_anything) {
    auto* ids = reinterpret_cast<u32*>(user_good);
    for (u32 i = 0; i < group_list_max; i++) ids[i] = group_list_max - i;
    const credentials* before = creds();
    struct {
        int count;
        const u32* list;
        int result;
    } refused[] = {{65537, ids, -einval}, {-1, ids, -einval}, {int(0x80000000), ids, -einval},
                   {4, reinterpret_cast<const u32*>(user_bad), -efault},
                   {1025, reinterpret_cast<const u32*>(user_bad - 4 * 1024), -efault}};
    for (auto& r : refused) {
        SCOPED_TRACE(r.count);
        EXPECT_EQ(supplementary_groups_set_call(r.count, r.list), r.result);
        EXPECT_EQ(creds(), before);
    }
    ASSERT_EQ(supplementary_groups_set_call(int(group_list_max), ids), 0);
    const supplementary_group_list* g = creds()->groups;
    EXPECT_EQ(g->id_count, 65536);
    EXPECT_EQ(group_at(g, 0), 1u);
    EXPECT_EQ(group_at(g, 65535), 65536u);

    auto* out = reinterpret_cast<u32*>(user_good);
    EXPECT_EQ(getgroups_call(0, out), 65536);
    EXPECT_EQ(getgroups_call(65535, out), -einval);
    EXPECT_EQ(getgroups_call(-1, out), -einval);
    EXPECT_EQ(getgroups_call(65536, reinterpret_cast<u32*>(user_bad)), -efault);
    ASSERT_EQ(getgroups_call(65536, out), 65536);
    EXPECT_EQ(out[1024], 1025u);

    EXPECT_EQ(group_member(300), 1);
    EXPECT_EQ(group_member(0), 1);  // the file-system gid
    EXPECT_EQ(group_member(70000), 0);
    EXPECT_EQ(group_member_effective(65536), 1);

    become(1000, 1000, false);
    EXPECT_EQ(supplementary_groups_set_call(1, ids), -eperm);
}

}  // namespace
}  // namespace kern
