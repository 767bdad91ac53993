#pragma once
// Host fixture for ext4's journal: mke2fs ext4 images (1 KB blocks) whose journal inode is
// extent-mapped, logs written by debugfs's journal commands, and replays by our engine and by
// e2fsck compared byte for byte.
#include "ext4/journal2/journal2.h"
#include "extfs/journal/tests/journal_fixture.h"

namespace kern {

class journal2_test : public journal_test {
protected:
    // The journal inode's blocks (debugfs lists an extent-mapped inode's as EXTENTS).
    std::vector<u64> journal_blocks(const std::string& image) {
        std::string st = shell_output("debugfs -R 'stat <8>' " + image + " 2>/dev/null");
        size_t at = st.find("EXTENTS:");
        if (at != std::string::npos)
            st.replace(at, 8, "BLOCKS:");
        return inode_data_blocks(st);
    }
    // Opens the journal of the image the fixture holds (without loading it).
    journal2_journal* open_log() {
        if (!dev)
            open_device();
        EXPECT_EQ(block_device_set_block_size(dev, bs), 0);
        log_blocks = journal_blocks(s.image);
        j = journal1_open_mapped(dev, u32(log_blocks.size()), bs, map_block, &log_blocks);
        return j;
    }
    // One synchronous transaction through ext4's names: `tag`'s pattern in each block, revokes
    // of the others. The stop's result.
    int commit(const std::vector<u64>& writes, u32 tag, const std::vector<u64>& revokes = {}) {
        journal2_handle* h = journal2_start(j, s32(writes.size() + 1));
        EXPECT_FALSE(is_err(h));
        if (is_err(h))
            return int(ptr_err(h));
        for (u64 b : writes) {
            block_buffer* bb = buffer_read_block(dev, b, bs);
            EXPECT_EQ(journal2_get_write_access(h, bb), 0);
            std::vector<u8> p = block_pattern(b, tag, bs);
            memcpy(buffer_address(bb), p.data(), bs);
            EXPECT_EQ(journal2_dirty_metadata(h, bb), 0);
            buffer_release(bb);
        }
        for (u64 r : revokes)
            EXPECT_EQ(journal2_revoke(h, r, nullptr), 0);
        h->flags |= j1_handle_sync;
        return journal2_stop(h);
    }
    // Runs debugfs's commands (one a line) on an image, writing.
    static void debugfs_write(const std::string& image, const std::string& commands) {
        std::string file = image + ".cmds";
        write_host_file(file, commands);
        int st = 0;
        shell_output("debugfs -w -f " + file + " " + image + " 2>&1", &st);
        EXPECT_EQ(st, 0);
    }
    // Log block i's byte offset in the image.
    u64 log_offset(u32 i) const { return log_blocks.at(i) * bs; }
    // What the volume superblock says needs recovery, and its checksum put right as a mount
    // that replayed would leave it.
    void recovered_mark(const std::string& image, u16 (*state_fn)(u16, const void*) = nullptr,
                        const void* context = nullptr) {
        std::vector<u8> sb = file_range(image, ext_superblock_offset, 1024);
        u32 incompat, ro;
        memcpy(&incompat, sb.data() + 0x60, 4);
        memcpy(&ro, sb.data() + 0x64, 4);
        incompat &= ~0x4u;
        memcpy(sb.data() + 0x60, &incompat, 4);
        if (state_fn) {
            u16 state;
            memcpy(&state, sb.data() + 0x3A, 2);
            state = state_fn(state, context);
            memcpy(sb.data() + 0x3A, &state, 2);
        }
        if (ro & 0x400)
            journal2_volume_csum_set(sb.data());
        int fd = ::open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, sb.data(), 1024, off_t(ext_superblock_offset)), 1024);
        ::close(fd);
    }
    // Byte offsets where two images differ (at most `limit` listed).
    static std::string differences(const std::string& a, const std::string& b, int limit = 12) {
        return shell_output("cmp -l " + a + " " + b + " 2>&1 | head -" + std::to_string(limit));
    }
};

}  // namespace kern
