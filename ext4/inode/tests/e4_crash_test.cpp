// Crash cuts of an indirect file growing and shrinking under the journal: the device keeps
// every write; the image is rebuilt as the disk would be had power gone after each write
// (and, past the last flush, with some cached writes lost), e2fsck replays the log and must
// find nothing wrong, with the size of every commit that returned before the cut. Our own
// mount of some cuts (replay and orphan walk) leaves a volume the checker accepts too.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <random>
#include <regex>

#include "ext4/tests/e4_volume_fixture.h"
#include <fstream>

namespace kern {
namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class E4Crash : public e4_vol_test {
protected:
    void needs_recovery(const std::string& image) {
        std::vector<u8> sb = file_range(image, ext_superblock_offset, 1024);
        u32 incompat;
        memcpy(&incompat, sb.data() + 0x60, 4);
        incompat |= ext_incompat_recover;
        int fd = ::open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &incompat, 4, off_t(ext_superblock_offset + 0x60)), 4);
        ::close(fd);
    }
    s64 size_in(const std::string& image, const std::string& path) {
        std::smatch mt;
        std::string st = shell_output("debugfs -R 'stat " + path + "' " + image);
        if (!std::regex_search(st, mt, std::regex(R"(Size: (\d+))")))
            return -1;
        return std::stoll(mt[1]);
    }
    // Grows the file to `blocks` blocks in steps of `step`, one synchronous handle each.
    void grow(inode_record* inode, u64 from, u64 to, u32 step) {
        for (u64 b = from; b < to; b += step) {
            journal2_handle* h = e4_handle_start(m->sb, 60);
            ASSERT_FALSE(is_err(h));
            u32 want = u32(std::min<u64>(step, to - b));
            for (u32 done = 0; done < want;) {
                e4_map_request mr{0, u32(b + done), want - done, 0};
                int n = e4_blocks_map(h, inode, &mr, e4_get_create);
                ASSERT_GT(n, 0) << b + done;
                done += u32(n);
            }
            s64 size = s64(b + want) * 1024;
            inode_size_write(inode, size);
            e4_i(inode)->disk_size = size;
            ASSERT_EQ(e4_inode_mark_dirty(h, inode), 0);
            h->flags |= j1_handle_sync;
            ASSERT_EQ(E4_HANDLE_STOP(h), 0);
            sizes.push_back({size, disk->log.size()});
        }
    }
    void shrink(inode_record* inode, u64 blocks) {
        ASSERT_EQ(truncate(inode, s64(blocks) * 1024), 0);
        ASSERT_EQ(e4_commit_force(m->sb), 0);
        sizes.push_back({s64(blocks) * 1024, disk->log.size()});
    }
    // Committed sizes, with the log length when the call returned.
    std::vector<std::pair<s64, size_t>> sizes;
};

TEST_F(E4Crash, GrowingAndShrinkingAnIndirectFileSurvivesEveryCut) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    write_host_file(s.tree + "/g", "");
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit,^extent -b 1024 -J size=1", 8192, true));
    std::string base = file_bytes(s.image);
    u32 ino = ino_of("/g");
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    sizes.push_back({0, 0});
    // Across the direct slots into the single and the double indirect trees, back, again.
    grow(inode, 0, 290, 40);
    shrink(inode, 30);
    grow(inode, 30, 300, 90);
    shrink(inode, 5);
    inode_put(inode);
    std::vector<file_block_log_entry> log = disk->log;
    block_completions_run();
    disk->fault = file_block_device::stop;
    disk->writes_ok = 0;
    umount4();
    close_device();

    std::mt19937 random(11);
    std::string check = s.dir + "/check.img";
    std::string ours = s.dir + "/ours.img";
    std::string original = s.image;
    u32 images = 0;
    for (size_t cut = 0; cut <= log.size(); ++cut) {
        size_t last_flush = 0;
        for (size_t i = 0; i < cut; ++i)
            if (log[i].kind == file_block_log_entry::flush)
                last_flush = i + 1;
        for (u32 attempt = 0; attempt < 2; ++attempt) {
            std::string img = base;
            for (size_t i = 0; i < cut; ++i) {
                const file_block_log_entry& e = log[i];
                if (e.kind != file_block_log_entry::write)
                    continue;
                // Past the last flush a cached write may be lost.
                if (attempt > 0 && i >= last_flush && !e.fua && (random() & 1))
                    continue;
                memcpy(&img[e.sector * 512], e.data.data(), e.data.size());
            }
            write_host_file(check, img);
            needs_recovery(check);
            int st = 0;
            std::string out = shell_output("e2fsck -E journal_only -y " + check + " 2>&1", &st);
            ASSERT_LE(st, 1) << "cut " << cut << ": " << out;
            out = shell_output("e2fsck -fn " + check + " 2>&1", &st);
            ASSERT_EQ(st, 0) << "cut " << cut << " attempt " << attempt << ": " << out;
            ++images;
            // The size of the last commit that returned before the cut, or a later one.
            s64 want = 0;
            for (auto [size, at] : sizes)
                if (at <= cut)
                    want = size;
            s64 got = size_in(check, "/g");
            bool later = false;
            for (auto [size, at] : sizes)
                later |= at > cut && size == got;
            ASSERT_TRUE(got == want || later) << "cut " << cut << " attempt " << attempt << ": size " << got << ", committed " << want;
            if (cut % 16 == 0 && attempt == 0) {
                // Our replay and orphan walk of the same cut.
                write_host_file(ours, img);
                needs_recovery(ours);
                s.image = ours;
                ASSERT_EQ(mount4(), 0) << "cut " << cut;
                finish4();
                s.image = original;
                out = shell_output("e2fsck -fn " + ours + " 2>&1", &st);
                ASSERT_EQ(st, 0) << "our mount of cut " << cut << ": " << out;
            }
        }
    }
    EXPECT_GT(images, 40u);
}

}  // namespace
}  // namespace kern
