// The extent tree's trace points at their operations, on mke2fs-built images: probes attached
// by name see a lookup's begin, cache traffic, answering extent and end with debugfs's
// blocks; the node reads of a fresh deep tree name its index nodes; a truncation to nothing
// frees every extent debugfs lists and every node below the root, between one start and one
// end; a write at the head of an unwritten extent fires its handling, conversion and the
// neighbour's take-over; an indirect-mapped file's lookups fire the indirect pair.
#include "ext4/extents/e4_extent_trace.h"
#include "ext4/extents/tests/e4_extent_fixture.h"
#include "sched/rcu/rcu.h"
#include "trace/tracepoint.h"

namespace kern {
namespace {

// One recorded firing. Each probe fixes the order of its arguments in v, widened to u64, and the
// tests compare v whole or by index, so reordering a probe's list means changing the expectations
// that read it.
struct seen {
    std::string event;
    u32 ino;
    std::vector<u64> v;
};
// Shared by the probes and the tests. Probes append in firing order, which gives front() and
// back() their meaning; a test clears it just before the operation it wants to watch.
std::vector<seen> fired;

// The data pointer is the event name that attach() registered with the probe.
const char* name_of(void* data) { return static_cast<const char*>(data); }
void map_begin(void* d, const inode_record* i, u32 logical, u32 length, u32 flags) {
    fired.push_back({name_of(d), i->number, {logical, length, flags}});
}
// The request is read when the event fires, so physical and length are those the mapping ended
// with. The result is sign-extended: a failure of -5 would be stored as 0xfffffffffffffffb, not as
// a small count.
void map_end(void* d, const inode_record* i, const e4_map_request* m, s32 result) {
    fired.push_back({name_of(d), i->number, {m->logical, m->physical, m->length, u64(s64(result))}});
}
void cache_lookup(void* d, const inode_record* i, u32 logical, s32 found) {
    fired.push_back({name_of(d), i->number, {logical, u64(found)}});
}
void cache_put(void* d, const inode_record* i, u32 first, u32 length, u64 start) {
    fired.push_back({name_of(d), i->number, {first, length, start}});
}
// Start and length go through the helpers, not the raw fields. The length comes out as a plain
// block count for unwritten extents too, as the 100 expected of one further down shows.
void extent_show(void* d, const inode_record* i, const e4_extent_leaf* e) {
    fired.push_back({name_of(d), i->number, {e->first_block, e4_ext_start(e), e4_ext_length(e)}});
}
void extent_load(void* d, const inode_record* i, u32 logical, u64 node) {
    fired.push_back({name_of(d), i->number, {logical, node}});
}
// The truncation test indexes this layout: 0 to 2 are the extent's first block, start and length,
// 3 and 4 the removed range, 5 the partial value.
void blocks_remove(void* d, const inode_record* i, const e4_extent_leaf* e, u32 from, u32 to, u64 partial) {
    fired.push_back({name_of(d), i->number, {e->first_block, e4_ext_start(e), e4_ext_length(e), from, to, partial}});
}
void leaf_remove(void* d, const inode_record* i, u32 start, const e4_extent_leaf*, u64 partial) {
    fired.push_back({name_of(d), i->number, {start, partial}});
}
void index_remove(void* d, const inode_record* i, u64 node) { fired.push_back({name_of(d), i->number, {node}}); }
void space_remove(void* d, const inode_record* i, u32 start, s32 depth) {
    fired.push_back({name_of(d), i->number, {start, u64(depth)}});
}
void space_removed(void* d, const inode_record* i, u32 start, s32 depth, u32 partial, u16 entries) {
    fired.push_back({name_of(d), i->number, {start, u64(depth), partial, entries}});
}

void unwritten_handle(void* d, const inode_record* i, const e4_map_request* m, u32 flags, u32 allocated, u64 newblock) {
    fired.push_back({name_of(d), i->number, {m->logical, m->length, flags, allocated, newblock}});
}
void unwritten_convert(void* d, const inode_record* i, const e4_map_request* m, const e4_extent_leaf* e) {
    fired.push_back({name_of(d), i->number, {m->logical, m->length, e->first_block, e4_ext_length(e), e4_ext_start(e)}});
}
// Two extents in one record: the request takes slots 0 and 1, the unwritten extent 2 to 4, and the
// written neighbour 5 to 7.
void unwritten_convert_fast(void* d, const inode_record* i, const e4_map_request* m, const e4_extent_leaf* u,
                            const e4_extent_leaf* w) {
    fired.push_back({name_of(d), i->number,
                     {m->logical, m->length, u->first_block, e4_ext_length(u), e4_ext_start(u), w->first_block,
                      e4_ext_length(w), e4_ext_start(w)}});
}

class E4ExtentEventSites : public e4_extent_test {
protected:
    // The size here, the end pointer table + 16 in SetUp and the list of attach calls must change
    // together. An array larger than its initialisers would hold null entries, which TearDown
    // dereferences for their names.
    tracepoint_record* table[16] = {&tracepoint_e4_ev_unwritten_handle, &tracepoint_e4_ev_unwritten_convert,
                                    &tracepoint_e4_ev_unwritten_convert_fast,
                                    &tracepoint_e4_ev_extent_map_begin,   &tracepoint_e4_ev_extent_map_end,
                                    &tracepoint_e4_ev_indirect_map_begin, &tracepoint_e4_ev_indirect_map_end,
                                    &tracepoint_e4_ev_extent_cache_lookup, &tracepoint_e4_ev_extent_cache_put,
                                    &tracepoint_e4_ev_extent_show,        &tracepoint_e4_ev_extent_load,
                                    &tracepoint_e4_ev_extent_blocks_remove, &tracepoint_e4_ev_extent_leaf_remove,
                                    &tracepoint_e4_ev_extent_index_remove, &tracepoint_e4_ev_extent_space_remove,
                                    &tracepoint_e4_ev_extent_space_removed};
    void SetUp() override {
        e4_extent_test::SetUp();
        // Set ahead of the attach calls, because those pass only a name and not the record itself.
        tracepoint_builtin_table_set(table, table + 16);
        attach(unwritten_handle, &tracepoint_e4_ev_unwritten_handle);
        attach(unwritten_convert, &tracepoint_e4_ev_unwritten_convert);
        attach(unwritten_convert_fast, &tracepoint_e4_ev_unwritten_convert_fast);
        attach(map_begin, &tracepoint_e4_ev_extent_map_begin);
        attach(map_end, &tracepoint_e4_ev_extent_map_end);
        // The indirect events reuse the two mapping probes; only the name carried as data tells
        // their records from the extent ones.
        attach(map_begin, &tracepoint_e4_ev_indirect_map_begin);
        attach(map_end, &tracepoint_e4_ev_indirect_map_end);
        attach(cache_lookup, &tracepoint_e4_ev_extent_cache_lookup);
        attach(cache_put, &tracepoint_e4_ev_extent_cache_put);
        attach(extent_show, &tracepoint_e4_ev_extent_show);
        attach(extent_load, &tracepoint_e4_ev_extent_load);
        attach(blocks_remove, &tracepoint_e4_ev_extent_blocks_remove);
        attach(leaf_remove, &tracepoint_e4_ev_extent_leaf_remove);
        attach(index_remove, &tracepoint_e4_ev_extent_index_remove);
        attach(space_remove, &tracepoint_e4_ev_extent_space_remove);
        attach(space_removed, &tracepoint_e4_ev_extent_space_removed);
        // Last, so that neither an earlier test's records nor anything fired during set-up is
        // counted.
        fired.clear();
    }
    // Undoes SetUp in reverse: the probes go while the table is still set, one commit and one run
    // of the RCU callbacks follow the whole loop, then the table is withdrawn, and the base
    // fixture ends last.
    void TearDown() override {
        for (tracepoint_record* p : table) tracepoint_probe_remove(p->name, nullptr, nullptr);
        tracepoint_pending_commit();
        rcu_callbacks_run();
        tracepoint_builtin_table_set(nullptr, nullptr);
        e4_extent_test::TearDown();
    }
    // The cast to void* drops the probe's type, so the compiler cannot check it against the event.
    // A probe's parameters must match the event's arguments in number, order and type.
    template <typename F>
    static void attach(F* probe, tracepoint_record* p) {
        // The probe's data is the event's name, so one probe serves both events of a class.
        ASSERT_EQ(tracepoint_probe_add(p->name, reinterpret_cast<void*>(probe), const_cast<char*>(p->name)), 0);
    }
    // Returns copies in firing order, so a result stays usable after fired is cleared. An event
    // that never fired gives an empty vector, hence the size checks before any [0].
    static std::vector<seen> of(const std::string& event) {
        std::vector<seen> out;
        for (const seen& s : fired)
            if (s.event == event) out.push_back(s);
        return out;
    }
    // debugfs's nodes below the root of a file: the index entries' child blocks.
    std::vector<u64> index_children(const std::string& path) {
        std::string out = shell_output("debugfs -R 'ex " + path + "' " + s.image + " 2>/dev/null");
        // Captures the row's level, the tree's depth and the number after the logical range. In an
        // index row that number is the child block; in a leaf row it is the extent's physical
        // start.
        std::regex entry(R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+\d+\s+-\s+\d+\s+(\d+))");
        std::vector<u64> nodes;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch mt;
            // Keeps index rows only. In a tree of depth 2, rows 0/2 and 1/2 pass and leaf rows 2/2
            // do not; a file whose extents all sit in the root has only 0/0 rows and yields
            // nothing.
            if (std::regex_search(line, mt, entry) && std::stoul(mt[1]) < std::stoul(mt[2]))
                nodes.push_back(std::stoull(mt[3]));
        }
        return nodes;
    }
};

TEST_F(E4ExtentEventSites, a_lookup_fires_begin_cache_extent_and_end_with_the_volume_blocks) {
    tree_file("dense", {{0, 100 * 1024}});
    ASSERT_TRUE(s.make(recipe_1k, 16384, true));
    u32 ino = ino_of("/dense");
    u64 start = bmap("/dense", 0);
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    // The same lookup twice: the first pass must walk the tree, the second is answered by the
    // cache. The pass number doubles as the expected found value.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        fired.clear();
        e4_map_request mr{0, 10, 50, 0};
        ASSERT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), 50);
        auto begin = of("e4_ev_extent_map_begin"), end = of("e4_ev_extent_map_end");
        auto lookup = of("e4_ev_extent_cache_lookup");
        ASSERT_EQ(begin.size(), 1u);
        ASSERT_EQ(end.size(), 1u);
        ASSERT_EQ(lookup.size(), 1u);
        EXPECT_EQ(begin[0].ino, ino);
        EXPECT_EQ(begin[0].v, (std::vector<u64>{10, 50, 0}));
        // Logical, physical, length, result. The extent has 90 blocks left from block 10, but the
        // answer is cut to the 50 asked for.
        EXPECT_EQ(end[0].v, (std::vector<u64>{10, start + 10, 50, 50}));
        EXPECT_EQ(lookup[0].v, (std::vector<u64>{10, u64(pass)}));   // the first walk fills the cache
        EXPECT_EQ(fired.front().event, "e4_ev_extent_map_begin");
        EXPECT_EQ(fired.back().event, "e4_ev_extent_map_end");
        if (pass == 0) {
            auto show = of("e4_ev_extent_show"), put = of("e4_ev_extent_cache_put");
            ASSERT_EQ(show.size(), 1u);
            ASSERT_EQ(put.size(), 1u);
            EXPECT_EQ(show[0].v, (std::vector<u64>{0, start, 100}));
            // The whole extent is cached, not just blocks 10 to 59, so a later lookup anywhere in
            // 0 to 99 can hit.
            EXPECT_EQ(put[0].v, (std::vector<u64>{0, 100, start}));
        } else {
            // A cache hit does not reach the tree, so no extent is shown.
            EXPECT_TRUE(of("e4_ev_extent_show").empty());
        }
    }
    inode_put(inode);
    finish4_released();
}

