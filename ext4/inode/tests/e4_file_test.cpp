// ext4 files written through their file operations (the generic page-cache write over the
// table of each journal mode), synchronised with fsync and read back after a remount, judged
// by e2fsck -fn and debugfs; fsync across crash cuts; the write fault of shared mappings;
// write errors reported by fsync.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fcntl.h>
#include <sstream>
#include <cstdio>
#include <unistd.h>

#include "ext4/inode/e4_aops.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/inode/e4_io.h"
#include "ext4/inode/tests/e4_file_fixture.h"
#include "memory/cache/file_io.h"
#include "memory/cache/truncate.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/remote_access.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

class E4File : public e4_file_test {
protected:
    // After the unmount the checker finds the volume clean and /f<i> reads as want[i].
    void unmounted_files_check(const std::vector<std::string>& want) {
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(s.debugfs("cat /f" + std::to_string(i)), want[i]) << i;
    }
    // A mounted volume of 4 KiB blocks whose /f0 holds `blocks` unwritten blocks from its
    // start, its size covering them: the inode, an open file and the first physical block.
    void unwritten_file(u32 blocks, inode_record** inode, open_file** f, u64* physical) {
        finish4();
        make(4096, 1, 4096);
        u32 ino = ino_of("/f0");
        options = e4_opt_data_ordered;
        ASSERT_EQ(mount4(), 0);
        *inode = iget(ino);
        ASSERT_NE(*inode, nullptr);
        *f = open(*inode);
        journal2_handle* h = e4_handle_start_inode(*inode, e4_chunk_credits(*inode, blocks) + 4);
        ASSERT_FALSE(is_err(h));
        e4_map_request mr{0, 0, blocks, 0};
        ASSERT_EQ(e4_blocks_map(h, *inode, &mr, e4_get_create | e4_get_unwritten_ext | e4_get_io_prepare), int(blocks));
        inode_size_write(*inode, s64(blocks) * 4096);
        e4_i(*inode)->disk_size = s64(blocks) * 4096;
        ASSERT_EQ(e4_inode_mark_dirty(h, *inode), 0);
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);
        *physical = mr.physical;
    }
    // Dirty pages holding `data` over the unwritten blocks from `physical` (4 KiB blocks),
    // their buffers marked for conversion once written.
    void dirty_over_unwritten(inode_record* inode, u64 physical, const std::string& data) {
        for (u32 i = 0; i < data.size() / 4096; ++i) {
            page_record* page = page_cache_lookup_or_add(&inode->data, i, alloc_kernel);
            ASSERT_NE(page, nullptr);
            memcpy(page_address(page), data.data() + i * 4096, 4096);
            page_buffers_create(page, 4096, 1u << bb_up_to_date);
            block_buffer* b = page_first_buffer(page);
            b->device = fs4->device;
            b->block_number = physical + i;
            bb_set(b, bb_mapped);
            bb_set(b, e4_bb_uninit);
            page_flag_set(page, pg_uptodate);
            inode->data.ops->set_page_dirty(page);
            page_unlock_and_wake(page);
            page_ref_drop(page);
        }
    }
};

