// ext4's inode, delayed-allocation, preallocation and journal events fire at their
// operations: probes attached to the trace points see a delayed write, its fsync, a
// preallocation, a flush, a truncation over a delayed page and the last put name the file;
// the cluster helpers' searches on a clustered volume name the delayed blocks they found.
#include <map>

#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/inode/e4_trace.h"
#include "ext4/inode/tests/e4_file_fixture.h"
#include "memory/cache/truncate.h"
#include "sched/rcu/rcu.h"
#include "trace/tracepoint.h"

namespace kern {
namespace {

// What a probe saw: the inode numbers (or devices) of its firings.
using sightings = std::vector<u32>;

// The pack A stands for the arguments a trace point passes after the inode, so one body serves
// many events. The probe is attached as a void*, which hides its type from the compiler: the
// listed types must match the trace point's own by hand. A null inode is recorded as 0.
template <typename... A>
void inode_probe(void* data, const inode_record* inode, A...) {
    static_cast<sightings*>(data)->push_back(inode ? inode->number : 0);
}
// Gets the inode through the page's mapping, and records 0 when the page has no mapping or the
// mapping no owner.
void page_probe(void* data, const page_record* page, u32) {
    const file_mapping_record* m = page_mapping(page);
    static_cast<sightings*>(data)->push_back(m && m->owner ? m->owner->number : 0);
}
// Stores 0 in place of the device number when the caller argument is 0, so a match on the device
// also shows that a caller was passed.
void handle_probe(void* data, const superblock_record* sb, s32, u32 caller) {
    static_cast<sightings*>(data)->push_back(caller ? sb->device_number : 0);
}

class E4EventSites : public e4_file_test {
protected:
    // Probes keep the address of their entry here. Map nodes don't move when other names are
    // added, so the addresses handed out earlier stay valid.
    std::map<std::string, sightings> seen;
    std::vector<std::pair<const char*, void*>> attached;