TEST_F(E4ExtentEventSites, a_truncation_to_nothing_frees_every_listed_extent_and_node) {
    // Three blocks of every four: 750 extents, in leaves under an index node.
    std::vector<std::pair<u64, u64>> pieces;
    // Piece i covers blocks 4i to 4i+2, and the hole at 4i+3 keeps neighbours from merging. A 1
    // KiB node holds at most (1024 - 12) / 12 = 84 entries, so 750 extents need at least 9 leaves,
    // more than the 4 entries that fit in the inode's root.
    for (u64 i = 0; i < 750; i++) pieces.push_back({i * 4096, 3072});
    tree_file("frag", pieces);
    ASSERT_TRUE(s.make(recipe_1k, 16384, true));
    u32 ino = ino_of("/frag");
    // Runs and nodes are listed before the mount, while the file still has them; they are the
    // reference for what the truncation must free.
    std::vector<ext_run> runs = disk_runs("/frag");
    std::vector<u64> nodes = index_children("/frag");
    ASSERT_GE(runs.size(), 750u);   // the volume may split a few more
    ASSERT_FALSE(nodes.empty());
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    // Taken before the truncation empties the tree, since both the start and the end events are
    // expected to carry this depth.
    s32 depth = e4_ext_tree_depth(e4_i(inode)->block_map);
    // The first lookup reads the nodes on its way down, each one from the volume.
    fired.clear();
    // Block 2000 is 4 * 500, the first block of piece 500, so it is mapped; 2003 would be a hole.
    e4_map_request mr{0, 2000, 1, 0};
    ASSERT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), 1);
    auto loads = of("e4_ev_extent_load");
    // One read for each level below the root. The root lies in the inode and needs none.
    EXPECT_EQ(loads.size(), u32(depth));
    for (const seen& l : loads) {
        EXPECT_EQ(l.v[0], 2000u);
        EXPECT_NE(std::find(nodes.begin(), nodes.end(), l.v[1]), nodes.end()) << l.v[1];
    }
    fired.clear();
    ASSERT_EQ(truncate(inode, 0), 0);
    auto begin = of("e4_ev_extent_space_remove"), end = of("e4_ev_extent_space_removed");
    ASSERT_FALSE(begin.empty());
    ASSERT_EQ(begin.size(), end.size());   // once per walk, restarts included
    EXPECT_EQ(begin[0].ino, ino);
    EXPECT_EQ(begin[0].v, (std::vector<u64>{0, u64(depth)}));
    EXPECT_EQ(end.back().v, (std::vector<u64>{0, u64(depth), 0, 0}));   // nothing pending, an empty root
    std::vector<ext_run> freed;
    for (const seen& b : of("e4_ev_extent_blocks_remove")) {
        EXPECT_EQ(b.v[3], b.v[0]);                 // from the extent's first block
        // The range is inclusive: an extent of 3 blocks at 2000 goes as 2000 to 2002. Both checks
        // together say that each extent is freed in one piece.
        EXPECT_EQ(b.v[4], b.v[0] + b.v[2] - 1);    // to its last
        freed.push_back({b.v[0], b.v[1], b.v[2], false});
    }
    // Sorted by logical block, so the comparison does not depend on the order in which the walk
    // frees extents.
    std::sort(freed.begin(), freed.end(), [](const ext_run& a, const ext_run& b) { return a.logical < b.logical; });
    EXPECT_EQ(runs_diff(merged(freed), runs), "");
    std::vector<u64> removed;
    for (const seen& i : of("e4_ev_extent_index_remove")) removed.push_back(i.v[0]);
    std::sort(removed.begin(), removed.end());
    std::sort(nodes.begin(), nodes.end());
    // Equality of the sorted lists catches a node that was missed as well as one removed twice.
    EXPECT_EQ(removed, nodes);
    auto leaves = of("e4_ev_extent_leaf_remove");
    EXPECT_FALSE(leaves.empty());
    for (const seen& l : leaves) EXPECT_EQ(l.v, (std::vector<u64>{0, 0})) << "the range's start, no cluster";
    inode_put(inode);
    finish4_released();
    std::string out;
    // Checked only after the volume has been released, so that fsck reads the final image; its
    // output is printed on failure.
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