// Sizes around page and block edges, a file with a hole, in every journal mode and both block
// sizes, with and without delayed allocation; one file fsynced while the rest reach the disk
// at unmount.
TEST_F(E4File, WritesOfSeveralSizesReadBackAfterRemount) {
    struct mode_case {
        u32 bs;
        u32 mode;
    } modes[] = {
        {1024, e4_opt_data_ordered}, {1024, e4_opt_data_writeback}, {1024, e4_opt_data_journal},
        {4096, e4_opt_data_ordered}, {4096, e4_opt_data_journal},
        {1024, e4_opt_delalloc | e4_opt_data_ordered}, {4096, e4_opt_delalloc | e4_opt_data_writeback},
    };
    const size_t sizes[] = {1, 1023, 4097, 70000, 600 * 1024};
    for (const mode_case& mc : modes) {
        SCOPED_TRACE(std::to_string(mc.bs) + " mode " + std::to_string(mc.mode));
        finish4();
        make(mc.bs, 6, 16384);
        std::vector<u32> ino;
        for (u32 i = 0; i < 6; ++i)
            ino.push_back(ino_of("/f" + std::to_string(i)));
        options = mc.mode;
        ASSERT_EQ(mount4(), 0);
        std::vector<std::string> want;
        for (u32 i = 0; i < 6; ++i) {
            inode_record* inode = iget(ino[i]);
            ASSERT_NE(inode, nullptr);
            open_file* f = open(inode);
            std::string data;
            if (i < 5) {
                data = pattern(sizes[i], i);
                ASSERT_EQ(write(f, 0, data), long(data.size()));
            } else {
                // A hole, then data past it, then a rewrite across the first block boundary.
                ASSERT_EQ(write(f, 300000, "tail"), 4);
                ASSERT_EQ(write(f, 1000, pattern(100, 9)), 100);
                data = std::string(300004, 0);
                data.replace(300000, 4, "tail");
                data.replace(1000, 100, pattern(100, 9));
            }
            if (i == 3) {
                EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
            }
            EXPECT_EQ(read(inode), data);
            want.push_back(data);
            file_put(f);
            inode_put(inode);
        }
        unmounted_files_check(want);
        ASSERT_EQ(mount4(), 0);
        for (u32 i = 0; i < 6; ++i) {
            inode_record* inode = iget(ino[i]);
            ASSERT_NE(inode, nullptr);
            EXPECT_EQ(read(inode), want[i]) << i;
            inode_put(inode);
        }
    }
}

// Stores through a mapping past a file's end, in its last page (the page dirtied as the fault
// path dirties it), then the write-out in each data mode: nothing past the size reaches the
// disk, and once the size grows on the volume those bytes read as zeros.
TEST_F(E4File, AWrittenOutLastPageKeepsWhatAMappingStoredPastTheEndOffTheDisk) {
    struct mode_case {
        u32 bs;
        u32 mode;
    } modes[] = {{1024, e4_opt_data_journal}, {4096, e4_opt_data_journal}, {1024, e4_opt_data_ordered}};
    for (const mode_case& mc : modes) {
        SCOPED_TRACE(std::to_string(mc.bs) + " mode " + std::to_string(mc.mode));
        finish4();
        make(mc.bs, 1, 8192);
        u32 ino = ino_of("/f0");
        options = mc.mode;
        ASSERT_EQ(mount4(), 0);
        inode_record* inode = iget(ino);
        ASSERT_NE(inode, nullptr);
        open_file* f = open(inode);
        ASSERT_EQ(write(f, 0, "tiny"), 4);
        EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
        page_record* p = page_cache_find(&inode->data, 0);
        ASSERT_NE(p, nullptr);
        memset(static_cast<char*>(page_address(p)) + 200, 'X', 50);
        memset(static_cast<char*>(page_address(p)) + 1500, 'Y', 50);
        page_mark_dirty(p);
        page_ref_drop(p);
        EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
        file_put(f);
        inode_put(inode);
        unmounted_files_check({"tiny"});
        ASSERT_EQ(std::system(("debugfs -w -R 'sif /f0 size 4096' " + s.image + " >/dev/null 2>&1").c_str()), 0);
        std::string grown = s.debugfs("cat /f0");
        EXPECT_EQ(grown.size(), 4096u);
        EXPECT_EQ(grown.find_first_not_of('\0', 4), std::string::npos) << "stored past the end at "
                                                                        << grown.find_first_not_of('\0', 4);
    }
}

