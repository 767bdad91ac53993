// The on-disk records read in place from images that mke2fs made, field by field against
// what dumpe2fs and debugfs print for the same image.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <ctime>
#include <functional>
#include <regex>

#include "extfs/shared/tests/ext_image.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

// Runs mke2fs into a scratch folder, then decodes the raw bytes by hand and holds them against the
// tools' parsed text. The superblock comes first, since it gives the sizes and feature bits that
// locate everything else; raw_descriptors uses it to copy out the group descriptors, these lead to
// the inode tables, and data_blocks follows an inode to its blocks. The tests share only constant
// tables, as each makes its own images. Where files are needed, the staging tree must be filled
// before the image is made, because mke2fs copies it in.
struct feature_name {
    const char* name;
    // Also the index into the words array of the superblock test, so it has to stay within 0 to 2.
    int word;  // 0 compatible, 1 incompatible, 2 read-only compatible
    u32 bit;
};
// The feature names dumpe2fs prints and the bits the format gives them.
constexpr feature_name feature_names[] = {
    {"dir_prealloc", 0, 0x1}, {"imagic_inodes", 0, 0x2}, {"has_journal", 0, 0x4}, {"ext_attr", 0, 0x8},
    {"resize_inode", 0, 0x10}, {"dir_index", 0, 0x20}, {"sparse_super2", 0, 0x200},
    {"fast_commit", 0, 0x400}, {"stable_inodes", 0, 0x800}, {"orphan_file", 0, 0x1000},
    {"compression", 1, 0x1}, {"filetype", 1, 0x2}, {"needs_recovery", 1, 0x4}, {"journal_dev", 1, 0x8},
    {"meta_bg", 1, 0x10}, {"extent", 1, 0x40}, {"64bit", 1, 0x80}, {"mmp", 1, 0x100}, {"flex_bg", 1, 0x200},
    {"ea_inode", 1, 0x400}, {"metadata_csum_seed", 1, 0x2000}, {"large_dir", 1, 0x4000},
    {"inline_data", 1, 0x8000}, {"sparse_super", 2, 0x1}, {"large_file", 2, 0x2}, {"huge_file", 2, 0x8},
    {"uninit_bg", 2, 0x10}, {"dir_nlink", 2, 0x20}, {"extra_isize", 2, 0x40}, {"quota", 2, 0x100},
    {"bigalloc", 2, 0x200}, {"metadata_csum", 2, 0x400}, {"project", 2, 0x2000},
};

// Prints the 16 bytes in stored order with no byte swapping, which lets the same helper serve the
// volume id and the hash seed. The text is 36 characters plus the terminator, so it fits the
// 40-byte buffer.
std::string uuid_text(const u8* b) {
    char s[40];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return s;
}

// Gives the date form dumpe2fs prints, in UTC; the caller runs the tool with TZ=UTC so that both
// sides agree. The value is unsigned, so times after 2038 stay positive. %e pads the day with a
// space: 1 becomes "Thu Jan  1 00:00:01 1970".
std::string time_text(u32 t) {
    if (t == 0)
        return "n/a";
    time_t tt = t;
    struct tm tmv;
    gmtime_r(&tt, &tmv);
    char s[64];
    strftime(s, sizeof s, "%a %b %e %H:%M:%S %Y", &tmv);
    return s;
}

// A missing key is recorded as a failure and gives all ones, so the test goes on to its other
// fields. Base 0 lets strtoull take both "0x..." and decimal text, and it stops at the first
// character that is no digit, so trailing words do no harm.
u64 num(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    EXPECT_NE(it, m.end()) << key;
    return it == m.end() ? ~0ull : std::strtoull(it->second.c_str(), nullptr, 0);
}

struct image_case {
    const char* options;
    // Counted in the block size the options name: 8192 at -b 1024 is an 8 MiB image, at -b 4096 a
    // 32 MiB one.
    u64 blocks;
};
const image_case image_cases[] = {
    {"-t ext2 -b 1024", 8192},
    {"-t ext2 -b 1024 -g 2048 -N 1024", 8192},  // four groups: backups in 0, 1 and 3
    {"-t ext2 -b 2048 -r 0", 8192},
    {"-t ext2 -b 4096 -I 128 -O ^resize_inode", 4096},
    {"-t ext4 -b 4096 -O 64bit", 8192},
    {"-t ext4 -b 1024 -O meta_bg,^resize_inode -g 1024", 16384},
};

