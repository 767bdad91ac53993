// The reservation range rules: a table of the cases that matter, then a random sequence of
// change/add/truncate checked against a bitmap of promised indexes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "memory/huge/huge_pages.h"

namespace kern {

namespace {

// Owns one list of half-open ranges [from, to) for a test. The list links back to its own head, so
// an empty list has head.next equal to &head, which is where get() stops.
struct range_list {
    list_node head;
    range_list() { list_init(&head); }
    // The cut is the lowest s32, so no range starts before it and every node goes, also when a
    // failed ASSERT leaves the test early.
    ~range_list() { huge_resv_range_truncate(&head, s32(0x80000000u)); }
    void set(std::initializer_list<std::pair<s32, s32>> ranges) {
        for (auto [f, t] : ranges) {
            // Change runs before add: where no range reaches, it first puts an empty range at f
            // into the list. A failed ASSERT here returns from set() only, not from the calling
            // test.
            ASSERT_GE(huge_resv_range_change(&head, f, t), 0);
            huge_resv_range_add(&head, f, t);
        }
    }
    // Empty ranges are copied too, so a row can expect the {6, 6} that a change without an add
    // leaves behind.
    std::vector<std::pair<s32, s32>> get() const {
        std::vector<std::pair<s32, s32>> v;
        for (list_node* n = head.next; n != &head; n = n->next) {
            auto* r = container_of(n, huge_resv_range, link);
            v.push_back({r->from, r->to});
        }
        return v;
    }
};

using ranges = std::vector<std::pair<s32, s32>>;

class huge_resv_range_test : public fake_slab_test {};

}  // namespace

TEST_F(huge_resv_range_test, change_add_and_truncate_follow_the_rules) {
    enum op_kind { change, change_add, truncate };
    struct row {
        const char* what;
        ranges before;
        op_kind op;
        // Truncate takes from as its cut and ignores to. Cutting {0, 4}, {8, 12} at 2 removes 2 +
        // 4 = 6 indexes.
        s32 from, to;
        s32 result;
        ranges after;
    } rows[] = {
        {"change over a gap counts only the gap, list unchanged", {{0, 4}, {8, 12}}, change, 2, 10, 4, {{0, 4}, {8, 12}}},
        {"add over a gap merges into one range", {{0, 4}, {8, 12}}, change_add, 2, 10, 4, {{0, 12}}},
        {"truncate inside the first range", {{0, 4}, {8, 12}}, truncate, 2, 0, 6, {{0, 2}}},
        {"truncate past every range removes nothing", {{0, 4}, {8, 12}}, truncate, 20, 0, 0, {{0, 4}, {8, 12}}},
        {"truncate at a range's start removes it whole", {{0, 4}, {8, 12}}, truncate, 8, 0, 4, {{0, 4}}},
        {"change no range reaches inserts an empty range at the end", {{0, 4}}, change, 6, 9, 3, {{0, 4}, {6, 6}}},
        {"change before every range inserts an empty range first", {{8, 12}}, change, 1, 3, 2, {{1, 1}, {8, 12}}},
        {"change between ranges inserts in order", {{0, 2}, {10, 12}}, change, 4, 6, 2, {{0, 2}, {4, 4}, {10, 12}}},
        {"change already recorded is 0", {{0, 4}}, change, 1, 3, 0, {{0, 4}}},
        {"change touching a range's end extends it", {{0, 4}}, change_add, 4, 6, 2, {{0, 6}}},
        {"add spanning several ranges", {{0, 1}, {2, 3}, {4, 5}}, change_add, 0, 5, 2, {{0, 5}}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        range_list l;
        for (auto [f, t] : c.before) l.set({{f, t}});
        s32 got = 0;
        if (c.op == truncate) {
            got = huge_resv_range_truncate(&l.head, c.from);
        } else {
            got = huge_resv_range_change(&l.head, c.from, c.to);
            // A plain change skips the add, so the row sees the list as change alone leaves it.
            if (c.op == change_add) huge_resv_range_add(&l.head, c.from, c.to);
        }
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(l.get(), c.after);
    }
}

TEST_F(huge_resv_range_test, a_random_sequence_agrees_with_a_bitmap) {
    constexpr s32 span = 96;
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 rng(51);
    range_list l;
    std::vector<bool> model(span, false);
    for (int step = 0; step < 3000; step++) {
        // t may equal span so that the last index, 95, can be covered. f == t is a valid empty
        // request with nothing missing.
        s32 f = s32(rng() % span), t = s32(rng() % (span + 1));
        if (t < f) std::swap(f, t);
        u32 op = rng() % 4;
        // Of the four values, 0 and 1 change and add, 2 only changes, and 3 truncates. After a
        // lone change the model stays as it was, since an empty range promises no index.
        if (op < 3) {
            s32 missing = 0;
            for (s32 i = f; i < t; i++) missing += !model[i];
            ASSERT_EQ(huge_resv_range_change(&l.head, f, t), missing) << "step " << step;
            if (op < 2) {
                huge_resv_range_add(&l.head, f, t);
                for (s32 i = f; i < t; i++) model[i] = true;
            }
        } else {
            s32 removed = 0;
            // The comma matters: each bit is counted before it is cleared.
            for (s32 i = f; i < span; i++) removed += model[i], model[i] = false;
            ASSERT_EQ(huge_resv_range_truncate(&l.head, f), removed) << "step " << step;
        }
        // Sorted, never overlapping, and covering exactly the bitmap's indexes.
        std::vector<bool> seen(span, false);
        // Starts below the lowest index, 0, so the first range passes the order check.
        s32 last_to = -1;
        for (auto [from, to] : l.get()) {
            ASSERT_LE(from, to);
            // Equality lets ranges touch, and the check above lets them be empty; neither makes an
            // index count twice.
            ASSERT_GE(from, last_to);
            last_to = to;
            for (s32 i = from; i < to; i++) seen[i] = true;
        }
        ASSERT_EQ(seen, model) << "step " << step;
        // The window is drawn independently of the step's operation, so its ends can fall inside
        // ranges or gaps.
        s32 a = s32(rng() % span), b = s32(rng() % (span + 1));
        if (b < a) std::swap(a, b);
        s32 count = 0;
        for (s32 i = a; i < b; i++) count += model[i];
        ASSERT_EQ(huge_resv_range_count(&l.head, a, b), count);
    }
}

}  // namespace kern