// Volumes whose clusters hold several blocks (16 KiB clusters over 1 and 4 KiB blocks):
// small writes, writes into a cluster on both sides of one already mapped, holes, truncates
// and removals inside clusters. A cluster is never owned twice nor freed while part of it is
// mapped: e2fsck -fn is clean, the counts agree, and debugfs reads back every byte.
TEST_F(E4File, ClusteredVolumesMapShareAndFreeWholeClusters) {
    for (u32 bs : {1024u, 4096u}) {
        for (u32 mode : {u32(e4_opt_data_ordered), u32(e4_opt_delalloc | e4_opt_data_ordered)}) {
            SCOPED_TRACE(std::to_string(bs) + " mode " + std::to_string(mode));
            finish4();
            make(bs, 6, 16384, ",bigalloc -C 16384");  // the cluster size rides on the feature list
            options = mode;
            std::vector<u32> ino;
            for (u32 i = 0; i < 6; ++i)
                ino.push_back(ino_of("/f" + std::to_string(i)));
            ASSERT_EQ(mount4(), 0) << e2_log_text;
            ASSERT_EQ(fs4->cluster_ratio, 16384 / bs);
            std::vector<std::string> want(6);
            auto put = [&](u32 i, s64 at, const std::string& d) {
                if (want[i].size() < size_t(at) + d.size())
                    want[i].resize(size_t(at) + d.size(), 0);
                want[i].replace(size_t(at), d.size(), d);
            };
            for (u32 i = 0; i < 6; ++i) {
                inode_record* inode = iget(ino[i]);
                ASSERT_NE(inode, nullptr);
                open_file* f = open(inode);
                // Each write lands where the cases below need it; one fsync per file places
                // delayed blocks in between, so later writes meet mapped neighbours.
                struct piece {
                    s64 at;
                    u32 len;
                } pieces[4] = {};
                switch (i) {
                case 0: pieces[0] = {0, 1}; break;
                case 1: pieces[0] = {0, 70000}; pieces[1] = {200000, 5}; break;
                // Inside one cluster: the middle first, then left and right of it.
                case 2: pieces[0] = {3 * s64(bs), 100}; pieces[1] = {1 * s64(bs), 100};
                        pieces[2] = {s64(bs) * (16384 / bs - 1), 50}; pieces[3] = {900000, 7}; break;
                default: pieces[0] = {0, 200000}; break;
                }
                for (const piece& pc : pieces) {
                    if (!pc.len)
                        continue;
                    std::string d = pattern(pc.len, i + u32(pc.at));
                    ASSERT_EQ(write(f, pc.at, d), long(d.size()));
                    put(i, pc.at, d);
                    ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
                }
                if (i == 3) {
                    // Cut inside a cluster, then grown again by a write in the same cluster.
                    attr_change_request req{};
                    req.valid = attr_size;
                    req.size = 5000;
                    ASSERT_EQ(e4_attr_change(f->path.entry, &req), 0);
                    want[i].resize(5000);
                    std::string d = pattern(3000, 77);
                    ASSERT_EQ(write(f, 6000, d), 3000);
                    put(i, 6000, d);
                } else if (i == 4 || i == 5) {
                    // Punching is refused where clusters are larger than blocks; the removal
                    // engine still takes ranges whose ends share clusters with data on both
                    // sides (across three clusters, and inside one).
                    EXPECT_EQ(f->ops->fallocate(f, 0x1 | 0x2, 0, bs), -eopnotsupp);
                    u32 r = fs4->cluster_ratio;
                    u32 first = i == 4 ? r / 4 : r + 1, last = i == 4 ? 2 * r + r / 2 - 1 : r + 2;
                    e4_inode_mem* ei = e4_i(inode);
                    rw_sem_write(&ei->data_sem);
                    EXPECT_EQ(e4_ext_range_remove(inode, first, last), 0);
                    rw_sem_release_write(&ei->data_sem);
                    mapping_truncate_from(&inode->data, 0);  // clean pages: read again from disk
                    std::fill(want[i].begin() + s64(first) * bs, want[i].begin() + s64(last + 1) * bs, 0);
                }
                ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
                EXPECT_EQ(read(inode), want[i]) << i;
                file_put(f);
                inode_put(inode);
            }
            unmounted_files_check(want);
        }
    }
}