    // A failed assertion returns from this helper only; the probe is then not listed for removal
    // and the test body goes on.
    void attach(const char* name, void* probe) {
        ASSERT_EQ(tracepoint_probe_add(name, probe, &seen[name]), 0) << name;
        attached.push_back({name, probe});
    }
    void TearDown() override {
        // Removal names the same probe and data pointer that were registered. It comes before the
        // base teardown, and the deferred callbacks run after it, while the sightings still exist.
        for (auto [name, probe] : attached) tracepoint_probe_remove(name, probe, &seen[name]);
        rcu_callbacks_run();
        e4_file_test::TearDown();
    }
    bool saw(const char* name, u32 number) {
        const sightings& s = seen[name];
        return std::find(s.begin(), s.end(), number) != s.end();
    }
};

TEST_F(E4EventSites, ADelayedFileNamesItselfInItsEvents) {
    make(1024, 1, 8192);
    u32 ino = ino_of("/f0");
    // Attached before the mount, because the root inode's load is expected to fire during it.
    attach("e4_ev_inode_load", reinterpret_cast<void*>(&inode_probe<>));
    attach("e4_ev_inode_mark_dirty", reinterpret_cast<void*>(&inode_probe<u32>));
    attach("e4_ev_journal_start", reinterpret_cast<void*>(&handle_probe));
    attach("e4_ev_delalloc_reserve", reinterpret_cast<void*>(&inode_probe<s32>));
    attach("e4_ev_delalloc_writepages", reinterpret_cast<void*>(&inode_probe<const writeout_request*>));
    attach("e4_ev_delalloc_write_pages",
           reinterpret_cast<void*>(&inode_probe<const writeout_request*, u64, u32, u32, u32, s32, s32>));
    attach("e4_ev_delalloc_writepages_result", reinterpret_cast<void*>(&inode_probe<const writeout_request*, s32, s32>));
    attach("e4_ev_delalloc_reserve_update", reinterpret_cast<void*>(&inode_probe<s32, s32>));
    attach("e4_ev_reserved_clusters", reinterpret_cast<void*>(&inode_probe<u32, u32>));
    attach("e4_ev_preallocate_begin", reinterpret_cast<void*>(&inode_probe<s64, s64, s32>));
    attach("e4_ev_preallocate_end", reinterpret_cast<void*>(&inode_probe<s64, u32, s32>));
    attach("e4_ev_delalloc_flush", reinterpret_cast<void*>(&inode_probe<>));
    attach("e4_ev_delalloc_release", reinterpret_cast<void*>(&inode_probe<s32>));
    attach("e4_ev_page_invalidate", reinterpret_cast<void*>(&page_probe));
    attach("e4_ev_inode_drop", reinterpret_cast<void*>(&inode_probe<s32>));
    open_device();
    options = e4_opt_delalloc | e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    EXPECT_TRUE(saw("e4_ev_inode_load", 2)) << "the root's table block is read at mount";
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    open_file* f = open(inode);
    ASSERT_EQ(write(f, 0, pattern(5000, 1)), 5000);
    // 5000 bytes on 1 KiB blocks take four full blocks and one of 904 bytes, hence five firings.
    // The parentheses build five copies of ino; braces would make a list of two numbers.
    EXPECT_EQ(seen["e4_ev_delalloc_reserve"], sightings(5, ino)) << "one reservation a delayed block";
    ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    for (const char* name : {"e4_ev_delalloc_writepages", "e4_ev_delalloc_write_pages",
                             "e4_ev_delalloc_writepages_result", "e4_ev_delalloc_reserve_update",
                             "e4_ev_reserved_clusters", "e4_ev_inode_mark_dirty"})
        EXPECT_TRUE(saw(name, ino)) << name;
    EXPECT_TRUE(saw("e4_ev_journal_start", m->sb->device_number));
    ASSERT_EQ(e4_space_preallocate(f, 0x1, 8192, 4096), 0);
    // Equality, not just presence: one call fires the event exactly once.
    EXPECT_EQ(seen["e4_ev_preallocate_begin"], sightings{ino});
    EXPECT_EQ(seen["e4_ev_preallocate_end"], sightings{ino});
    // A delayed page past the end goes with a truncation: its reservation goes back.
    ASSERT_EQ(write(f, 20000, "late"), 4);
    EXPECT_EQ(e4_delalloc_flush(inode) >= 0, true);
    EXPECT_TRUE(saw("e4_ev_delalloc_flush", ino));
    ASSERT_EQ(mapping_writeout_wait_range(&inode->data, 0, INT64_MAX), 0);
    // The page at 20000 has been flushed, so the truncation needs a fresh delayed one. Offset
    // 30000 lies in block 29, well past the new end at 5000.
    ASSERT_EQ(write(f, 30000, "later"), 5);
    // The size is lowered first because the extent truncation takes only the inode and no length;
    // cached pages go before the extents.
    inode_size_write(inode, 5000);
    mapping_truncate_from(&inode->data, 5000);
    e4_ext_size_truncate(inode);
    EXPECT_TRUE(saw("e4_ev_delalloc_release", ino));
    EXPECT_TRUE(saw("e4_ev_page_invalidate", ino));
    close(f, inode);
    finish4();
    EXPECT_TRUE(saw("e4_ev_inode_drop", ino)) << "the last put takes the drop decision";
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
}

// On a clustered volume the cluster helpers search for delayed blocks sharing a cluster: a
// search that answers yes names a delayed block inside its range.
struct search_seen {
    // Both ends of the range are inclusive.
    u32 ino, from, to;
    s32 found;
    // Checked only when found is nonzero.
    u32 block;
};
void search_probe(void* data, const inode_record* inode, u32 from, u32 to, s32, s32 found, u32 block) {
    static_cast<std::vector<search_seen>*>(data)->push_back({inode->number, from, to, found, block});
}

TEST_F(E4EventSites, ClusterSearchesNameTheDelayedBlockTheyFound) {
    make(1024, 1, 16384, ",bigalloc -C 16384");
    u32 ino = ino_of("/f0");
    std::vector<search_seen> searches;
    ASSERT_EQ(tracepoint_probe_add("e4_ev_delalloc_range_find", reinterpret_cast<void*>(&search_probe), &searches), 0);
    open_device();
    options = e4_opt_delalloc | e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    // 16384-byte clusters over 1024-byte blocks give 16 blocks each.
    ASSERT_EQ(fs4->cluster_ratio, 16u);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    open_file* f = open(inode);
    // Blocks 0 and 5: one cluster, two pages, both delayed.
    ASSERT_EQ(write(f, 0, pattern(1024, 1)), 1024);
    // Offset 5120 falls in the second page, yet still in the first cluster, which spans bytes 0 to
    // 16383.
    ASSERT_EQ(write(f, 5 * 1024, pattern(1024, 2)), 1024);
    ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    tracepoint_probe_remove("e4_ev_delalloc_range_find", nullptr, nullptr);
    rcu_callbacks_run();
    // Without this flag the loop would pass on an empty list, or on one where no search found a
    // block.
    bool answered = false;
    for (const search_seen& s : searches) {
        EXPECT_EQ(s.ino, ino);
        EXPECT_LE(s.from, s.to);
        if (!s.found)
            continue;
        answered = true;
        // Only these two blocks were written, so no other can be delayed.
        EXPECT_TRUE(s.block == 0 || s.block == 5) << s.block;
        EXPECT_TRUE(s.block >= s.from && s.block <= s.to) << s.from << ".." << s.to << ": " << s.block;
    }
    EXPECT_TRUE(answered) << searches.size() << " searches";
    close(f, inode);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
}

}  // namespace
}  // namespace kern
