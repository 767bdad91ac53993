// Priority lists: ascending priority, first in first out among equals, and the short list of
// one leader per priority kept consistent through removals.
#include "base/lib/prio_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kern {
namespace {

struct waiter {
    int serial;
    prio_list_node node;
};

// Walks the full list and steps from each node out to its waiter, so tests can compare serials.
std::vector<int> order(const prio_list_head* h) {
    std::vector<int> out;
    list_for_each_entry(n, &h->node_list, prio_list_node, node_link)
        out.push_back(container_of(n, waiter, node)->serial);
    return out;
}

// The short list holds exactly the first node of each priority, in ascending order.
void check_leaders(const prio_list_head* h) {
    std::vector<const prio_list_node*> expect;
    int last = -1;
    // The full list is sorted, so a change of priority marks a leader. The other nodes must have a
    // prio_link that points at itself.
    list_for_each_entry(n, &h->node_list, prio_list_node, node_link) {
        if (expect.empty() || n->prio != last)
            expect.push_back(n);
        else
            ASSERT_TRUE(list_empty(&n->prio_link)) << "non-leader on the short list";
        last = n->prio;
    }
    std::vector<const prio_list_node*> got;
    // Walks the other chain, through prio_link, and compares node addresses, so a wrong node of
    // the right priority is noticed as well.
    list_for_each_entry(n, &h->prio_list, prio_list_node, prio_link) got.push_back(n);
    ASSERT_EQ(got, expect);
}

TEST(PrioList, SortedFifoAmongEquals) {
    prio_list_head h;
    prio_list_head_init(&h);
    const int prios[] = {5, 3, 5, 7, 3, 1, 7, 5};
    // Sized once, because the links point into the vector and would dangle if it grew.
    std::vector<waiter> w(std::size(prios));
    for (size_t i = 0; i < w.size(); ++i) {
        w[i].serial = int(i);
        prio_list_node_init(&w[i].node, prios[i]);
        prio_list_add(&w[i].node, &h);
        check_leaders(&h);
    }
    // By priority: serial 5 at 1, then 1 and 4 at 3, then 0, 2 and 7 at 5, then 3 and 6 at 7.
    EXPECT_EQ(order(&h), (std::vector<int>{5, 1, 4, 0, 2, 7, 3, 6}));
    EXPECT_EQ(prio_list_first(&h), &w[5].node);
    EXPECT_EQ(prio_list_last(&h), &w[6].node);
    // Removing a leader promotes the next of its priority.
    prio_list_del(&w[1].node, &h);
    check_leaders(&h);
    // Serial 4 already leads priority 3 in place of 1. Now 2 takes over priority 5 from 0.
    prio_list_del(&w[0].node, &h);
    check_leaders(&h);
    EXPECT_EQ(order(&h), (std::vector<int>{5, 4, 2, 7, 3, 6}));
    EXPECT_FALSE(prio_list_node_queued(&w[0].node));
}

TEST(PrioList, RandomAgainstStableSort) {
    std::mt19937 rng(3);
    prio_list_head h;
    prio_list_head_init(&h);
    std::vector<waiter> w(500);
    std::vector<std::pair<int, int>> ref;  // (prio, serial), stable by insertion
    std::vector<bool> queued(w.size());
    for (int step = 0; step < 3000; ++step) {
        int i = int(rng() % w.size());
        // Each step toggles one waiter, so a node is never added twice or removed while off the
        // list.
        if (queued[i]) {
            prio_list_del(&w[i].node, &h);
            // A serial occurs at most once in ref, so the search finds the right pair, and erasing
            // it keeps the insertion order of the others.
            ref.erase(std::find_if(ref.begin(), ref.end(), [&](auto& p) { return p.second == i; }));
        } else {
            w[i].serial = i;
            // Only 8 priorities for up to 500 nodes give long runs of equals, and a waiter may
            // return with another priority. It then queues behind its equals, just as ref appends
            // it at the end.
            prio_list_node_init(&w[i].node, int(rng() % 8));
            prio_list_add(&w[i].node, &h);
            ref.emplace_back(w[i].node.prio, i);
        }
        queued[i] = !queued[i];
        // The full comparison runs at 30 of the 3000 steps, which keeps the test quick.
        if (step % 100 == 0) {
            check_leaders(&h);
            auto sorted = ref;
            // Compares priorities only, so stability alone keeps equals in insertion order, the
            // order the list must show.
            std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
            std::vector<int> expect;
            for (auto& p : sorted) expect.push_back(p.second);
            ASSERT_EQ(order(&h), expect);
        }
    }
}

}  // namespace
}  // namespace kern