// Files fsynced before a power cut read back whole after the log is replayed, in ordered,
// journalled-data and delayed-allocation modes; every cut leaves a volume e2fsck finds clean.
TEST_F(E4File, FsyncedFilesSurviveEveryCut) {
    for (u32 mode : {u32(e4_opt_data_ordered), u32(e4_opt_data_journal), u32(e4_opt_delalloc | e4_opt_data_ordered)}) {
        SCOPED_TRACE(mode);
        finish4();
        std::vector<u32> ino;
        std::string base = logged_mount(1024, 4, 8192, mode, &ino);
        std::vector<synced_file> synced;
        for (u32 i = 0; i < 4; ++i) {
            inode_record* inode = iget(ino[i]);
            ASSERT_NE(inode, nullptr);
            open_file* f = open(inode);
            std::string data = pattern(5000 + 40000 * i, i);
            ASSERT_EQ(write(f, 0, data), long(data.size()));
            ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, i & 1), 0);
            // Rewritten after the fsync: either picture may show, but never a torn volume.
            std::string after = data;
            after.replace(100, 7, "changed");
            synced.push_back({{data, after}, disk->log.size()});
            ASSERT_EQ(write(f, 100, "changed"), 7);
            file_put(f);
            inode_put(inode);
        }
        std::vector<file_block_log_entry> log = log_and_power_off();
        every_cut_checked(base, log, synced);
    }
}

// The write fault of a shared mapping: a page past the end is refused with the page unlocked
// (the caller drops it without unlocking); a page over a hole gets its blocks; a placed page
// answers locked.
TEST_F(E4File, WriteFaultPlacesHolesAndRefusesPagesPastTheEnd) {
    make(1024, 1, 8192);
    u32 ino = ino_of("/f0");
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    open_file* f = open(inode);
    ASSERT_EQ(write(f, 0, "head"), 4);
    ASSERT_EQ(write(f, 3 * 4096, "end"), 3);
    region_record region{};
    region.file = f;
    auto fault_on = [&](u32 index) {
        page_record* page = page_cache_lookup_or_add(&inode->data, index, alloc_kernel);
        EXPECT_NE(page, nullptr);
        if (!page_flag_test(page, pg_uptodate)) {
            EXPECT_EQ(inode->data.ops->read_page(nullptr, page), 0);
            page_bit_clear_wait(page, pg_locked);
        } else {
            page_unlock_and_wake(page);
        }
        fault_request req = {fault_flag_write | fault_flag_mkwrite, index, 0, page};
        u32 r = e4_fault_write(&region, &req);
        bool locked = page_flag_test(page, pg_locked);
        if (locked)
            page_unlock_and_wake(page);
        page_ref_drop(page);
        return std::pair<u32, bool>{r, locked};
    };
    EXPECT_EQ(fault_on(5), std::make_pair(fault_no_page, false));
    EXPECT_EQ(fault_on(1), std::make_pair(fault_locked, true));
    EXPECT_EQ(fault_on(0), std::make_pair(fault_locked, true));
    EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    file_put(f);
    inode_put(inode);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    for (u64 b = 4; b < 8; ++b)
        EXPECT_NE(bmap("/f0", b), 0u) << b;  // the faulted page's blocks
    EXPECT_EQ(bmap("/f0", 8), 0u);            // the hole page nobody touched
}