// The descriptors of all groups, copied out of the descriptor table.
std::vector<std::vector<u8>> raw_descriptors(const ext_scratch& s, const e4_disk_superblock& sb) {
    u32 bs = 1024u << sb.log_block_size;
    // The superblock's descriptor size counts only with the 64bit feature; otherwise descriptors
    // have the fixed classic size.
    u32 dsize = (sb.incompat_features & ext_incompat_64bit) ? sb.desc_size : ext_desc_size;
    // Rounds up, so a short last group counts too. With 8192 blocks, first data block 1 and 2048
    // blocks a group: (8192 - 1 - 1) / 2048 + 1 = 3 + 1 = 4. Only the low half of the block count
    // is read, which is enough for images under 2^32 blocks.
    u32 groups = u32((sb.blocks_count_lo - sb.first_data_block - 1) / sb.blocks_per_group + 1);
    u32 per_block = bs / dsize;
    std::vector<std::vector<u8>> out;
    for (u32 g = 0; g < groups; ++g) {
        u32 db = g / per_block;
        u64 block;
        // Descriptor blocks numbered below first_meta_group stay in the classic contiguous table
        // even when meta_bg is on.
        if ((sb.incompat_features & ext_incompat_meta_bg) && db >= sb.first_meta_group) {
            // The first group of the descriptor block's meta group carries it, after its
            // superblock copy (groups 0 and 1 and powers of 3, 5, 7 have one here).
            u32 first = db * per_block;
            // Example with 32 descriptors a block: db 1 gives first = 32. The powers up to 32 are
            // 3, 9, 27, 5, 25 and 7, none equal to it, so backup stays false and the descriptor
            // block is the very first block of group 32. x is 64 bits wide so that the
            // multiplication can't wrap before the loop ends.
            bool backup = first == 0 || first == 1;
            for (u32 p : {3u, 5u, 7u})
                for (u64 x = p; x <= first; x *= p)
                    backup |= x == first;
            block = sb.first_data_block + u64(first) * sb.blocks_per_group + (backup ? 1 : 0);
        } else {
            // The table starts in the block after the superblock's. With 1024-byte blocks the
            // first data block is 1 and the table begins at block 2; with larger blocks it is 0
            // and the table begins at block 1.
            block = sb.first_data_block + 1 + db;
        }
        // Keeps exactly dsize bytes per group. The tests pass the vector's size to e4_desc_high to
        // learn whether the descriptor has a high half, so padding the copy would mislead them.
        out.push_back(file_range(s.image, block * bs + (g % per_block) * dsize, dsize));
    }
    return out;
}

