#pragma once
// Host fixture for the journal: an mke2fs ext3 image behind a file block device, the log in its
// journal inode (inode 8, blocks as debugfs lists them) opened and loaded by our engine, and
// transactions that write recognisable patterns into free blocks. A crash is the device
// dropping every write from some point on.
#include <fstream>
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "base/journal/journal1.h"
#include "base/journal/log_format.h"
#include "core/log/taint.h"
#include "extfs/journal/journal1_access.h"
#include "extfs/journal/journal1_handle.h"
#include "extfs/ext2/tests/e2_fixture.h"

namespace kern {

// Block contents written by transaction `tag`: every byte follows from the block and the tag,
// so a torn or stale block shows. Tag 0 is the zero block mke2fs leaves.
inline std::vector<u8> block_pattern(u64 block, u32 tag, u32 size) {
    std::vector<u8> v(size, 0);
    if (!tag)
        return v;
    for (u32 i = 0; i < size; ++i)
        v[i] = u8((block * 7 + tag * 13 + i) ^ (i >> 8));
    be32_store(v.data() + 4, tag);
    be32_store(v.data() + 8, u32(block));
    return v;
}
// The tag a block's contents carry (0 zero block, ~0u something else).
inline u32 pattern_tag(const std::vector<u8>& v, u64 block) {
    bool zero = true;
    for (u8 c : v)
        zero = zero && !c;
    if (zero)
        return 0;
    u32 tag = be32_load(v.data() + 4);
    std::vector<u8> want = block_pattern(block, tag, u32(v.size()));
    if (want == v)
        return tag;
    // A block that begins with the log magic is logged escaped: allow that form too.
    be32_store(want.data(), log_magic);
    return want == v ? tag : ~0u;
}

inline std::vector<u64> numbers_in(const std::string& text) {
    std::vector<u64> v;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (!w.empty() && isdigit(static_cast<unsigned char>(w[0])))
            v.push_back(std::stoull(w));
    return v;
}

// The data blocks of an inode in file order, from debugfs's stat listing
// "(0-11):562-573, (IND):574, (12-267):575-830, ..." (mapping blocks left out).
inline std::vector<u64> inode_data_blocks(const std::string& stat) {
    std::vector<u64> v;
    size_t at = stat.find("BLOCKS:");
    if (at == std::string::npos)
        return v;
    std::regex range(R"(\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?)");
    std::string rest = stat.substr(at);
    for (std::sregex_iterator it(rest.begin(), rest.end(), range), end; it != end; ++it) {
        u64 first = std::stoull((*it)[1]);
        u64 last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
        u64 block = std::stoull((*it)[3]);
        if (v.size() != first)
            return {};
        for (u64 i = first; i <= last; ++i)
            v.push_back(block + (i - first));
    }
    return v;
}

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class journal_test : public e2_test {
protected:
    journal1_journal* j = nullptr;
    u32 bs = 1024;
    std::vector<u64> log_blocks;

    // No journal case may warn (a buffer released once too often warns, then is used freed).
    void SetUp() override {
        e2_test::SetUp();
        __atomic_and_fetch(&taint_bits, ~(1u << taint_warning), __ATOMIC_SEQ_CST);
    }
    void TearDown() override {
        if (j)
            journal1_destroy(j);
        j = nullptr;
        EXPECT_FALSE(taint_bits & (1u << taint_warning)) << "a journal case logged a warning";
        e2_test::TearDown();
    }

    static u64 map_block(void* context, u32 i) {
        auto* v = static_cast<std::vector<u64>*>(context);
        return i < v->size() ? (*v)[i] : 0;
    }

    void make(u32 block_size, u64 blocks, const std::string& extra = "") {
        bs = block_size;
        ASSERT_TRUE(s.make("-t ext3 -b " + std::to_string(bs) + " " + extra, blocks));
    }
    // Opens the device and the journal and loads (replays) the log.
    int open_journal(bool barriers = false) {
        if (!dev)
            open_device();
        EXPECT_EQ(block_device_set_block_size(dev, bs), 0);
        log_blocks = inode_data_blocks(s.debugfs("stat <8>"));
        j = journal1_open_mapped(dev, u32(log_blocks.size()), bs, map_block, &log_blocks);
        EXPECT_NE(j, nullptr);
        if (!j)
            return -22;
        if (barriers)
            j->flags |= j1_flag_barrier;
        return journal1_replay_and_load(j);
    }
    // Puts `tag`'s pattern into each block and revokes others, in one handle; the close waits
    // for the commit when `sync`. The handle's close result.
    int transaction(const std::vector<u64>& writes, u32 tag, const std::vector<u64>& revokes = {}, bool sync = true,
                    const std::vector<u64>& escaped = {}) {
        journal1_handle* h = journal1_handle_open(j, s32(writes.size() + 1));
        EXPECT_FALSE(is_err(h));
        if (is_err(h))
            return int(reinterpret_cast<long>(h));
        for (u64 b : writes) {
            block_buffer* bb = buffer_read_block(dev, b, bs);
            EXPECT_NE(bb, nullptr);
            EXPECT_EQ(journal1_access_for_write(h, bb), 0);
            std::vector<u8> p = block_pattern(b, tag, bs);
            for (u64 e : escaped)
                if (e == b)
                    be32_store(p.data(), log_magic);
            memcpy(buffer_address(bb), p.data(), bs);
            EXPECT_EQ(journal1_meta_mark(h, bb), 0);
            buffer_release(bb);
        }
        for (u64 r : revokes)
            EXPECT_EQ(journal1_revoke(h, r, nullptr), 0);
        if (sync)
            h->flags |= j1_handle_sync;
        return journal1_handle_close(h);
    }
    // Power goes: nothing more reaches the disk, the journal's memory is let go.
    void crash() {
        block_completions_run();
        disk->fault = file_block_device::stop;
        disk->writes_ok = 0;
        journal1_destroy(j);
        j = nullptr;
        close_device();
    }
    void finish() {
        journal1_destroy(j);
        j = nullptr;
        close_device();
    }
    std::vector<u8> home(const std::string& image, u64 block) const { return file_range(image, block * bs, bs); }
    void needs_recovery_set(const std::string& image) {
        std::vector<u8> sb = file_range(image, ext_superblock_offset, 1024);
        u32 incompat;
        memcpy(&incompat, sb.data() + 0x60, 4);
        incompat |= 0x4;
        int fd = ::open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &incompat, 4, off_t(ext_superblock_offset + 0x60)), 4);
        ::close(fd);
    }
    std::string copy_of(const std::string& name) const {
        std::string to = s.dir + "/" + name;
        EXPECT_EQ(std::system(("cp " + s.image + " " + to).c_str()), 0);
        return to;
    }
};

}  // namespace kern