// A device that fails every write: fsync reports -5, and nothing written is lost from view.
// A large delayed write on 1 KiB blocks (groups of 8 MB): once fsynced it lies in at most
// one extent per group its blocks cross, plus one, and the on-disk size write-back raised is
// the whole file's.
TEST_F(E4File, LargeDelayedWriteOnSmallBlocksTakesOneExtentPerGroupCrossed) {
    make(1024, 1, 40960);
    inode_record* inode = nullptr;
    open_file* f = mount_open(e4_opt_delalloc | e4_opt_data_ordered, 0, &inode);
    ASSERT_NE(f, nullptr);
    constexpr u32 piece = 1u << 20;
    std::string data = pattern(16u << 20, 5);
    for (u32 off = 0; off < data.size(); off += piece)
        ASSERT_EQ(write(f, off, data.substr(off, piece)), long(piece)) << off;
    EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    EXPECT_EQ(e4_i(inode)->disk_size, s64(data.size()));
    close(f, inode);
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_TRUE(s.debugfs("cat /f0") == data);
    // Leaf lines of debugfs: "level entries logical - logical physical - physical length".
    std::string ex = s.debugfs("ex -l /f0");
    std::istringstream lines(ex);
    std::string line;
    u32 extents = 0;
    u64 lowest = ~0ull, highest = 0, mapped = 0;
    while (std::getline(lines, line)) {
        u64 l0, l1, p0, p1, len;
        if (std::sscanf(line.c_str(), "%*u/%*u %*u/%*u %llu - %llu %llu - %llu %llu", &l0, &l1, &p0, &p1, &len) != 5)
            continue;
        ++extents;
        mapped += len;
        lowest = std::min(lowest, p0);
        highest = std::max(highest, p1);
    }
    ASSERT_EQ(mapped, data.size() / 1024) << ex;
    u64 groups = (highest - 1) / 8192 - (lowest - 1) / 8192 + 1;  // block 0 precedes group 0 on 1 KiB blocks
    EXPECT_LE(extents, groups + 1) << ex;
}

TEST_F(E4File, FsyncReportsWriteErrors) {
    for (u32 mode : {e4_opt_data_ordered, e4_opt_data_writeback}) {
        SCOPED_TRACE(mode);
        finish4();
        make(4096, 1, 4096);
        u32 ino = ino_of("/f0");
        options = mode;
        ASSERT_EQ(mount4(), 0);
        inode_record* inode = iget(ino);
        ASSERT_NE(inode, nullptr);
        open_file* f = open(inode);
        std::string data = pattern(20000, 3);
        ASSERT_EQ(write(f, 0, data), long(data.size()));
        disk->fault = file_block_device::fail;
        disk->writes_ok = 0;
        EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), -eio);
        EXPECT_EQ(read(inode), data);
        file_put(f);
        inode_put(inode);
        disk->fault = file_block_device::none;
        finish4();
    }
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Pages written over unwritten extents: their blocks turn into data once the write is on the
// disk, by fsync's conversion; a write the device failed leaves them unwritten (reading as
// zeroes, never as stale blocks) and fsync reports -5.
TEST_F(E4File, WritesIntoUnwrittenExtentsConvertOnlyWhenTheyReachTheDisk) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        inode_record* inode = nullptr;
        open_file* f = nullptr;
        u64 physical = 0;
        ASSERT_NO_FATAL_FAILURE(unwritten_file(4, &inode, &f, &physical));
        std::string data = pattern(4 * 4096, 5);
        dirty_over_unwritten(inode, physical, data);
        if (failing) {
            disk->fault = file_block_device::fail;
            disk->writes_ok = 0;
        }
        EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), failing ? -eio : 0);
        disk->fault = file_block_device::none;
        e4_map_request look{0, 0, 4, 0};
        EXPECT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 4);
        EXPECT_EQ(bool(look.flags & e4_map_unwritten), failing);
        EXPECT_EQ(e4_i(inode)->live_io, 0);
        file_put(f);
        inode_put(inode);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("ex /f0").find("Uninit") != std::string::npos, failing);
        EXPECT_EQ(s.debugfs("cat /f0"), failing ? std::string(4 * 4096, 0) : data);
    }
}

