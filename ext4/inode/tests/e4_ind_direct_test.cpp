// Direct transfers of block-mapped files: reads compared with debugfs's dump of the file,
// writes that grow the file checked by debugfs and e2fsck, with the orphan list empty after.
#include <fstream>

#include "ext4/inode/e4_ind_direct.h"
#include "ext4/tests/e4_fixture.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "vfs/block/async_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/block/tests/kernel_pages_pin.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

// The buffers are kernel pages: pinning takes a reference on each (or fails, as an unmapped
// buffer would, when told to).
bool pin_fails = false;
long kernel_pin(uptr start, long count, bool write, page_record** pages) {
    return pin_fails ? -efault : kernel_pages_pin(start, count, write, pages);
}

class e4_ind_direct : public e4_test {
protected:
    static constexpr u32 buffer_pages = 32;
    u8* buffer = nullptr;
    direct_io_pin_fn saved = nullptr;
    void SetUp() override {
        e4_test::SetUp();
        saved = direct_io_pin;
        direct_io_pin = kernel_pin;
        buffer = static_cast<u8*>(pages_alloc_exact(buffer_pages * page_size, alloc_kernel));
        ASSERT_NE(buffer, nullptr);
    }
    void TearDown() override {
        e4_test::TearDown();
        direct_io_pin = saved;
    }
    long transfer(int rw, inode_record* inode, s64 offset, u32 length) {
        open_file f{};
        f.mapping = &inode->data;
        async_request r{};
        r.key = async_key_sync;
        r.file = &f;
        io_segment seg{u32(uptr(buffer)), length};
        return inode->data.ops->direct_io(rw, &r, &seg, offset, 1);
    }
    std::string dump(const std::string& path) {
        std::string out = s.dir + "/dumped";
        s.debugfs("dump " + path + " " + out);
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(e4_ind_direct, reads_match_the_dump_and_growing_writes_reach_the_disk) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    // Past the direct slots and into the double-indirect tree with 1 KB blocks.
    std::string body;
    for (u32 i = 0; body.size() < 300 * 1024; ++i)
        body += "line " + std::to_string(i) + "\n";
    body.resize(300 * 1024);
    write_host_file(s.tree + "/f", body);
    ASSERT_TRUE(s.make("-t ext4 -b 1024 -O ^metadata_csum,^extent,^64bit", 8192, true));
    u32 ino = ino_of("/f");
    ASSERT_EQ(mount4(""), 0);
    inode_record* inode = e4_inode_get(m->sb, ino);
    ASSERT_FALSE(is_err(inode));
    ASSERT_NE(inode->data.ops->direct_io, nullptr);
    const std::string disk = dump("/f");
    ASSERT_EQ(disk, body);
    // Aligned pieces from the direct slots, across into the indirect trees, and one that
    // runs past the end.
    const std::pair<s64, u32> reads[] = {{0, 4096}, {8192, 16384}, {266 * 1024, 8192}, {296 * 1024, 8192}};
    for (auto [at, len] : reads) {
        SCOPED_TRACE(at);
        memset(buffer, 0xAA, len);
        long got = transfer(0, inode, at, len);
        u32 want = u32(std::min<s64>(len, s64(body.size()) - at));
        ASSERT_EQ(got, long(want));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), want), disk.substr(size_t(at), want));
    }
    // A write that grows the file by 20 KB, then one inside it.
    std::string more(20 * 1024, 'w');
    memcpy(buffer, more.data(), more.size());
    ASSERT_EQ(transfer(1, inode, s64(body.size()), u32(more.size())), long(more.size()));
    EXPECT_EQ(inode_size_read(inode), s64(body.size() + more.size()));
    EXPECT_TRUE(list_empty(&e4_i(inode)->orphan_link));
    // A growing write that fails leaves the size, the orphan list and the blocks as they were.
    u64 blocks = inode->blocks;
    pin_fails = true;
    EXPECT_EQ(transfer(1, inode, inode_size_read(inode), 8192), -efault);
    pin_fails = false;
    EXPECT_EQ(inode_size_read(inode), s64(body.size() + more.size()));
    EXPECT_EQ(inode->blocks, blocks);
    EXPECT_TRUE(list_empty(&e4_i(inode)->orphan_link));
    memset(buffer, 'i', 2048);
    ASSERT_EQ(transfer(1, inode, 4096, 2048), 2048);
    inode_put(inode);
    finish4();
    std::string expect = body + more;
    expect.replace(4096, 2048, std::string(2048, 'i'));
    EXPECT_EQ(dump("/f"), expect);
    EXPECT_EQ(s.superblock().last_orphan, 0u);
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

}  // namespace
}  // namespace kern
