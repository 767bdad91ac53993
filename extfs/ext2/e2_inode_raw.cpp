// ext2 inodes on disk and read-only walks of their block maps.
#include "extfs/ext2/e2_block_map.h"
#include "extfs/ext2/e2_inode_raw.h"
#include "extfs/ext3/e3_trace.h"
#include "vfs/block/block_buffer.h"

namespace kern {

// Finds an on-disk inode from its number, and follows a block map down to device blocks.
// e2_inode_raw_get turns the number into a group, a table block and an offset, then hands out a
// pointer into the buffer, which holds good only while the caller keeps the reference in *buffer.
// e2_map_lookup goes down one pointer block at a time and releases each once the next has been
// read. Both treat a buffer that is not up to date as a failed read and release it before they
// return.
e4_disk_inode* e2_inode_raw_get(e2_fs_info* fs, u32 ino, block_buffer** buffer) {
    *buffer = nullptr;
    // A journalled volume also reads its journal's inode and, to grow, the resize inode.
    bool special = ino == ext_root_inode || (fs->hooks && (ino == ext_journal_inode || ino == ext_resize_inode));
    if ((!special && ino < fs->first_inode) || ino > fs->disk->inodes_count) {
        e2_fs_error(fs, "e2_inode_raw_get", "bad inode number: %u", ino);
        return err_ptr<e4_disk_inode>(-einval);
    }
    u32 group = (ino - 1) / fs->inodes_per_group;
    e4_disk_group_desc* d = e2_group_desc_get(fs, group, nullptr);
    if (!d)
        return err_ptr<e4_disk_inode>(-eio);
    // Inode numbers start at 1, hence the ino - 1. With 8192 inodes of 128 bytes per group and
    // 1024-byte blocks, inode 20 has index 19 and byte 2432, so it lies in block 2 of the table at
    // offset 384.
    u64 byte = u64((ino - 1) % fs->inodes_per_group) * fs->inode_size;
    u64 block = d->inode_table_lo + (byte >> fs->block_bits);
    if (e3_shared_event_on(tracepoint_e3_ev_inode_load, fs)) {
        // ext3 reports the reads of its inode table, not the hits in the cache.
        block_buffer* cached = buffer_find_cached(fs->device, block, fs->block_size);
        if (!cached || !bb_test(cached, bb_up_to_date))
            tracepoint_probes_call(&tracepoint_e3_ev_inode_load, static_cast<const superblock_record*>(fs->sb), ino);
        if (cached)
            buffer_release(cached);
    }
    block_buffer* b = buffer_read_block(fs->device, block, fs->block_size);
    if (!b || !bb_test(b, bb_up_to_date)) {
        if (b)
            buffer_release(b);
        e2_fs_error(fs, "e2_inode_raw_get", "unable to read inode block - inode=%u, block=%llu", ino,
                    static_cast<unsigned long long>(block));
        return err_ptr<e4_disk_inode>(-eio);
    }
    *buffer = b;
    return reinterpret_cast<e4_disk_inode*>(static_cast<u8*>(buffer_address(b)) + (byte & (fs->block_size - 1)));
}

int e2_map_lookup(e2_fs_info* fs, const u32* map, u32 block, u32 max, u32* first) {
    u32 off[4], boundary = 0;
    u32 depth = e2_block_path_compute_bits(fs->block_bits, block, off, &boundary);
    if (depth == 0)
        return -eio;
    const u32* slots = map;
    block_buffer* b = nullptr;
    for (u32 level = 0;; ++level) {
        u32 key = slots[off[level]];
        if (key == 0) {
            if (b)
                buffer_release(b);
            return 0;
        }
        if (!e2_data_range_valid(fs, key, 1)) {
            if (b)
                buffer_release(b);
            e2_fs_error(fs, "e2_map_lookup", "block pointer %u outside the data zone (level %u)", key, level);
            return -eio;
        }
        if (level == depth - 1) {
            // Count the blocks that follow on disk in the same block of pointers.
            u32 n = 1;
            // boundary keeps the index inside this block of pointers. With max 8, boundary 5 and
            // slots 500, 501, 502, 700, n stops at 3.
            while (n < max && n <= boundary && slots[off[level] + n] == key + n && e2_data_range_valid(fs, key + n, 1))
                ++n;
            *first = key;
            if (b)
                buffer_release(b);
            return int(n);
        }
        block_buffer* next = buffer_read_block(fs->device, key, fs->block_size);
        // key was copied out before the read, so the parent buffer can go whether or not the read
        // succeeded.
        if (b)
            buffer_release(b);
        if (!next || !bb_test(next, bb_up_to_date)) {
            if (next)
                buffer_release(next);
            return -eio;
        }
        b = next;
        slots = static_cast<const u32*>(buffer_address(b));
    }
}

}  // namespace kern