// Writes into unwritten space that reached the disk but wait for their conversion when the
// range is truncated or punched: they are converted first, so the removal frees their blocks
// and no later conversion fills the range again.
TEST_F(E4File, FinishedConversionsComeBeforeTruncateAndPunch) {
    for (bool punch : {false, true}) {
        SCOPED_TRACE(punch ? "punch" : "truncate");
        inode_record* inode = nullptr;
        open_file* f = nullptr;
        u64 physical = 0;
        ASSERT_NO_FATAL_FAILURE(unwritten_file(8, &inode, &f, &physical));
        dirty_over_unwritten(inode, physical, pattern(4 * 4096, 3));
        ASSERT_EQ(mapping_writeout_wait_range(&inode->data, 0, 4 * 4096 - 1), 0);
        ASSERT_FALSE(list_empty(&e4_i(inode)->completed_io));  // written, not yet converted
        if (punch) {
            ASSERT_EQ(f->ops->fallocate(f, 0x1 | 0x2, 0, 8 * 4096), 0);
        } else {
            inode_size_write(inode, 0);
            mapping_truncate_from(&inode->data, 0);
            e4_ext_size_truncate(inode);
        }
        EXPECT_EQ(e4_completed_io_run(inode), 0);  // what a late worker would find
        e4_map_request look{0, 0, 8, 0};
        EXPECT_EQ(e4_blocks_map(nullptr, inode, &look, 0), 0);
        EXPECT_EQ(look.flags & (e4_map_mapped | e4_map_unwritten), 0u);
        EXPECT_EQ(inode->blocks, 0u);
        file_put(f);
        inode_put(inode);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("ex /f0").find("Uninit"), std::string::npos) << s.debugfs("ex /f0");
    }
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// A block-mapped file ends where its map does: a write at that size with bytes is refused,
// an empty one is not; seeking stops there too.
TEST_F(E4File, BlockMappedFilesRefuseWritesAtTheirLimit) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
    write_host_file(s.tree + "/f0", "");
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^extent,^64bit -b 1024", 4096, true));
    u32 ino = ino_of("/f0");
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    open_file* f = open(inode);
    f->status_flags |= file_status_large_file;
    s64 limit = fs4->max_indirect_file_size;
    struct {
        s64 pos;
        u32 len;
        long want;
    } cases[] = {{limit, 1, -efbig}, {limit + 1, 0, -efbig}, {limit, 0, 0}};
    for (auto& c : cases) {
        io_segment seg = {u32(uptr(user_good)), c.len};
        async_request r;
        async_request_init_sync(&r, f, c.pos, 0);
        EXPECT_EQ(f->ops->aio_write(&r, &seg, 1, c.pos), c.want) << c.pos << "+" << c.len;
    }
    EXPECT_EQ(f->ops->seek(f, limit, 0), limit);
    EXPECT_EQ(f->ops->seek(f, limit + 1, 0), -einval);
    file_put(f);
    inode_put(inode);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Zeroing part of a page: half a block is zeroed in place and stays mapped (and reaches the
// disk); whole blocks leave their buffers; the length stops at the page's end.
TEST_F(E4File, PageRangeZeroKeepsPartialBlocksAndDropsWholeOnes) {
    make(1024, 1, 4096);
    u32 ino = ino_of("/f0");
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    open_file* f = open(inode);
    std::string data = pattern(8192, 1);
    ASSERT_EQ(write(f, 0, data), 8192);
    ASSERT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    journal2_handle* h = e4_handle_start_inode(inode, e4_page_credits(inode));
    ASSERT_FALSE(is_err(h));
    EXPECT_EQ(e4_page_range_zero(h, &inode->data, 1500, 3000, 0), 0);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    page_record* page = page_cache_find(&inode->data, 0);
    ASSERT_NE(page, nullptr);
    std::string got(static_cast<const char*>(page_address(page)), 4096);
    std::vector<bool> mapped;
    block_buffer* b = page_first_buffer(page);
    for (u32 i = 0; i < 4; ++i, b = b->next_in_page)
        mapped.push_back(bb_test(b, bb_mapped));
    page_ref_drop(page);
    EXPECT_EQ(got.substr(0, 1500), data.substr(0, 1500));
    EXPECT_EQ(got.substr(1500), std::string(4096 - 1500, 0));
    EXPECT_EQ(mapped, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(f->ops->fsync(f, 0, INT64_MAX, 0), 0);
    file_put(f);
    inode_put(inode);
    finish4();
    std::string disk_bytes = s.debugfs("cat /f0");
    EXPECT_EQ(disk_bytes.substr(1500, 548), std::string(548, 0));  // the rest of block 1
    EXPECT_EQ(disk_bytes.substr(4096), data.substr(4096));
}

}  // namespace
}  // namespace kern