TEST(ext_disk_records, superblock_fields_match_dumpe2fs) {
    for (const image_case& c : image_cases) {
        SCOPED_TRACE(c.options);
        ext_scratch s;
        ASSERT_TRUE(s.make(c.options, c.blocks));
        e4_disk_superblock sb = s.superblock();
        auto f = colon_fields(shell_output("TZ=UTC dumpe2fs -h " + s.image));
        // The high halves of the block counts mean something only with the 64bit feature, so they
        // are left out of the sums otherwise.
        bool wide = sb.incompat_features & ext_incompat_64bit;
        EXPECT_EQ(sb.magic, ext_super_magic);
        EXPECT_EQ(num(f, "Filesystem magic number"), sb.magic);
        EXPECT_EQ(num(f, "Inode count"), sb.inodes_count);
        EXPECT_EQ(num(f, "Block count"), e4_sb_blocks_count(&sb, wide));
        EXPECT_EQ(num(f, "Reserved block count"), e4_sb_reserved_blocks(&sb, wide));
        EXPECT_EQ(num(f, "Free blocks"), lo_hi_64(sb.free_blocks_lo, wide ? sb.free_blocks_hi : 0));
        EXPECT_EQ(num(f, "Free inodes"), sb.free_inodes);
        EXPECT_EQ(num(f, "First block"), sb.first_data_block);
        EXPECT_EQ(num(f, "Block size"), 1024u << sb.log_block_size);
        // Lines that dumpe2fs prints only for some images are guarded by count(), because num()
        // reports an absent key as a failure.
        if (f.count("Fragment size"))
            EXPECT_EQ(num(f, "Fragment size"), 1024u << sb.log_cluster_size);
        EXPECT_EQ(num(f, "Blocks per group"), sb.blocks_per_group);
        if (f.count("Fragments per group"))
            EXPECT_EQ(num(f, "Fragments per group"), sb.clusters_per_group);
        EXPECT_EQ(num(f, "Inodes per group"), sb.inodes_per_group);
        // Revision 0 has no inode size of its own to read; its inodes are 128 bytes.
        u32 isize = sb.rev_level == 0 ? 128 : sb.inode_size;
        // Rounds up to whole blocks: 9 inodes of 128 bytes are 1152 bytes, which take (1152 +
        // 1023) / 1024 = 2 blocks of 1024.
        EXPECT_EQ(num(f, "Inode blocks per group"),
                  (u64(sb.inodes_per_group) * isize + (1024u << sb.log_block_size) - 1) / (1024u << sb.log_block_size));
        EXPECT_EQ(num(f, "Filesystem revision #"), sb.rev_level);
        EXPECT_EQ(num(f, "Mount count"), sb.mount_count);
        // dumpe2fs prints -1 when the limit is off. strtoull turns "-1" into all ones, and the
        // cast to s64 brings back -1.
        EXPECT_EQ(s64(num(f, "Maximum mount count")), sb.max_mount_count);
        EXPECT_EQ(num(f, "Check interval"), sb.check_interval);
        EXPECT_EQ(num(f, "Reserved blocks uid"), sb.default_reserved_uid);
        EXPECT_EQ(num(f, "Reserved blocks gid"), sb.default_reserved_gid);
        // The "?" stands for a text the tool isn't expected to print, so a state other than clean
        // fails here. The errors check below works the same way.
        EXPECT_EQ(f["Filesystem state"], sb.state == ext_state_clean ? "clean" : "?");
        EXPECT_EQ(f["Errors behavior"], sb.errors == ext_errors_continue ? "Continue" : "?");
        EXPECT_EQ(f["Filesystem UUID"], uuid_text(sb.volume_id));
        EXPECT_EQ(f["Last write time"], time_text(sb.write_time));
        EXPECT_EQ(f["Filesystem created"], time_text(sb.make_time));
        EXPECT_EQ(f["Last checked"], time_text(sb.last_check));
        if (sb.rev_level >= ext_rev_dynamic) {
            EXPECT_EQ(num(f, "First inode"), sb.first_inode);
            EXPECT_EQ(num(f, "Inode size"), sb.inode_size);
            EXPECT_EQ(f["Directory Hash Seed"], uuid_text(reinterpret_cast<const u8*>(sb.hash_seed)));
        } else {
            // This relies on num() not adding keys. Reading f["First inode"] earlier would insert
            // an empty entry and make the count 1.
            EXPECT_EQ(f.count("First inode"), 0u);
        }
        if (f.count("Reserved GDT blocks"))
            EXPECT_EQ(num(f, "Reserved GDT blocks"), sb.reserved_desc_blocks);
        if (f.count("Group descriptor size"))
            EXPECT_EQ(num(f, "Group descriptor size"), sb.desc_size);
        if (f.count("Flex block group size"))
            EXPECT_EQ(num(f, "Flex block group size"), 1u << sb.log_groups_per_flex);
        if (f.count("Journal inode"))
            EXPECT_EQ(num(f, "Journal inode"), sb.journal_inode);
        if (f.count("First meta block group"))
            EXPECT_EQ(num(f, "First meta block group"), sb.first_meta_group);
        if (f.count("Desired extra isize"))
            EXPECT_EQ(num(f, "Desired extra isize"), sb.want_extra_inode_size);
        // Compares presence on both sides, so a flag missing from the text must also be clear on
        // disk.
        if (f.count("Filesystem flags"))
            EXPECT_EQ(f["Filesystem flags"].find("signed_directory_hash") != std::string::npos,
                      (sb.flags & ext_flags_signed_hash) != 0);

        // Rebuilds the three feature masks from the printed names. The whole words are compared at
        // the end, so a bit on disk that has no printed name fails just as a printed name without
        // its bit does.
        u32 words[3] = {};
        std::istringstream names(f["Filesystem features"]);
        std::string name;
        while (names >> name) {
            if (name == "(none)")
                continue;
            bool known = false;
            for (const feature_name& fn : feature_names)
                if (name == fn.name) {
                    words[fn.word] |= fn.bit;
                    known = true;
                }
            // A name absent from feature_names fails by itself, which points at the table rather
            // than at the superblock when the tool knows a newer feature.
            EXPECT_TRUE(known) << name;
        }
        EXPECT_EQ(words[0], sb.compat_features);
        EXPECT_EQ(words[1], sb.incompat_features);
        EXPECT_EQ(words[2], sb.ro_compat_features);
    }
}

