// Radix tree: entries across node levels against std::map, -17, shrinking back to nothing,
// tags, ordered gang lookups and allocation failure (the tree must be left unchanged).
#include "base/lib/radix_tree.h"

#include "base/preempt.h"
#include "base/tests/node_counter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kern {
namespace {

// Checks a radix tree with 64 slots per node, largely by making the same changes to the tree and
// to a std::map and comparing the answers. The steps of a test share the fixture's root, while
// node_counter's static counters tell how many nodes are live and make allocations fail on demand.
// Each test deletes its own entries, because TearDown only drains the reserve and then expects an
// empty tree with no live nodes. Tags are checked per entry, at the root and, by a recursive walk,
// in the nodes between.
class Radix : public ::testing::Test {
protected:
    void SetUp() override {
        // The drain comes before the count is zeroed: nodes an earlier test left in the reserve
        // would otherwise be freed later and take the count below zero.
        radix_preload_drain();
        live_nodes = 0;
        radix_root_init(&root, alloc_kernel);
    }
    void TearDown() override {
        // Nodes waiting in the reserve are still live, so they go first; whatever the count shows
        // after that is a leak.
        radix_preload_drain();
        EXPECT_TRUE(radix_empty(&root));
        EXPECT_EQ(live_nodes, 0) << "nodes leaked";
    }
    // The 4 keeps index 0 from giving a null pointer, and the two lowest bits stay clear, unlike
    // in the 0x1001 that insertion refuses. item(0) is 4 and item(5) is 44.
    static void* item(unsigned long i) { return reinterpret_cast<void*>((i << 3) | 4); }
    testing::node_counter nodes;
    int& live_nodes = testing::node_counter::live;
    // A value of n lets n more node allocations succeed before one fails; -1 lifts the limit.
    int& fail_after = testing::node_counter::fail_after;
    radix_root root;
};

TEST_F(Radix, InsertLookupDeleteAcrossLevels) {
    // The keys sit on both sides of the points where six more index bits are needed: 63 and 64,
    // 4095 and 4096, 262143 and 262144. Five levels cover 30 bits, so 1 << 30 and above need a
    // sixth.
    const unsigned long keys[] = {0, 1, 63, 64, 4095, 4096, 262143, 262144, 1ul << 24, (1ul << 30) - 1,
                                  1ul << 30, 0x80000000ul, 0xfffffffeul, 0xfffffffful};
    std::map<unsigned long, void*> ref;
    for (unsigned long k : keys) {
        ASSERT_EQ(radix_insert(&root, k, item(k)), 0) << k;
        ref[k] = item(k);
        for (auto& [rk, rv] : ref)
            ASSERT_EQ(radix_lookup(&root, rk), rv) << rk;
    }
    for (unsigned long k : keys) {
        // The pointer offered differs from the stored one, so an insertion that returned -eexist
        // but still overwrote the slot would show in the next lookup.
        EXPECT_EQ(radix_insert(&root, k, item(k + 1)), -eexist);
        EXPECT_EQ(radix_lookup(&root, k), item(k));
        // Flipping bit 1 gives a neighbour in the same bottom node, such as 66 for 64. None of
        // these neighbours is in the list, so a near miss must find nothing.
        EXPECT_EQ(radix_lookup(&root, k ^ 2), ref.count(k ^ 2) ? ref[k ^ 2] : nullptr);
    }
    for (unsigned long k : keys) {
        EXPECT_EQ(radix_delete(&root, k), item(k));
        EXPECT_EQ(radix_delete(&root, k), nullptr);
        ref.erase(k);
        // Removing a key may free nodes and lower the tree, so the surviving keys are looked up
        // again after each deletion.
        for (auto& [rk, rv] : ref)
            ASSERT_EQ(radix_lookup(&root, rk), rv) << rk;
    }
    EXPECT_TRUE(radix_empty(&root));
}

TEST_F(Radix, ShrinksWhenHighEntriesGo) {
    ASSERT_EQ(radix_insert(&root, 5, item(5)), 0);
    ASSERT_EQ(root.node->shift, 0);
    ASSERT_EQ(radix_insert(&root, 1ul << 20, item(1)), 0);
    // A top node of shift 12 reaches index 2^18 - 1 and one of shift 18 reaches 2^24 - 1, so 2^20
    // needs shift 18.
    EXPECT_EQ(root.node->shift, 18);
    EXPECT_EQ(radix_delete(&root, 1ul << 20), item(1));
    EXPECT_EQ(root.node->shift, 0) << "top levels not dropped";
    // The bottom node is the top again and must not keep a link to the parent that was freed.
    EXPECT_EQ(root.node->parent, nullptr);
    EXPECT_EQ(radix_lookup(&root, 5), item(5));
    EXPECT_EQ(radix_lookup(&root, 1ul << 20), nullptr);
    radix_delete(&root, 5);
}

TEST_F(Radix, RejectsReservedEntries) {
    EXPECT_EQ(radix_insert(&root, 1, nullptr), -einval);
    EXPECT_EQ(radix_insert(&root, 1, reinterpret_cast<void*>(0x1001)), -einval);
    void* v = radix_value_entry(1234);
    EXPECT_TRUE(radix_is_value_entry(v));
    ASSERT_EQ(radix_insert(&root, 1, v), 0);
    EXPECT_EQ(radix_value_of(radix_lookup(&root, 1)), 1234u);
    radix_delete(&root, 1);
}

TEST_F(Radix, RandomAgainstMap) {
    std::mt19937 rng(11);
    std::map<unsigned long, void*> ref;
    for (int step = 0; step < 20000; ++step) {
        // Half the keys fall below 5000, so duplicates and successful deletions are common; the
        // rest spread over 32 bits and build tall, sparse paths.
        unsigned long k = (rng() & 1) ? rng() % 5000 : rng();
        if (rng() % 3) {
            int r = radix_insert(&root, k, item(k));
            ASSERT_EQ(r, ref.count(k) ? -eexist : 0);
            // Harmless after a refused insertion too, since the entry depends on the key alone.
            ref[k] = item(k);
        } else {
            ASSERT_EQ(radix_delete(&root, k), ref.count(k) ? ref[k] : nullptr);
            ref.erase(k);
        }
        if (step % 2000 == 0) {
            // One place more than the map has entries, so a lookup that returned too many would be
            // caught by the count.
            std::vector<void*> out(ref.size() + 1);
            std::vector<unsigned long> idx(ref.size() + 1);
            u32 n = radix_gang_lookup(&root, out.data(), idx.data(), 0, u32(out.size()));
            ASSERT_EQ(n, ref.size());
            u32 i = 0;
            for (auto& [rk, rv] : ref) {
                ASSERT_EQ(idx[i], rk);
                ASSERT_EQ(out[i], rv);
                ++i;
            }
        }
    }
    for (auto& [k, v] : ref)
        ASSERT_EQ(radix_delete(&root, k), v);
    EXPECT_TRUE(radix_empty(&root));
}

TEST_F(Radix, GangLookupFromAndMax) {
    for (unsigned long k : {3ul, 64ul, 65ul, 9000ul, 0xfffffffful})
        ASSERT_EQ(radix_insert(&root, k, item(k)), 0);
    void* out[8];
    unsigned long idx[8];
    ASSERT_EQ(radix_gang_lookup(&root, out, idx, 4, 8), 4u);
    EXPECT_EQ(idx[0], 64u);
    // The last entry sits at the highest 32-bit index, where a scan that stepped on and wrapped to
    // 0 would return entries again.
    EXPECT_EQ(idx[3], 0xfffffffful);
    ASSERT_EQ(radix_gang_lookup(&root, out, idx, 65, 2), 2u);
    EXPECT_EQ(idx[0], 65u);
    EXPECT_EQ(idx[1], 9000u);
    EXPECT_EQ(radix_gang_lookup(&root, out, idx, 0, 0), 0u);
    // 64 and 65 are taken, so the first hole upwards is 66 and, from 65 downwards, 63.
    EXPECT_EQ(radix_next_hole(&root, 64, 10), 66u);
    EXPECT_EQ(radix_prev_hole(&root, 65, 10), 63u);
    // Only index 64 is examined. The result, 65, is itself occupied, so a caller must compare the
    // result with its window before taking it for a hole.
    EXPECT_EQ(radix_next_hole(&root, 64, 1), 65u) << "bounded scan leaves the window";
    for (unsigned long k : {3ul, 64ul, 65ul, 9000ul, 0xfffffffful}) radix_delete(&root, k);
}

// Bounded searches against std::map::lower_bound: ranges inside one leaf, across leaf and node
// edges, reaching the top index, empty and reversed.
TEST_F(Radix, NextPresentWithinRange) {
    std::mt19937 rng(5);
    std::map<unsigned long, void*> ref;
    for (unsigned long k : {0ul, 63ul, 64ul, 4095ul, 4160ul, 262144ul, 0xfffffffful}) ref[k] = item(k);
    // Random keys may repeat; gathering them in the map first means each is inserted into the tree
    // just once.
    for (int i = 0; i < 300; ++i) {
        unsigned long k = rng() % 300000;
        ref[k] = item(k);
    }
    for (auto& [k, v] : ref)
        ASSERT_EQ(radix_insert(&root, k, v), 0);
    auto check = [&](unsigned long first, unsigned long last) {
        unsigned long at = 12345;
        bool found = radix_next_present(&root, first, last, &at);
        auto it = ref.lower_bound(first);
        bool want = first <= last && it != ref.end() && it->first <= last;
        ASSERT_EQ(found, want) << first << ".." << last;
        if (want) {
            ASSERT_EQ(at, it->first) << first << ".." << last;
        }
    };
    // Random keys stay below 300000, so the range from there to 0xfffffffe is empty, and raising
    // its end by one finds the top entry. The last pair is reversed and must find nothing.
    const unsigned long edges[][2] = {{1, 62}, {1, 63}, {0, 0}, {65, 4094}, {65, 4095}, {4096, 4159},
                                      {4096, 4160}, {4161, 262143}, {4161, 262144}, {300000, 0xfffffffe},
                                      {300000, 0xfffffffful}, {0xfffffffful, 0xfffffffful}, {64, 63}};
    for (auto& e : edges) check(e[0], e[1]);
    for (int i = 0; i < 20000; ++i) {
        unsigned long first = rng() % 310000;
        check(first, first + rng() % ((i & 1) ? 64 : 8192));
    }
    for (auto& [k, v] : ref)
        radix_delete(&root, k);
}

TEST_F(Radix, TagsPropagate) {
    for (unsigned long k : {1ul, 100ul, 70000ul})
        ASSERT_EQ(radix_insert(&root, k, item(k)), 0);
    EXPECT_FALSE(radix_tagged(&root, 0));
    EXPECT_EQ(radix_tag_set(&root, 100, 0), item(100));
    EXPECT_EQ(radix_tag_set(&root, 70000, 0), item(70000));
    EXPECT_EQ(radix_tag_set(&root, 1, 2), item(1));
    EXPECT_EQ(radix_tag_set(&root, 5, 0), nullptr);  // no entry: nothing tagged
    EXPECT_EQ(radix_tag_set(&root, 1, 3), nullptr);  // no such tag
    EXPECT_TRUE(radix_tagged(&root, 0));
    EXPECT_FALSE(radix_tagged(&root, 1));
    EXPECT_TRUE(radix_tagged(&root, 2));
    EXPECT_TRUE(radix_tag_get(&root, 100, 0));
    EXPECT_FALSE(radix_tag_get(&root, 1, 0));
    EXPECT_FALSE(radix_tag_get(&root, 101, 0));
    EXPECT_EQ(radix_tag_clear(&root, 100, 0), item(100));
    // The root's bit may go only when no entry below has the tag, so clearing 100 leaves it set
    // and deleting 70000 then removes it.
    EXPECT_TRUE(radix_tagged(&root, 0)) << "70000 still carries it";
    EXPECT_EQ(radix_delete(&root, 70000), item(70000));  // deletion clears its tags
    EXPECT_FALSE(radix_tagged(&root, 0));
    EXPECT_TRUE(radix_tagged(&root, 2));
    ASSERT_EQ(radix_insert(&root, 70000, item(70000)), 0);
    EXPECT_FALSE(radix_tag_get(&root, 70000, 0)) << "a new entry starts untagged";
    // Growing the tree keeps the tags of the old top.
    ASSERT_EQ(radix_insert(&root, 0x40000000ul, item(5)), 0);
    // 70000 fits under a top of shift 12, while 0x40000000 needs shift 30. The levels added above
    // must take over the old top's tag bits, or tagged searches from the root would miss index 1.
    EXPECT_TRUE(radix_tag_get(&root, 1, 2));
    EXPECT_TRUE(radix_tagged(&root, 2));
    for (unsigned long k : {1ul, 100ul, 70000ul, 0x40000000ul}) radix_delete(&root, k);
    EXPECT_FALSE(radix_tagged(&root, 2));
}

// Every node's tag bit for a slot is set exactly when something below that slot carries the
// tag: a stale bit costs lookups, a missing one hides entries.
bool tags_consistent(const radix_node* n, u32 tag, bool* any) {
    *any = false;
    for (u32 s = 0; s < radix_map_size; ++s) {
        // A tag's 64 bits lie in two 32-bit words: slot 40 is bit 8 of word 1.
        bool bit = n->tags[tag][s / 32] & (1u << (s % 32));
        bool below = false;
        // At shift 0 the slots hold entries, not nodes, so the walk must stop here. A tag bit on
        // an empty slot is an error.
        if (n->shift == 0) {
            if (bit && !n->slots[s])
                return false;
            below = bit;
        } else if (n->slots[s] && !tags_consistent(static_cast<const radix_node*>(n->slots[s]), tag, &below)) {
            return false;
        }
        // For an empty slot in an upper node nothing was walked and below is still false, so a bit
        // left set there fails too.
        if (bit != below)
            return false;
        *any |= below;
    }
    return true;
}

// Changes of a whole bottom node's tags at once, the tag copy over a range and the gang
// lookups that read on within a bottom node, against a model of every entry's tags.
TEST_F(Radix, RunTagChangesCopiesAndLookupsAgainstModel) {
    std::mt19937 rng(7);
    std::map<unsigned long, u32> model;  // index -> tag bits
    const unsigned long spans[] = {0, 64, 4096, 300000};
    for (unsigned long s : spans)
        for (unsigned long i = 0; i < 200; ++i)
            if (rng() % 3) {
                unsigned long k = s + i;
                // The spans starting at 0 and 64 overlap, so an index may come up twice.
                if (!model.count(k)) {
                    ASSERT_EQ(radix_insert(&root, k, item(k)), 0);
                    model[k] = 0;
                }
            }
    auto check = [&](const char* what) {
        for (u32 t = 0; t < radix_tag_count; ++t) {
            bool any = false;
            ASSERT_TRUE(tags_consistent(root.node, t, &any)) << what << " tag " << t;
            bool want = false;
            for (auto& [k, bits] : model) {
                want |= (bits >> t) & 1;
                ASSERT_EQ(radix_tag_get(&root, k, t), bool((bits >> t) & 1)) << what << " " << k << " tag " << t;
            }
            EXPECT_EQ(radix_tagged(&root, t), want) << what;
        }
    };
    for (int round = 0; round < 300; ++round) {
        // Rounds down to the first index of a bottom node: 300000 becomes 299968. Some bases fall
        // where no entry was ever inserted.
        unsigned long base = (spans[rng() % 4] + (rng() % 256)) & ~static_cast<unsigned long>(radix_map_mask);
        u64 on[radix_tag_count], off[radix_tag_count];
        for (u32 t = 0; t < radix_tag_count; ++t) {
            on[t] = rng() % 4 ? 0 : (u64(rng()) << 32 | rng()) & (u64(rng()) << 32 | rng());
            off[t] = rng() % 2 ? ~0ull : u64(rng()) << 32 | rng();
        }
        bool changed = radix_leaf_tags_change(&root, base, on, off);
        // False is accepted only when the model has no entry in these 64 indexes. A change that
        // happens to alter no bit must still return true if the bottom node is there.
        if (changed)
            for (auto it = model.lower_bound(base); it != model.lower_bound(base + radix_map_size); ++it)
                for (u32 t = 0; t < radix_tag_count; ++t) {
                    // Bit i of a mask stands for index base + i, so with base 4096 the entry at
                    // 4101 is bit 5.
                    u64 b = 1ull << (it->first - base);
                    // A bit in both masks ends up set, so on is tested before off. Bits for absent
                    // indexes must tag nothing.
                    if (on[t] & b)
                        it->second |= 1u << t;
                    else if (off[t] & b)
                        it->second &= ~(1u << t);
                }
        else
            EXPECT_EQ(model.lower_bound(base), model.lower_bound(base + radix_map_size)) << base;
        // A copy from tag 0 to tag 1 over a range, in pieces of at most `max`.
        unsigned long first = spans[rng() % 4] + rng() % 220, last = first + rng() % 300;
        u32 max = 1 + rng() % 70;
        unsigned long at = first;
        u32 copied = 0, n;
        // The call moves `at` forward, so the next one resumes there. A count below max means the
        // range is done; with 70 tagged entries and max 35 the calls return 35, 35 and 0.
        do {
            n = radix_range_tag_copy(&root, &at, last, max, 0, 1);
            copied += n;
        } while (n == max);
        u32 want = 0;
        // Entries that already had tag 1 are counted as well: the result is the number of tag 0
        // carriers in the range, not of bits changed.
        for (auto it = model.lower_bound(first); it != model.end() && it->first <= last; ++it)
            if (it->second & 1) {
                it->second |= 2;
                ++want;
            }
        EXPECT_EQ(copied, want) << first << ".." << last;
        if (round % 10 == 0)
            check("round");
        // Gang lookups from a random start, every entry and each tag, with slots.
        unsigned long from = spans[rng() % 4] + rng() % 256;
        u32 lmax = 1 + rng() % 150;
        // The extra pass with t equal to radix_tag_count asks for entries whatever their tags; the
        // slot lookup takes that value as no filter.
        for (u32 t = 0; t <= radix_tag_count; ++t) {
            std::vector<void*> out(lmax);
            std::vector<void**> slots(lmax);
            std::vector<unsigned long> idx(lmax), idx2(lmax);
            u32 got = t == radix_tag_count ? radix_gang_lookup(&root, out.data(), idx.data(), from, lmax)
                                           : radix_gang_lookup_tag(&root, out.data(), idx.data(), from, lmax, t);
            u32 got2 = radix_gang_lookup_slots(&root, slots.data(), idx2.data(), from, lmax, t);
            std::vector<unsigned long> want_idx;
            for (auto it = model.lower_bound(from); it != model.end() && want_idx.size() < lmax; ++it)
                if (t == radix_tag_count || (it->second >> t) & 1)
                    want_idx.push_back(it->first);
            ASSERT_EQ(got, want_idx.size()) << "tag " << t << " from " << from;
            ASSERT_EQ(got2, got);
            for (u32 i = 0; i < got; ++i) {
                ASSERT_EQ(idx[i], want_idx[i]);
                ASSERT_EQ(idx2[i], want_idx[i]);
                ASSERT_EQ(out[i], item(want_idx[i]));
                ASSERT_EQ(*slots[i], item(want_idx[i]));
            }
        }
        // Now and then an entry goes or comes, so bottom nodes empty and fill.
        if (rng() % 3 == 0 && !model.empty()) {
            auto it = model.lower_bound(spans[rng() % 4] + rng() % 200);
            if (it != model.end()) {
                ASSERT_EQ(radix_delete(&root, it->first), item(it->first));
                model.erase(it);
            }
        } else {
            unsigned long k = spans[rng() % 4] + rng() % 200;
            if (!model.count(k)) {
                ASSERT_EQ(radix_insert(&root, k, item(k)), 0);
                // A new entry starts with no tags even if the slot's former entry had some, which
                // the next check would expose.
                model[k] = 0;
            }
        }
    }
    check("end");
    // The null masks mean the misaligned index must be refused before either is read.
    EXPECT_FALSE(radix_leaf_tags_change(&root, 65, nullptr, nullptr)) << "not the start of a bottom node";
    for (auto& [k, bits] : model)
        radix_delete(&root, k);
}

TEST_F(Radix, AllocationFailureLeavesTreeUnchanged) {
    ASSERT_EQ(radix_insert(&root, 7, item(7)), 0);
    radix_node* top = root.node;
    // Raising the allowance by one per try moves the failure through each allocation of the
    // insertion in turn: 0 to 7 fail, 8 succeeds.
    for (int allow = 0; allow < 10; ++allow) {
        fail_after = allow;  // 2^24 needs four levels above the bottom node and a path of four
        int r = radix_insert(&root, 1ul << 24, item(1));
        if (r == 0) {
            EXPECT_EQ(allow, 8);
            break;
        }
        EXPECT_EQ(r, -enomem);
        EXPECT_EQ(root.node, top) << "tree changed by a failed insertion";
        EXPECT_EQ(radix_lookup(&root, 7), item(7));
        EXPECT_EQ(radix_lookup(&root, 1ul << 24), nullptr);
        // Left there, they would serve the next try, which would then succeed with fewer than
        // eight new allocations.
        radix_preload_drain();  // nodes of the failed try went to the reserve
    }
    fail_after = -1;
    EXPECT_EQ(radix_lookup(&root, 1ul << 24), item(1));
    radix_delete(&root, 1ul << 24);
    radix_delete(&root, 7);
}

TEST_F(Radix, PreloadMakesInsertionInfallible) {
    ASSERT_EQ(radix_preload(alloc_kernel), 0);
    EXPECT_NE(preempt_count(), 0) << "preload leaves preemption off";
    fail_after = 0;  // nothing more may be allocated
    // The two keys differ in their top bits and share only the top node. The first takes six nodes
    // and the second five more, so one preload has to cover eleven.
    EXPECT_EQ(radix_insert(&root, 0xfffffffful, item(1)), 0);
    EXPECT_EQ(radix_insert(&root, 3, item(3)), 0);
    radix_preload_end();
    EXPECT_EQ(preempt_count(), 0);
    fail_after = -1;
    EXPECT_EQ(radix_lookup(&root, 0xfffffffful), item(1));
    radix_delete(&root, 3);
    radix_delete(&root, 0xfffffffful);

    // The insertions used up reserve nodes, so refilling needs more than two allocations. No
    // radix_preload_end follows a failed preload, and TearDown's drain frees what it did obtain.
    fail_after = 2;
    EXPECT_EQ(radix_preload(alloc_kernel), -enomem);
    EXPECT_EQ(preempt_count(), 0) << "a failed preload re-enables preemption";
}

}  // namespace
}  // namespace kern
