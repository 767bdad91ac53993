// Checks of on-disk ext2 data before the mount and the directory code rely on it.
#include "extfs/ext2/e2_disk_check.h"

namespace kern {

namespace {
// Validates superblocks, group descriptors and directory pages as read from disk, and derives the
// volume's geometry on the way. The superblock check comes first: it bounds the shift counts and
// divisors and fills the e2_geometry that the descriptor functions then use. The descriptor check
// computes how many blocks at a group's start hold the superblock copy and descriptors, and
// requires the bitmaps and inode table to lie after them. The directory check walks a page's
// record chain and stops at the first defect. Results are returned as codes, with text functions
// for messages, and nothing here logs or changes the disk data.
constexpr bool power_of_two(u32 v) { return v && !(v & (v - 1)); }
// Exact for powers of two, which the block size divided by 4 is: 1024 / 4 = 256 gives 8. Another
// value would round up.
constexpr u32 log2_exact(u32 v) {
    u32 n = 0;
    while ((1u << n) < v)
        ++n;
    return n;
}
}  // namespace

// Returns the first defect met, and the order matters, since later steps divide and shift by
// values bounded earlier. The geometry is complete only on e2_sb_ok; after a defect it may be
// partly filled.
e2_sb_defect e2_superblock_check(const e4_disk_superblock* s, bool read_only, e2_geometry* g, u32* bits,
                                 u32 incompat_supported, u32 ro_compat_supported, u64 device_bytes) {
    *bits = 0;
    if (s->magic != ext_super_magic)
        return e2_sb_bad_magic;
    // An unknown incompatible feature refuses every mount, while an unknown read-only-compatible
    // one refuses just writable mounts. The offending bits are handed back for the message.
    if (u32 f = s->incompat_features & ~incompat_supported) {
        *bits = f;
        return e2_sb_incompat;
    }
    if (!read_only) {
        if (u32 f = s->ro_compat_features & ~ro_compat_supported) {
            *bits = f;
            return e2_sb_ro_compat;
        }
    }
    // The two size logarithms are shift counts: bound them before shifting.
    if (s->log_block_size > e2_log_block_size_max)
        return e2_sb_block_size;
    g->block_bits = 10 + s->log_block_size;
    g->block_size = 1024u << s->log_block_size;
    // Revision 0 has fixed values for these, so the superblock's fields are used and checked for
    // later revisions only.
    if (s->rev_level == ext_rev_fixed_inodes) {
        g->inode_size = ext_rev0_inode_size;
        g->first_inode = ext_rev0_first_inode;
    } else {
        g->inode_size = s->inode_size;
        g->first_inode = s->first_inode;
        // A power of two no larger than the block divides it evenly, so no inode crosses a block
        // and inodes_per_block is at least 1.
        if (g->inode_size < ext_inode_base_size || !power_of_two(g->inode_size) || g->inode_size > g->block_size)
            return e2_sb_inode_size;
    }
    if (s->log_cluster_size > e2_log_block_size_max)
        return e2_sb_fragment_size;
    g->fragment_size = 1024u << s->log_cluster_size;
    g->inodes_per_block = g->block_size / g->inode_size;
    if (g->inodes_per_block == 0 || s->inodes_per_group == 0)
        return e2_sb_not_ext2;
    if (g->fragment_size != g->block_size)
        return e2_sb_fragment_size;
    // Each bitmap is one block with one bit per item, so a 4096-byte block can describe at most
    // 32768.
    u32 bits_per_block = 8 * g->block_size;
    if (s->blocks_per_group > bits_per_block || s->clusters_per_group > bits_per_block ||
        s->inodes_per_group > bits_per_block)
        return e2_sb_group_sizes;
    if (s->blocks_per_group == 0)
        return e2_sb_not_ext2;
    // Groups are counted from the blocks past the first data block: there must be some.
    if (s->blocks_count_lo <= s->first_data_block)
        return e2_sb_blocks_count;
    // Group 0 starts right after the first kilobyte: block 1 of a 1 KB volume, else block 0.
    // Any other start shifts every group's metadata off where the format puts it.
    if (s->first_data_block != (g->block_size == 1024 ? 1u : 0u))
        return e2_sb_first_data_block;
    // An all-ones device_bytes skips the comparison. The product is taken in 64 bits because a
    // block count times the block size can exceed 32.
    if (device_bytes != ~0ull && u64(s->blocks_count_lo) * g->block_size > device_bytes)
        return e2_sb_past_device;
    g->itable_blocks_per_group = s->inodes_per_group / g->inodes_per_block;
    g->descs_per_block = g->block_size / ext_desc_size;
    g->descs_per_block_bits = log2_exact(g->descs_per_block);
    g->addr_per_block_bits = log2_exact(g->block_size / 4);
    // Rounds up to include a short last group. With first block 1 and 8192 blocks per group, a
    // count of 8193 gives 1 group and 8194 gives 2. The count was checked to exceed the first
    // block, so nothing wraps.
    g->groups = (s->blocks_count_lo - s->first_data_block - 1) / s->blocks_per_group + 1;
    g->desc_blocks = (g->groups + g->descs_per_block - 1) / g->descs_per_block;
    return e2_sb_ok;
}

const char* e2_sb_defect_text(e2_sb_defect d) {
    switch (d) {
    case e2_sb_ok: return "valid";
    case e2_sb_bad_magic: return "no ext2 magic number";
    case e2_sb_incompat: return "unsupported optional features";
    case e2_sb_ro_compat: return "unsupported optional features for a writable mount";
    case e2_sb_block_size: return "unsupported block size";
    case e2_sb_inode_size: return "unsupported inode size";
    case e2_sb_not_ext2: return "not an ext2 file system";
    case e2_sb_fragment_size: return "fragment size differs from the block size";
    case e2_sb_group_sizes: return "per-group counts too large";
    case e2_sb_blocks_count: return "blocks count not past the first data block";
    case e2_sb_first_data_block: return "first data block not where the block size puts it";
    case e2_sb_past_device: return "blocks count past the end of the device";
    }
    return "?";
}

bool e2_group_has_super_copy(const e4_disk_superblock* s, u32 group) {
    if (!(s->ro_compat_features & ext_ro_compat_sparse_super) || group <= 1)
        return true;
    // Powers of 3, 5 and 7 are odd, so an even group cannot be one.
    if (!(group & 1))
        return false;
    for (u32 base = 3; base <= 7; base += 2) {
        // 64 bits wide so that the multiplication cannot wrap for a large group number. Group 49
        // fails for 3 (27, 81) and 5 (25, 125) and matches 7 * 7.
        u64 x = base;
        while (x < group)
            x *= base;
        if (x == group)
            return true;
    }
    return false;
}

u32 e2_group_head_blocks(const e4_disk_superblock* s, u32 desc_blocks, u32 descs_per_block, u32 group) {
    u32 n = e2_group_has_super_copy(s, group) ? 1 : 0;
    bool meta = s->incompat_features & ext_incompat_meta_bg;
    if (meta && group / descs_per_block >= s->first_meta_group) {
        // A meta group keeps its one descriptor block in its first, second and last group.
        u32 r = group % descs_per_block;
        // With 32 descriptors per block, the meta group starting at 64 has them in groups 64, 65
        // and 95.
        if (r == 0 || r == 1 || r == descs_per_block - 1)
            n += 1;
    } else if (n) {
        u32 reserved = s->compat_features & ext_compat_resize_inode ? s->reserved_desc_blocks : 0;
        // Applies only to groups with a superblock copy. Without meta groups, 4 descriptor blocks
        // and 16 reserved ones make 1 + 4 + 16 = 21; with them, only the descriptor blocks before
        // the first meta group are counted.
        n += meta ? (s->first_meta_group < desc_blocks ? s->first_meta_group : desc_blocks) : desc_blocks + reserved;
    }
    return n;
}

u64 e2_desc_block_at(const e4_disk_superblock* s, const e2_geometry* g, u64 sb_block, u32 i) {
    if ((s->incompat_features & ext_incompat_meta_bg) && i >= s->first_meta_group) {
        // Descriptor block i describes the groups from i * descs_per_block on and lies in the
        // first of them, behind the superblock copy if there is one. Block 2 with 32 per block
        // belongs to group 64.
        u32 first_group = i * g->descs_per_block;
        return u64(s->first_data_block) + u64(first_group) * s->blocks_per_group +
               (e2_group_has_super_copy(s, first_group) ? 1 : 0);
    }
    return sb_block + 1 + i;
}

int e2_group_desc_check(const e4_disk_superblock* s, const e2_geometry* g, u32 group, const e4_disk_group_desc* d) {
    u64 first = u64(s->first_data_block) + u64(group) * s->blocks_per_group;
    // The last group may be short and ends with the volume's last block.
    u64 last = group == g->groups - 1 ? u64(s->blocks_count_lo) - 1 : first + s->blocks_per_group - 1;
    // Metadata starts past the superblock and descriptor copies at the group's start.
    u64 head_end = first + e2_group_head_blocks(s, g->desc_blocks, g->descs_per_block, group);
    if (d->block_bitmap_lo < head_end || d->block_bitmap_lo > last)
        return 1;
    if (d->inode_bitmap_lo < head_end || d->inode_bitmap_lo > last || d->inode_bitmap_lo == d->block_bitmap_lo)
        return 2;
    u64 table = d->inode_table_lo, table_end = table + g->itable_blocks_per_group - 1;
    auto inside_table = [&](u64 b) { return b >= table && b <= table_end; };
    // The table must fit between the group's head and its end as a whole, and neither bitmap may
    // lie within it. Results 1, 2 and 3 name the block bitmap, inode bitmap and table.
    if (table < head_end || table_end > last || inside_table(d->block_bitmap_lo) || inside_table(d->inode_bitmap_lo))
        return 3;
    return 0;
}

bool e2_dir_page_check(const u8* page, u32 limit, u32 chunk_size, u32 inodes_count, e2_dir_defect* defect) {
    *defect = {};
    auto fail = [&](e2_dir_defect_kind k, u32 off, const e4_disk_dir_entry* e) {
        defect->kind = k;
        defect->offset = off;
        if (e) {
            defect->inode = e->inode;
            defect->rec_len = e->rec_len;
            defect->name_len = e->name_len;
        }
        return false;
    };
    if (limit & (chunk_size - 1))
        return fail(e2_dir_bad_size, 0, nullptr);
    if (limit == 0)
        return true;
    u32 off = 0;
    // limit is a nonzero multiple of the chunk size here, so the subtraction cannot wrap. The
    // minimum length tested first in the loop guarantees that every pass advances.
    for (; off <= limit - ext_dir_rec_len(1); ) {
        const auto* e = reinterpret_cast<const e4_disk_dir_entry*>(page + off);
        u32 rec = e->rec_len;
        if (rec < ext_dir_rec_len(1))
            return fail(e2_dir_short_rec, off, e);
        if (rec & 3)
            return fail(e2_dir_unaligned_rec, off, e);
        if (rec < ext_dir_rec_len(e->name_len))
            return fail(e2_dir_rec_too_small, off, e);
        // Compares the chunk of the first and last byte. With 1024-byte chunks, a record at 1000
        // may be 24 long (last byte 1023), but 40 ends at 1039 in the next chunk.
        if (((off + rec - 1) ^ off) & ~(chunk_size - 1))
            return fail(e2_dir_crosses_chunk, off, e);
        // Inode 0 passes, as it marks an unused entry.
        if (e->inode > inodes_count)
            return fail(e2_dir_bad_inode, off, e);
        off += rec;
    }
    // Catches a tail too short for a record, such as 8 bytes left after the last entry.
    if (off != limit)
        return fail(e2_dir_spans_page, off, nullptr);
    return true;
}

const char* e2_dir_defect_text(e2_dir_defect_kind k) {
    switch (k) {
    case e2_dir_ok: return "valid";
    case e2_dir_bad_size: return "size not a multiple of the chunk size";
    case e2_dir_short_rec: return "record length smaller than minimal";
    case e2_dir_unaligned_rec: return "unaligned directory entry";
    case e2_dir_rec_too_small: return "record length too small for the name";
    case e2_dir_crosses_chunk: return "directory entry across blocks";
    case e2_dir_bad_inode: return "inode out of bounds";
    case e2_dir_spans_page: return "directory entry spans the page boundary";
    }
    return "?";
}

}  // namespace kern