TEST(ext_disk_records, group_descriptors_match_dumpe2fs) {
    // Group 4 is the checksum, which is optional, and group 5 is the rest of the line, where the
    // flag names are searched for.
    const std::regex group_re(R"(^Group (\d+): \(Blocks (\d+)-(\d+)\)(?: csum (0x[0-9a-f]+))?(.*)$)");
    const std::regex bitmap_re(R"(^  (Block|Inode) bitmap at (\d+))");
    const std::regex table_re(R"(^  Inode table at (\d+)-(\d+))");
    const std::regex counts_re(R"(^  (\d+) free (?:blocks|clusters), (\d+) free inodes, (\d+) directories(?:, (\d+) unused inodes)?)");
    for (const image_case& c : image_cases) {
        SCOPED_TRACE(c.options);
        ext_scratch s;
        ASSERT_TRUE(s.make(c.options, c.blocks));
        e4_disk_superblock sb = s.superblock();
        auto descs = raw_descriptors(s, sb);
        std::istringstream in(shell_output("dumpe2fs " + s.image));
        std::string line;
        // Stays -1 through the superblock part of the output, so no line is matched against a
        // descriptor before the first group heading.
        int g = -1;
        // Compared with the number of descriptors at the end. Without it, a change in the tool's
        // wording that matched no heading would let the test pass with nothing checked.
        u32 seen = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_search(line, m, group_re)) {
                g = std::stoi(m[1]);
                ASSERT_LT(u32(g), descs.size());
                seen++;
                const auto* d = reinterpret_cast<const e4_disk_group_desc*>(descs[g].data());
                if (m[4].matched)
                    EXPECT_EQ(std::stoul(m[4], nullptr, 16), d->checksum) << g;
                std::string flags = m[5];
                EXPECT_EQ(flags.find("INODE_UNINIT") != std::string::npos, (d->flags & ext_bg_inode_uninit) != 0);
                EXPECT_EQ(flags.find("BLOCK_UNINIT") != std::string::npos, (d->flags & ext_bg_block_uninit) != 0);
                EXPECT_EQ(flags.find("ITABLE_ZEROED") != std::string::npos, (d->flags & ext_bg_inode_zeroed) != 0);
                continue;
            }
            if (g < 0)
                continue;
            const auto* d = reinterpret_cast<const e4_disk_group_desc*>(descs[g].data());
            // A null h means the descriptor has no high half; the checks below then take the high
            // parts as zero.
            const e4_disk_group_desc_high* h = e4_desc_high(d, u32(descs[g].size()));
            if (std::regex_search(line, m, bitmap_re)) {
                u64 at = std::stoull(m[2]);
                if (m[1] == "Block")
                    EXPECT_EQ(at, lo_hi_64(d->block_bitmap_lo, h ? h->block_bitmap_hi : 0)) << g;
                else
                    EXPECT_EQ(at, lo_hi_64(d->inode_bitmap_lo, h ? h->inode_bitmap_hi : 0)) << g;
            } else if (std::regex_search(line, m, table_re)) {
                // Only the start of the table is stored in the descriptor, so the printed end has
                // no field to be held against.
                EXPECT_EQ(std::stoull(m[1]), lo_hi_64(d->inode_table_lo, h ? h->inode_table_hi : 0)) << g;
            } else if (std::regex_search(line, m, counts_re)) {
                // The counts are split into 16-bit halves: a low half of 5 and a high half of 1
                // make 65541.
                EXPECT_EQ(std::stoul(m[1]), u32(d->free_blocks_lo) | (h ? u32(h->free_blocks_hi) << 16 : 0)) << g;
                EXPECT_EQ(std::stoul(m[2]), u32(d->free_inodes_lo) | (h ? u32(h->free_inodes_hi) << 16 : 0)) << g;
                EXPECT_EQ(std::stoul(m[3]), u32(d->used_dirs_lo) | (h ? u32(h->used_dirs_hi) << 16 : 0)) << g;
                if (m[4].matched)
                    EXPECT_EQ(std::stoul(m[4]), u32(d->itable_unused_lo) | (h ? u32(h->itable_unused_hi) << 16 : 0));
            }
        }
        EXPECT_EQ(seen, descs.size());
    }
}

// A tree with the kinds of entries an image holds: long names, a fast and a slow symbolic
// link, a file that needs the double-indirect tree, a sparse file, a device node.
void stage_tree(ext_scratch& s) {
    std::string t = s.tree;
    ASSERT_EQ(std::system(("mkdir -p " + t + "/sub/deeper").c_str()), 0);
    write_host_file(t + "/small", "hello, disk\n");
    // 255 bytes is the longest name an ext directory entry can hold.
    write_host_file(t + "/" + std::string(255, 'n'), "a long name\n");
    // At 1024-byte blocks this is 293 blocks: 12 direct, 256 through the single-indirect block,
    // and 25 left for the double-indirect tree. The byte pattern repeats after 251 bytes, so no
    // block is all zeroes.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 131 % 251);
    write_host_file(t + "/sub/big", big);
    // One byte after a 5000000-byte hole. At 1024-byte blocks it lands in logical block 4882, past
    // the 268 that the direct and single-indirect pointers reach, so the double-indirect tree is
    // used with nearly all its pointers zero.
    ASSERT_EQ(std::system(("truncate -s 5000000 " + t + "/sub/sparse && printf x >> " + t + "/sub/sparse").c_str()), 0);
    // Five characters fit in the 60 bytes of the inode's block array; the 200 of the next link
    // don't, so that target gets a data block.
    ASSERT_EQ(symlink("small", (t + "/fast").c_str()), 0);
    ASSERT_EQ(symlink(std::string(200, 'p').c_str(), (t + "/slow").c_str()), 0);
}