// A write at the head of an unwritten extent whose left neighbour is initialised and adjacent:
// the handling of the unwritten extent, its conversion, and the neighbour taking the blocks.
TEST_F(E4ExtentEventSites, a_write_into_an_unwritten_extent_fires_its_handling_and_conversion) {
    tree_file("f", {{0, 1024}});
    ASSERT_TRUE(s.make(recipe_1k, 16384, true));
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    u32 ino = ino_of("/f");
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    // Raises both the in-memory and the on-disk size to 1000 blocks, so that blocks 100 to 299
    // used below lie inside the file.
    inode_size_write(inode, 1000 * 1024);
    e4_i(inode)->disk_size = 1000 * 1024;
    // Runs one mapping in a handle of its own and stops it before returning, so each step is
    // finished when the next begins. The caller gets the block count back and finds the physical
    // block in mr.
    auto map = [&](u32 block, u32 want, u32 flags, e4_map_request* mr) {
        journal2_handle* h = e4_handle_start_inode(inode, e4_chunk_credits(inode, want) + 8);
        EXPECT_FALSE(is_err(h));
        *mr = {0, block, want, 0};
        int n = e4_blocks_map(h, inode, mr, flags);
        EXPECT_EQ(E4_HANDLE_STOP(h), 0);
        return n;
    };
    e4_map_request mr{};
    ASSERT_EQ(map(100, 100, e4_get_create, &mr), 100);
    u64 p100 = mr.physical;
    ASSERT_EQ(map(200, 100, e4_get_create | e4_get_unwritten_ext, &mr), 100);
    // The neighbour can take the blocks over only if they follow its own both logically and
    // physically: 199 at p100 + 99, then 200 at p100 + 100.
    ASSERT_EQ(mr.physical, p100 + 100) << "the test needs contiguous blocks";
    fired.clear();
    // Blocks 200 to 202 are the head of the unwritten extent. Moving them leaves the written
    // neighbour with 103 blocks and the unwritten rest with 97, starting at 203.
    ASSERT_EQ(map(200, 3, e4_get_create, &mr), 3);
    auto handle = of("e4_ev_unwritten_handle"), convert = of("e4_ev_unwritten_convert"),
         fast = of("e4_ev_unwritten_convert_fast");
    // The mapping looks without allocating first, then again to convert.
    ASSERT_EQ(handle.size(), 2u);
    ASSERT_EQ(convert.size(), 1u);
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(handle[0].ino, ino);
    // Flags are 0 in this first look and e4_get_create in the second. The 100 is what the
    // unwritten extent holds from block 200 on, not the 3 blocks asked for.
    EXPECT_EQ(handle[0].v, (std::vector<u64>{200, 3, 0, 100, p100 + 100}));
    EXPECT_EQ(handle[1].v, (std::vector<u64>{200, 3, e4_get_create, 100, p100 + 100}));
    EXPECT_EQ(convert[0].v, (std::vector<u64>{200, 3, 200, 100, p100 + 100}));
    // Both extents are recorded as they were before the move, still 100 blocks each.
    EXPECT_EQ(fast[0].v, (std::vector<u64>{200, 3, 200, 100, p100 + 100, 100, 100, p100}));
    inode_put(inode);
    finish4_released();
}

