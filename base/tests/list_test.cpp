// The intrusive list: order of the add forms, splices and the poison left by removal.
#include "base/lib/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace kern {
namespace {

struct entry {
    int v;
    list_node link;
};

// The macro steps from each link back to the entry around it, so the result holds payloads in list
// order without the head.
std::vector<int> values(list_node* h) {
    std::vector<int> out;
    list_for_each_entry(e, h, entry, link) out.push_back(e->v);
    return out;
}

TEST(List, AddDelPoisonSplice) {
    list_node a = KERN_LIST_HEAD_INIT(a);
    list_node b;
    list_init(&b);
    entry e[6];
    for (int i = 0; i < 6; ++i) e[i].v = i;
    list_add_tail(&e[0].link, &a);
    list_add_tail(&e[1].link, &a);
    // Goes in right behind the head, so 2 comes out before 0 and 1.
    list_add(&e[2].link, &a);
    EXPECT_EQ(values(&a), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(list_count(&a), 3u);

    list_del(&e[0].link);
    EXPECT_EQ(reinterpret_cast<uptr>(e[0].link.next), 0x00100100u);
    EXPECT_EQ(reinterpret_cast<uptr>(e[0].link.prev), 0x00200200u);
    EXPECT_TRUE(list_is_poisoned(&e[0].link));

    list_add_tail(&e[3].link, &b);
    list_add_tail(&e[4].link, &b);
    // Appends 3 and 4 behind 2, 1 and leaves b initialised, which lets b take entry 5 below.
    list_splice_tail_init(&b, &a);
    EXPECT_TRUE(list_empty(&b));
    EXPECT_EQ(values(&a), (std::vector<int>{2, 1, 3, 4}));
    list_add_tail(&e[5].link, &b);
    list_splice_init(&b, &a);
    EXPECT_EQ(values(&a), (std::vector<int>{5, 2, 1, 3, 4}));

    // 5, 2, 1, 3, 4 becomes 2, 1, 3, 4, 5, and moving 4 to the front gives 4, 2, 1, 3, 5.
    list_move_tail(&e[5].link, &a);
    list_move(&e[4].link, &a);
    EXPECT_EQ(values(&a), (std::vector<int>{4, 2, 1, 3, 5}));

    // The safe form fetches the next entry before the body runs. list_del_init points the removed
    // link at itself, so a plain walk would never leave it.
    list_for_each_entry_safe(x, tmp, &a, entry, link) if (x->v % 2) list_del_init(&x->link);
    EXPECT_EQ(values(&a), (std::vector<int>{4, 2}));
    EXPECT_TRUE(list_empty(&e[1].link));
    std::vector<int> back;
    list_for_each_entry_reverse(x, &a, entry, link) back.push_back(x->v);
    EXPECT_EQ(back, (std::vector<int>{2, 4}));
    EXPECT_FALSE(list_is_singular(&a));
    list_del(&e[4].link);
    EXPECT_TRUE(list_is_singular(&a));
}

}  // namespace
}  // namespace kern