// Filled once from debugfs's listing and once from the raw blocks, so the two can be compared row
// by row. The type is 0 in images without the filetype feature.
struct dir_row {
    u32 inode;
    u8 type;
    std::string name;
};

// The data blocks of an inode in logical order (0 for holes up to the size), by following
// its block map: the indirect tree, or the extent tree.
std::vector<u64> data_blocks(const ext_scratch& s, const e4_disk_inode& in, u32 bs,
                             std::vector<u64>* walked = nullptr) {
    // out is indexed by logical block and keeps zeroes for holes; the walked list leaves holes out
    // but includes the index or indirect blocks.
    std::vector<u64> out, walk_order;
    // Points at a local list when the caller wants none, so the walkers can push without testing
    // for null.
    if (!walked)
        walked = &walk_order;
    auto block_words = [&](u64 b) {
        std::vector<u8> v = file_range(s.image, b * bs, bs);
        std::vector<u32> w(bs / 4);
        std::memcpy(w.data(), v.data(), bs);
        return w;
    };
    // The flag decides how in.block is read: as the root node of an extent tree, or as 15 block
    // numbers.
    if (in.flags & ext_iflag_extents) {
        std::vector<std::pair<u32, u64>> runs;  // (first logical, physical), lengths below
        std::vector<u32> lens;
        std::function<void(const u8*)> walk = [&](const u8* node) {
            e4_extent_header h;
            std::memcpy(&h, node, sizeof h);
            EXPECT_EQ(h.magic, ext_extent_magic);
            for (u32 i = 0; i < h.entries; ++i) {
                // The node header and its records are 12 bytes each, so record 2 starts at byte
                // 36.
                const u8* e = node + 12 + 12 * i;
                if (h.depth == 0) {
                    e4_extent_leaf l;
                    std::memcpy(&l, e, sizeof l);
                    runs.push_back({l.first_block, lo_hi_64(l.start_lo, l.start_hi)});
                    // A length above ext_extent_init_max marks an extent that is allocated but not
                    // yet written; the excess is its real length. A stored ext_extent_init_max + 5
                    // means five blocks.
                    lens.push_back(l.length > ext_extent_init_max ? l.length - ext_extent_init_max : l.length);
                } else {
                    e4_extent_index x;
                    std::memcpy(&x, e, sizeof x);
                    walked->push_back(lo_hi_64(x.child_lo, x.child_hi));
                    std::vector<u8> child = file_range(s.image, lo_hi_64(x.child_lo, x.child_hi) * bs, bs);
                    walk(child.data());
                }
            }
        };
        walk(reinterpret_cast<const u8*>(in.block));
        for (size_t i = 0; i < runs.size(); ++i) {
            // Fills gaps between runs with zeroes and, through max, doesn't shrink the list. Runs
            // of two blocks at 0 and one at 5 give six entries, with 2 to 4 zero.
            out.resize(std::max<size_t>(out.size(), runs[i].first + lens[i]), 0);
            for (u32 k = 0; k < lens[i]; ++k) {
                out[runs[i].first + k] = runs[i].second + k;
                walked->push_back(runs[i].second + k);
            }
        }
        return out;
    }
    // The high word is part of the size for regular files only; for other types it is left out.
    u64 size = lo_hi_64(in.size_lo, (in.mode & ext_mode_type_mask) == ext_mode_regular ? in.size_high : 0);
    u64 nblocks = (size + bs - 1) / bs;
    std::function<void(u64, int)> walk = [&](u64 b, int depth) {
        // Ends the walk at the file's size, so pointers beyond the last block add nothing to
        // either list.
        if (out.size() >= nblocks)
            return;
        if (depth == 0) {
            out.push_back(b);
            if (b)
                walked->push_back(b);
            return;
        }
        // The number of data blocks below one pointer of this indirect block. At 1024-byte blocks
        // and depth 2 it is 256, so a zero double-indirect pointer stands for 256 * 256 = 65536
        // holes, cut off at the size.
        u64 span = 1;
        for (int i = 1; i < depth; ++i)
            span *= bs / 4;
        if (b == 0) {
            for (u64 k = 0; k < span * (bs / 4) && out.size() < nblocks; ++k)
                out.push_back(0);
            return;
        }
        // Pushed before its children are walked, since the list is compared in order with
        // debugfs's.
        walked->push_back(b);
        for (u32 w : block_words(b))
            walk(w, depth - 1);
    };
    // The direct, single, double and triple parts must be walked in this order, because a block's
    // logical number is simply its position in out.
    for (u32 i = 0; i < ext_direct_blocks; ++i)
        walk(in.block[i], 0);
    walk(in.block[ext_single_indirect], 1);
    walk(in.block[ext_double_indirect], 2);
    walk(in.block[ext_triple_indirect], 3);
    out.resize(nblocks);
    return out;
}

