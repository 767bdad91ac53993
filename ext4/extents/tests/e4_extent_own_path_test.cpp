// Crafted extent trees whose entries cover the blocks of their own path: a leaf that maps its
// own node block, and a leaf that maps the index node above it. Reading, truncating and
// unlinking such a file answer -5 with an inode error and the journal stays sound; the checker
// then finds what the crafting did and what the operation itself was meant to leave (a new
// size, an unlinked inode on the orphan list), judged against the crafted image changed that
// way by debugfs. Also a data free of a block the running transaction holds as metadata:
// refused, the buffer still journalled.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "ext4/alloc/e4_alloc.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/tests/e4_fixture.h"
#include "extfs/shared/tests/ext_name_ops.h"

namespace kern {
namespace {

struct node_entry {
    u32 first;
    u32 length;  // 0 for an index entry
    u64 block;   // extent start or child
};

class E4ExtentOwnPath : public e4_test, public ext_name_ops {
protected:
    void TearDown() override {
        drop_held();
        e4_test::TearDown();
    }
    // A staging-tree file with a block written every other block: one extent each.
    void frag_file(const std::string& name, u32 blocks) {
        ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
        std::ofstream f(s.tree + "/" + name, std::ios::binary);
        std::string data(1024, 'x');
        for (u32 i = 0; i < blocks; i += 2) {
            f.seekp(std::streamoff(i) * 1024);
            f.write(data.data(), std::streamsize(data.size()));
        }
    }
    inode_record* iget(u32 ino) {
        inode_record* i = e4_inode_get(m->sb, ino);
        EXPECT_FALSE(is_err(i)) << ino;
        return is_err(i) ? nullptr : i;
    }
    // The tree's node blocks on the path to block 0 as debugfs lists them (ETB0, ETB1, ...).
    std::vector<u64> node_blocks(const std::string& path, u32 depth) {
        std::string st = s.debugfs("stat " + path);
        std::vector<u64> out;
        for (u32 level = 0; level < depth; ++level) {
            std::smatch mt;
            if (!std::regex_search(st, mt, std::regex(R"(\(ETB)" + std::to_string(level) + R"(\):(\d+))")))
                break;
            out.push_back(std::stoull(mt[1]));
        }
        return out;
    }
    // Writes a node of `depth` holding `entries` over block `block` of the image.
    void node_write(u64 block, u16 depth, const std::vector<node_entry>& entries) {
        alignas(4) u8 b[1024] = {};
        auto* h = reinterpret_cast<e4_extent_header*>(b);
        h->magic = ext_extent_magic;
        h->entries = u16(entries.size());
        h->max_entries = u16(e4_ext_block_capacity(1024));
        h->depth = depth;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (depth == 0) {
                e4_extent_leaf* e = e4_ext_first_leaf(h) + i;
                e->first_block = entries[i].first;
                e->length = u16(entries[i].length);
                e4_ext_start_set(e, entries[i].block);
            } else {
                e4_extent_index* ix = e4_ext_first_index(h) + i;
                ix->first_block = entries[i].first;
                e4_ext_child_set(ix, entries[i].block);
            }
        }
        int fd = ::open(s.image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, b, sizeof b, off_t(block * sizeof b)), ssize_t(sizeof b));
        ::close(fd);
    }
    void debugfs_w(const std::string& image, const std::string& cmds) {
        write_host_file(s.dir + "/cmds", cmds);
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + image + " >/dev/null 2>&1").c_str()), 0);
    }
    // The checker's findings on an image, one line each, without the banner, the summary and
    // the times (they change with the run) or the image's name.
    std::set<std::string> findings(const std::string& image) {
        std::string out = shell_output("e2fsck -fn " + image + " 2>&1");
        std::set<std::string> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line.rfind("e2fsck ", 0) != 0 && line.rfind("Pass ", 0) != 0 &&
                line.find("files (") == std::string::npos && line.find("mod time") == std::string::npos &&
                line.find(image) == std::string::npos)
                lines.insert(line);
        return lines;
    }
    // "f": a depth-1 tree whose leaf at block D maps (0, 4, D), 4 KB long. D or 0.
    u64 leaf_maps_itself() {
        frag_file("f", 10);  // five extents: a leaf below the root
        EXPECT_TRUE(s.make(recipe, 4096, true));
        std::vector<u64> nodes = node_blocks("/f", 1);
        EXPECT_EQ(nodes.size(), 1u);
        if (nodes.size() != 1)
            return 0;
        node_write(nodes[0], 0, {{0, 4, nodes[0]}});
        debugfs_w(s.image, "sif /f size 4096\n");
        return nodes[0];
    }
    // "f": a depth-2 tree (root, index node I, one leaf) whose leaf maps (0, 4, I). I or 0.
    u64 leaf_maps_its_index() {
        frag_file("f", 800);  // 400 extents: an index node under the root
        EXPECT_TRUE(s.make(recipe, 4096, true));
        std::vector<u64> nodes = node_blocks("/f", 2);
        EXPECT_EQ(nodes.size(), 2u);
        if (nodes.size() != 2)
            return 0;
        node_write(nodes[0], 1, {{0, 0, nodes[1]}});
        node_write(nodes[1], 0, {{0, 4, nodes[0]}});
        debugfs_w(s.image, "sif /f size 4096\n");
        return nodes[0];
    }
    // A copy of the crafted image changed by debugfs `cmds`: what the operation should leave.
    std::string reference(const std::string& cmds) {
        std::string ref = s.dir + "/reference.img";
        EXPECT_EQ(std::system(("cp --sparse=always " + s.image + " " + ref).c_str()), 0);
        debugfs_w(ref, cmds);
        return ref;
    }
    const std::string recipe = "-t ext4 -O ^metadata_csum -b 1024 -J size=1";
};

