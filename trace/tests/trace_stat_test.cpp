// Statistics snapshots in the provider's compare order, and kept message formats shared by
// equal texts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "trace/trace_formats.h"
#include "trace/trace_stat.h"

namespace kern {
namespace {

class trace_stat_test : public fake_slab_test {};

// The callbacks below hand out pointers into this vector, and snapshot nodes keep those pointers,
// so a snapshot must be read before the vector is assigned again.
std::vector<int> values;
void* first() { return values.empty() ? nullptr : &values[0]; }
// The previous entry is ignored and the index alone picks the next one; first() has already given
// entry 0. An index past the end gives null, which ends the walk.
void* next(void*, int i) { return size_t(i) < values.size() ? &values[size_t(i)] : nullptr; }
// Positive when a is larger, which the snapshot places first; the small values used here cannot
// overflow the subtraction.
int subtract(void* a, void* b) { return *static_cast<int*>(a) - *static_cast<int*>(b); }
int show(text_iterator*, void*) { return 0; }

std::vector<int> order_of(stat_file_record* s) {
    std::vector<int> out;
    for (rbtree_node* n = rbtree_first(&s->stat_root); n; n = rbtree_next(n))
        out.push_back(**reinterpret_cast<int**>(n + 1));   // the entry follows the node
    return out;
}

TEST_F(trace_stat_test, snapshots_sorted_largest_first_or_in_the_providers_order) {
    stat_tracer_ops sorted = {.name = "sorted", .stat_start = first, .stat_next = next, .stat_cmp = subtract,
                              .stat_show = show};
    stat_tracer_ops plain = {.name = "plain", .stat_start = first, .stat_next = next, .stat_show = show};
    stat_file_record s{};
    mutex_init(&s.stat_mutex);
    struct row {
        stat_tracer_ops* ops;
        std::vector<int> in, out;
    } rows[] = {
        {&sorted, {3, 1, 2}, {3, 2, 1}},
        {&sorted, {}, {}},
        {&sorted, {5, 7, 5, 9}, {9, 7, 5, 5}},
        {&plain, {3, 1, 2}, {3, 1, 2}},
    };
    // The same record is reused without a free between rows, so each take must replace the last
    // result: the empty second row would otherwise still show 3, 2, 1.
    for (const row& r : rows) {
        values = r.in;
        s.ts = r.ops;
        ASSERT_EQ(stat_snapshot_take(&s), 0);
        EXPECT_EQ(order_of(&s), r.out);
    }
    // Equal entries: the newest first.
    values = {5, 5};
    s.ts = &sorted;
    ASSERT_EQ(stat_snapshot_take(&s), 0);
    rbtree_node* n = rbtree_first(&s.stat_root);
    // Both values are 5, so only the entry's address can tell which one came first.
    EXPECT_EQ(*reinterpret_cast<int**>(n + 1), &values[1]);
    stat_snapshot_free(&s);

    // Without stat_next and stat_show the provider is refused with -22.
    stat_tracer_ops incomplete = {.name = "x", .stat_start = first};
    EXPECT_EQ(statistics_tracer_add(&incomplete), -22);
    EXPECT_EQ(statistics_tracer_add(&sorted), 0);
    EXPECT_EQ(statistics_tracer_add(&sorted), -22) << "twice";
    statistics_tracer_remove(&sorted);
    EXPECT_EQ(statistics_tracer_add(&sorted), 0);
    // The ops live on this test's stack, so they must leave the registry before the test returns.
    statistics_tracer_remove(&sorted);
}

TEST_F(trace_stat_test, equal_formats_share_one_kept_copy) {
    // Separate arrays guarantee different addresses for the equal texts; the compiler could merge
    // two identical literals, and the pointer checks would then prove nothing.
    char a_text[] = "count %d\n", b_text[] = "count %d\n", c_text[] = "other %s";
    const char* mod_a[] = {a_text, nullptr};
    const char* mod_b[] = {b_text, c_text};
    trace_formats_keep(mod_a, 2);
    trace_formats_keep(mod_b, 2);
    EXPECT_NE(mod_a[0], a_text) << "moved onto the kept copy";
    EXPECT_STREQ(mod_a[0], "count %d\n");
    EXPECT_EQ(mod_a[0], mod_b[0]) << "one copy for both";
    EXPECT_EQ(mod_a[1], nullptr);
    EXPECT_STREQ(mod_b[1], "other %s");
    EXPECT_NE(mod_b[1], mod_b[0]);
}

}  // namespace
}  // namespace kern