TEST(ext_disk_records, inodes_and_directory_entries_match_debugfs) {
    // The revision 0 and ^filetype images have directory entries without a type byte, and the last
    // case has inodes larger than 128 bytes.
    const char* cases[] = {"-t ext2 -b 1024", "-t ext2 -b 4096 -r 0", "-t ext2 -b 2048 -O ^filetype",
                           "-t ext4 -b 1024 -I 256"};
    // A dot doesn't match a line end in this regex grammar, so [\s\S]* carries the match across
    // the lines of the output. The second half of ctime is optional, as it isn't printed for all
    // inode sizes.
    const std::regex stat_re(
        R"(Inode: (\d+)\s+Type: (\S+)\s+Mode:\s+(\d+)\s+Flags: (0x[0-9a-f]+)[\s\S]*Generation: (\d+)[\s\S]*Size: (\d+)[\s\S]*Links: (\d+)\s+Blockcount: (\d+)[\s\S]*ctime: (0x[0-9a-f]+)(?::([0-9a-f]+))?[\s\S]*mtime: (0x[0-9a-f]+))");
    const std::regex ls_re(R"(^\s*(\d+)\s+(\d+)\s+\((\d+)\)\s+\d+\s+\d+\s+\d+(?:,\s+\d+)?\s+\S+ \S+ (.+)$)");
    for (const char* opts : cases) {
        SCOPED_TRACE(opts);
        ext_scratch s;
        stage_tree(s);
        ASSERT_TRUE(s.make(opts, 16384, true));
        e4_disk_superblock sb = s.superblock();
        u32 bs = 1024u << sb.log_block_size;
        u32 isize = sb.rev_level == 0 ? 128 : sb.inode_size;
        auto descs = raw_descriptors(s, sb);
        auto raw_inode = [&](u32 ino) {
            // Inode numbers start at 1. With 2048 inodes a group, inode 2 is index 1 of group 0
            // and inode 2049 is index 0 of group 1.
            u32 g = (ino - 1) / sb.inodes_per_group, idx = (ino - 1) % sb.inodes_per_group;
            const auto* d = reinterpret_cast<const e4_disk_group_desc*>(descs[g].data());
            const e4_disk_group_desc_high* h = e4_desc_high(d, u32(descs[g].size()));
            u64 table = lo_hi_64(d->inode_table_lo, h ? h->inode_table_hi : 0);
            e4_disk_inode in{};
            std::vector<u8> v = file_range(s.image, table * bs + u64(idx) * isize, isize);
            // Copies the smaller of the on-disk inode and the struct. Fields past a 128-byte inode
            // stay zero from the initialisation rather than picking up bytes of the next inode.
            std::memcpy(&in, v.data(), std::min<size_t>(isize, sizeof in));
            return in;
        };

        // Every directory of the tree, entry by entry, against debugfs's listing.
        for (const char* dir : {"/", "/sub", "/sub/deeper"}) {
            SCOPED_TRACE(dir);
            std::vector<dir_row> want;
            std::istringstream ls(s.debugfs(std::string("ls -l ") + dir));
            std::string line;
            u32 dir_ino = 0;
            while (std::getline(ls, line)) {
                std::smatch m;
                if (!std::regex_search(line, m, ls_re))
                    continue;
                want.push_back({u32(std::stoul(m[1])), u8(std::stoul(m[3])), trim(m[4])});
                // The "." row gives the directory's own inode number, which is where the raw
                // reading starts.
                if (want.back().name == ".")
                    dir_ino = want.back().inode;
            }
            // A directory has at least "." and "..", so fewer rows mean that the listing wasn't
            // understood.
            ASSERT_GE(want.size(), 2u);
            e4_disk_inode din = raw_inode(dir_ino);
            EXPECT_EQ(din.mode & ext_mode_type_mask, ext_mode_dir);
            std::vector<dir_row> got;
            for (u64 b : data_blocks(s, din, bs)) {
                std::vector<u8> blk = file_range(s.image, b * bs, bs);
                u32 off = 0, sum = 0;
                while (off + ext_dir_entry_header <= bs) {
                    const auto* e = reinterpret_cast<const e4_disk_dir_entry*>(blk.data() + off);
                    // Two views of the same bytes: the old form has a 16-bit name length where the
                    // newer one has an 8-bit length followed by the type.
                    const auto* old = reinterpret_cast<const e4_disk_dir_entry_old*>(e);
                    // This also keeps the loop moving: a record length of 0 would leave off where
                    // it is, and the ASSERT leaves the test instead.
                    ASSERT_GE(e->rec_len, ext_dir_rec_len(e->name_len));
                    bool typed = sb.incompat_features & ext_incompat_filetype;
                    u32 nlen = typed ? e->name_len : old->name_len;
                    // Without the feature this byte is the upper half of the 16-bit length, which
                    // is 0 because names stop at 255.
                    if (!typed)
                        EXPECT_EQ(e->file_type, 0);
                    // Inode 0 marks an unused record. It yields no row, but its length still
                    // counts towards the block.
                    if (e->inode)
                        got.push_back({e->inode, typed ? e->file_type : u8(0), std::string(e->name, nlen)});
                    sum += e->rec_len;
                    off += e->rec_len;
                }
                EXPECT_EQ(sum, bs);  // the record lengths of a block add up to the block
            }
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].inode, want[i].inode) << want[i].name;
                EXPECT_EQ(got[i].name, want[i].name);
                EXPECT_EQ(got[i].type, want[i].type) << want[i].name;
                e4_disk_inode in = raw_inode(got[i].inode);
                if (sb.incompat_features & ext_incompat_filetype)
                    EXPECT_EQ(ext_file_type_of_mode(in.mode), got[i].type) << want[i].name;
            }
        }

        // Inode fields and block maps against debugfs's stat and blocks.
        for (const char* path : {"/small", "/sub/big", "/sub/sparse", "/fast", "/slow", "/sub"}) {
            SCOPED_TRACE(path);
            std::string st = s.debugfs(std::string("stat ") + path);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(st, m, stat_re)) << st;
            u32 ino = u32(std::stoul(m[1]));
            e4_disk_inode in = raw_inode(ino);
            // The tool prints the mode in octal and without the file type, so only the low 12 bits
            // are compared.
            EXPECT_EQ(in.mode & 07777, std::stoul(m[3], nullptr, 8));
            EXPECT_EQ(in.flags, std::stoul(m[4], nullptr, 16));
            EXPECT_EQ(in.generation, std::stoul(m[5]));
            bool regular = (in.mode & ext_mode_type_mask) == ext_mode_regular;
            EXPECT_EQ(lo_hi_64(in.size_lo, regular ? in.size_high : 0), std::stoull(m[6]));
            EXPECT_EQ(in.links_count, std::stoul(m[7]));
            EXPECT_EQ(in.blocks_lo, std::stoul(m[8]));
            EXPECT_EQ(in.change_time, std::stoul(m[9], nullptr, 16));
            if (m[10].matched)
                EXPECT_EQ(in.change_time_extra, std::stoul(m[10], nullptr, 16));
            EXPECT_EQ(in.modify_time, std::stoul(m[11], nullptr, 16));
            std::string type = m[2];
            EXPECT_EQ(type == "regular", regular);
            EXPECT_EQ(type == "symlink", (in.mode & ext_mode_type_mask) == ext_mode_symlink);
            // A fast link keeps its target text in the block array. Those bytes are no block
            // numbers, so the block map checks below are skipped.
            if (std::string(path) == "/fast") {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.block), in.size_lo), "small");
                continue;
            }
            std::vector<u64> want;
            std::istringstream bl(s.debugfs(std::string("blocks ") + path));
            u64 b;
            while (bl >> b)
                want.push_back(b);
            // debugfs lists the blocks in walk order, each indirect block before what it names.
            std::vector<u64> got;
            std::vector<u64> data = data_blocks(s, in, bs, &got);
            EXPECT_EQ(got, want);
            u64 size = lo_hi_64(in.size_lo, in.size_high);
            // This holds for the extent image too, where the list ends at the last mapped block:
            // the sparse file's final byte has its block allocated.
            EXPECT_EQ(data.size(), (size + bs - 1) / bs);
        }
    }
}