TEST_F(E4ExtentOwnPath, ALeafMappingANodeOfItsPathIsRefusedOnReadTruncateAndUnlink) {
    struct row {
        const char* name;
        bool covers_index;  // the leaf maps the index node above it, else itself
        bool unlink;
    };
    const row rows[] = {
        {"leaf maps itself, truncate", false, false},
        {"leaf maps itself, unlink", false, true},
        {"leaf maps its index node, truncate", true, false},
        {"leaf maps its index node, unlink", true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ext_scratch fresh;
        std::swap(s, fresh);
        u64 node = r.covers_index ? leaf_maps_its_index() : leaf_maps_itself();
        ASSERT_NE(node, 0u);
        u32 ino = ino_of("/f");
        std::string ref = reference(r.unlink ? "unlink /f\nsif <" + std::to_string(ino) +
                                                   "> links_count 0\nssv last_orphan " + std::to_string(ino) + "\n"
                                             : "sif /f size 0\n");
        ASSERT_EQ(mount4(), 0);
        inode_record* inode = iget(ino);
        ASSERT_NE(inode, nullptr);
        u32 errors = fs4->disk->error_count;
        e4_map_request mr{0, 0, 4, 0};
        EXPECT_EQ(e4_blocks_map(nullptr, inode, &mr, 0), -eio);
        EXPECT_GT(fs4->disk->error_count, errors);
        if (r.unlink) {
            inode_put(inode);
            // The name goes; the eviction's truncate is refused and the inode stays on the
            // orphan list with its blocks.
            EXPECT_EQ(unlink(m->root, "f"), 0);
            drop_held();
        } else {
            EXPECT_EQ(truncate(inode, 1024), -eio);
            EXPECT_EQ(truncate(inode, 0), -eio);
            inode_put(inode);
        }
        EXPECT_EQ(fs4->journal->flags & j1_flag_aborted, 0u);
        finish4();
        std::set<std::string> crafted = findings(ref);
        EXPECT_FALSE(crafted.empty());
        EXPECT_EQ(findings(s.image), crafted);
    }
}

// A data free of a block whose buffer this transaction holds as metadata frees nothing and
// forgets nothing: the buffer is still journalled and can be dirtied.
TEST_F(E4ExtentOwnPath, AFreeOfABlockHeldAsMetadataIsRefused) {
    frag_file("d", 8);
    ASSERT_TRUE(s.make(recipe, 4096, true));
    u32 ino = ino_of("/d");
    u64 p = std::stoull(trim(s.debugfs("bmap /d 2")));  // an extent of its own, between two others
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    u64 free_before = e4_free_clusters_total(fs4);
    u32 errors = fs4->disk->error_count;
    journal2_handle* h = e4_handle_start(m->sb, 20);
    ASSERT_FALSE(is_err(h));
    block_buffer* b = buffer_read_block(fs4->device, p, 1024);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(E4_JNL_WRITE_ACCESS(h, b), 0);
    EXPECT_EQ(e4_blocks_free(h, inode, p, 1, e4_free_forget), -eio);
    EXPECT_GT(fs4->disk->error_count, errors);
    EXPECT_EQ(E4_JNL_DIRTY_METADATA(h, nullptr, b), 0);
    buffer_release(b);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    EXPECT_EQ(e4_free_clusters_total(fs4), free_before);
    inode_put(inode);
    finish4();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

}  // namespace
}  // namespace kern
