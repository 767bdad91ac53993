// The operation tables an inode gets when it is read: a regular file's data goes through the
// table of its journal mode, links follow their text; the directory operations come with
// their own code.
#include "ext4/inode/e4_aops.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/dir/e4_namei.h"
#include "ext4/inode/e4_symlink.h"
#include "ext4/inode/e4_trace.h"
#include "ext4/xattr/e4_xattr.h"
#include "extfs/shared/ext_acl.h"
#include "memory/cache/file_io.h"
#include "vfs/objects/superblock.h"
#include "memory/cache/page_cache.h"
#include "vfs/block/block_page_io.h"
#include "vfs/block/mpage.h"
#include "vfs/files/read_write.h"
#include "vfs/files/file_status.h"
#include "vfs/names/name_ops.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {

namespace {

// Sorts an inode by its mode bits and points it at constant tables shared by every inode of that
// kind. Directories and links whose text fills a block also get the read mapping table, whose
// callbacks pass e4_block_map_cb to the generic page readers, so their pages are found through the
// same block map as file data. Stat requests then arrive through the chosen table at
// e4_attr_fetch, which adds delayed allocation to the generic answer.
int e4_page_read(void*, page_record* page) {
    tracepoint_fire(tracepoint_e4_ev_page_read, static_cast<const inode_record*>(page_mapping(page)->owner), page->index);
    return block_page_read_full(page, e4_block_map_cb);
}
int e4_pages_read(open_file*, file_mapping_record* m, list_node* pages, u32 count) {
    return multipage_read_pages(m, pages, count, e4_block_map_cb);
}
u64 e4_block_query(file_mapping_record* m, u64 block) { return block_map_lookup(m, block, e4_block_map_cb); }

}  // namespace

// No write-out entry here: pages under this table can be read and their blocks looked up, nothing
// more.
const file_mapping_operation_table e4_read_mapping_ops = {
    .read_page = e4_page_read,
    .read_pages = e4_pages_read,
    .block_map = e4_block_query,
};

const inode_ops e4_file_inode_ops = {
    .get_access_list = ext_acl_list_get,
    .setattr = e4_attr_change,
    .getattr = e4_attr_fetch,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e4_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
    .extent_map = e4_extent_report,
};

// For links with text in a data block: the generic page helpers read it through inode->data, so
// this table needs e4_read_mapping_ops set beside it.
const inode_ops e4_symlink_inode_ops = {
    .follow_link = symlink_page_follow,
    .read_link = symlink_page_readlink,
    .put_link = symlink_page_put,
    .setattr = e4_attr_change,
    .getattr = e4_attr_fetch,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e4_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

const inode_ops e4_dir_inode_ops = {
    .lookup = e4_name_lookup,
    .create = e4_file_create,
    .link = e4_hard_link,
    .unlink = e4_name_remove,
    .symlink = e4_symbolic_link_make,
    .mkdir = e4_dir_make,
    .rmdir = e4_dir_remove,
    .mknod = e4_node_make,
    .rename = e4_name_move,
    .setattr = e4_attr_change,
    .getattr = e4_attr_fetch,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e4_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

const inode_ops e4_special_inode_ops = {
    .get_access_list = ext_acl_list_get,
    .setattr = e4_attr_change,
    .getattr = e4_attr_fetch,
    .set_xattr = xattr_generic_set,
    .get_xattr = xattr_generic_get,
    .list_xattr = e4_xattr_names_list,
    .remove_xattr = xattr_generic_remove,
};

// The mode must already be filled in, and for a link also its block count, xattr_block and
// superblock, since the link test below reads them.
void e4_inode_ops_set(inode_record* inode) {
    u16 m = inode->mode;
    if (mode_is_regular(m)) {
        inode->ops = &e4_file_inode_ops;
        inode->default_file_ops = &e4_file_ops;
        e4_data_ops_choose(inode);
    } else if (mode_is_dir(m)) {
        inode->ops = &e4_dir_inode_ops;
        inode->default_file_ops = &e4_dir_file_ops;
        inode->data.ops = &e4_read_mapping_ops;
        inode->data.flags &= ~(alloc_highmem | alloc_movable);
    } else if (mode_is_link(m)) {
        // A fast link's text lives in the map words.
        u64 acl_sectors = e4_i(inode)->xattr_block ? inode->sb->block_size >> 9 : 0;
        // Both sides count 512-byte sectors. With 4096-byte blocks an xattr block accounts for 8,
        // so a link with 8 sectors and such a block has no data block, while 16 means the text has
        // its own.
        if (inode->blocks == acl_sectors) {
            inode->ops = &e4_fast_symlink_inode_ops;
            // The mapping table stays unset, as no page is read for this text.
            return;
        }
        inode->ops = &e4_symlink_inode_ops;
        inode->data.ops = &e4_read_mapping_ops;
    } else {
        inode->ops = &e4_special_inode_ops;
    }
}


int e4_attr_fetch(mount_record*, direntry* entry, kernel_stat_record* stat) {
    inode_record* inode = entry->inode;
    attr_fill(inode, stat);
    // Delayed data shows as used: its blocks are reserved though not yet placed.
    u64 reserved = e4_i(inode)->reserved_data;
    // Added after attr_fill, which supplies the base count. Three reserved 4096-byte blocks give
    // 12288 >> 9 = 24 sectors; the 64-bit operand keeps the shift from overflowing 32 bits.
    stat->blocks += (reserved << inode->sb->block_bits) >> 9;
    return 0;
}

}  // namespace kern