TEST(ext_disk_records, hashed_index_root_matches_debugfs_htree) {
    ext_scratch s;
    ASSERT_EQ(std::system(("mkdir -p " + s.tree + "/many").c_str()), 0);
    // The names need records of 36 to 40 bytes, about 11600 bytes in all, so the directory takes
    // at least 12 blocks and is large enough to be indexed.
    for (int i = 0; i < 300; ++i)
        write_host_file(s.tree + "/many/entry_with_a_longish_name_" + std::to_string(i), "");
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192, true));
    int st = 0;
    (void)shell_output("e2fsck -fyD " + s.image, &st);  // builds the index
    // e2fsck exits with 1 when it changed the image, which rebuilding directories does; higher
    // values mean that something went wrong.
    ASSERT_LE(st, 1);
    std::string ht = s.debugfs("htree /many");
    // The first of several equal keys is kept, so the entry count and limit are those of the root,
    // which is printed first.
    auto f = colon_fields(ht);
    std::smatch m;
    std::string many = s.debugfs("stat /many");
    ASSERT_TRUE(std::regex_search(many, m, std::regex(R"(Inode: (\d+))")));
    u32 ino = u32(std::stoul(m[1]));
    e4_disk_superblock sb = s.superblock();
    auto descs = raw_descriptors(s, sb);
    const auto* d = reinterpret_cast<const e4_disk_group_desc*>(descs[(ino - 1) / sb.inodes_per_group].data());
    e4_disk_inode in{};
    // The plain ext2 image has 32-byte descriptors, so the low half is the whole table address.
    // The 1024 is the block size given to mke2fs above.
    std::vector<u8> v = file_range(s.image, u64(d->inode_table_lo) * 1024 + ((ino - 1) % sb.inodes_per_group) * sb.inode_size, 128);
    std::memcpy(&in, v.data(), 128);
    EXPECT_TRUE(in.flags & ext_iflag_index);
    std::vector<u8> root_block = file_range(s.image, u64(in.block[0]) * 1024, 1024);
    const auto* root = reinterpret_cast<const e4_hidx_root*>(root_block.data());
    EXPECT_EQ(root->dot_inode, ino);
    EXPECT_EQ(root->dot_rec_len, 12);
    // The root passes for an ordinary directory block: the ".." record spans the remaining 1012
    // bytes, so a reader that knows nothing of the index skips over it.
    EXPECT_EQ(root->dotdot_rec_len, 1024 - 12);
    EXPECT_EQ(std::string(root->dotdot_name, 2), "..");
    EXPECT_EQ(num(f, "Reserved zero"), root->info.reserved);
    EXPECT_EQ(num(f, "Hash Version"), root->info.hash_version);
    EXPECT_EQ(num(f, "Info length"), root->info.info_length);
    EXPECT_EQ(num(f, "Indirect levels"), root->info.indirect_levels);
    EXPECT_EQ(num(f, "Flags"), root->info.flags);
    // 0x18 is 12 bytes for "." plus 8 of header and 4 of padded name for "..". With an info length
    // of 8 the count and limit lie at 0x20, leaving (1024 - 32) / 8 = 124 slots.
    const auto* cl = reinterpret_cast<const e4_hidx_count_limit*>(root_block.data() + 0x18 + root->info.info_length);
    EXPECT_EQ(num(f, "Number of entries (count)"), cl->count);
    EXPECT_EQ(num(f, "Number of entries (limit)"), cl->limit);
    EXPECT_EQ(cl->limit, ext_hidx_root_limit(1024));
    const std::regex entry_re(R"(Entry #(\d+): Hash (0x[0-9a-f]+), block (\d+))");
    u32 n = 0;
    // Stopping at the root's count keeps out entry lines that the tool prints later for lower
    // levels.
    for (auto it = std::sregex_iterator(ht.begin(), ht.end(), entry_re); it != std::sregex_iterator() && n < cl->count;
         ++it, ++n) {
        const auto* e = root->entries + n;
        EXPECT_EQ(std::stoul((*it)[1]), n);
        // Slot 0 has no hash: its first four bytes hold the limit and count, so its block number
        // is read through cl instead.
        if (n)
            EXPECT_EQ(std::stoul((*it)[2], nullptr, 16), e->hash);
        EXPECT_EQ(std::stoul((*it)[3]), (n ? e->block : cl->block) & ext_hidx_block_mask);
    }
    // Fails when the tool listed fewer root entries than the block claims, including when the
    // pattern matched nothing.
    EXPECT_EQ(n, cl->count);
}

}  // namespace
}  // namespace kern