TEST_F(E4ExtentEventSites, an_indirect_file_fires_the_indirect_pair) {
    tree_file("old", {{0, 20 * 1024}});
    ASSERT_TRUE(s.make("-t ext4 -O ^extent,^64bit,^metadata_csum -b 1024 -J size=1", 16384, true));
    u32 ino = ino_of("/old");
    // The physical block of logical block 3 itself, so the expected end event adds no offset. With
    // 12 direct pointers in the inode, block 3 needs no indirect block.
    u64 start = bmap("/old", 3);
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    fired.clear();   // the journal's blocks were mapped at the mount
    e4_map_request mr{0, 3, 1, 0};
    ASSERT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), 1);
    auto begin = of("e4_ev_indirect_map_begin"), end = of("e4_ev_indirect_map_end");
    ASSERT_EQ(begin.size(), 1u);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(begin[0].ino, ino);
    EXPECT_EQ(begin[0].v, (std::vector<u64>{3, 1, 0}));
    EXPECT_EQ(end[0].v, (std::vector<u64>{3, start, 1, 1}));
    // A file is mapped by one scheme or the other, so the extent pair must stay silent here.
    EXPECT_TRUE(of("e4_ev_extent_map_begin").empty());
    inode_put(inode);
    finish4_released();
}

}  // namespace
}  // namespace kern
