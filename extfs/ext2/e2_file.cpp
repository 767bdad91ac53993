// ext2 file data: the address-space operations over the block map, the operation tables of
// each inode type, attribute changes with size changes, and the file control requests.
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "extfs/ext2/e2_alloc_map.h"
#include "extfs/ext2/e2_dir.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/e2_ops.h"
#include "extfs/shared/ext_control.h"
#include "memory/cache/file_io.h"
#include "memory/cache/filemap_fault.h"
#include "memory/pages/page_alloc.h"
#include "memory/cache/truncate.h"
#include "vfs/names/attr_change.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_page_io.h"
#include "vfs/block/direct_io.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/objects/mount.h"
#include "vfs/block/mpage.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/files/read_write.h"
#include "vfs/block/async_io.h"
#include "vfs/pipes/splice.h"

namespace kern {

namespace {

// Reading, write-out, buffered writes and direct transfers hand the same e2_block_map_cb to shared
// helpers. That callback turns file block numbers into device blocks for each path, so cached and
// direct access agree on where a block lies. A change in its behaviour reaches every wrapper below
// that passes it.
int e2_page_read(void*, page_record* page) { return block_page_read_full(page, e2_block_map_cb); }
int e2_pages_read(open_file*, file_mapping_record* m, list_node* pages, u32 count) {
    return multipage_read_pages(m, pages, count, e2_block_map_cb);
}
int e2_page_write_out(page_record* page, writeout_request* wbc) { return block_page_write_full(page, e2_block_map_cb, wbc); }
int e2_pages_write_out(file_mapping_record* m, writeout_request* wbc) {
    return multipage_write_pages(m, wbc, e2_block_map_cb);
}
u64 e2_block_query(file_mapping_record* m, u64 block) { return block_map_lookup(m, block, e2_block_map_cb); }

// A failed or short write that allocated past the size gives those blocks back.
void e2_write_cleanup(file_mapping_record* m, s64 to) {
    // The size is read here rather than passed in, so it is the size as it stands after the failed
    // or short write. With a size of 6000 and a write of 4096 bytes at 4096, `to` is 8192 and
    // everything past 6000 is cut. A write that ends at or before the size returns with nothing
    // undone, and blocks it put into holes stay.
    inode_record* inode = m->owner;
    s64 size = inode_size_read(inode);
    if (to > size) {
        // Cached pages go before their blocks: once the blocks are freed they can belong to
        // another file, and a page still mapped to them could be written over that file's data.
        mapping_truncate_from(m, size);
        e2_blocks_truncate(inode, size);
    }
}

// Direct transfers: blocks come from the block map, allocated for writes; a failed write
// that allocated past the size gives them back.
long e2_direct_transfer(int rw, void* request, const void* segments, s64 pos, u32 count) {
    auto* r = static_cast<async_request*>(request);
    file_mapping_record* m = r->file->mapping;
    inode_record* inode = m->owner;
    auto* segs = static_cast<const io_segment*>(segments);
    long done = direct_io_entry(rw, r, inode, e2_sb(inode->sb)->device, segs, pos, count, e2_block_map_cb, nullptr,
                                nullptr, direct_io_locking);
    // A queued request is negative too but is still running, so its blocks must stay. Reads (rw 0)
    // have nothing to give back, and a transfer that reports zero or more bytes is left as it is.
    if (rw && done < 0 && done != async_queued) {
        // The cleanup needs the end of the whole request, which is spread over the segments: pos
        // 4096 with two segments of 4096 gives 12288.
        s64 end = pos;
        for (u32 i = 0; i < count; ++i)
            end += segs[i].length;
        e2_write_cleanup(m, end);
    }
    return done;
}

// On an error the caller gets no page to finish, so blocks already allocated for this range past
// the size have to be returned here. No later step would do it.
int e2_write_prepare(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page, void**) {
    int err = block_write_begin_page(m, pos, len, flags, page, e2_block_map_cb);
    if (err)
        e2_write_cleanup(m, pos + len);
    return err;
}
// The cleanup follows the finish so that any growth of the size recorded there is respected, and
// only what lies beyond it is cut. The count returned can be below len, or zero.
int e2_write_finish(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void*) {
    u32 done = generic_write_finish(m, pos, len, copied, page);
    if (done < len)
        e2_write_cleanup(m, pos + len);
    return int(done);
}

int e2_page_write_out_nobuf(page_record* page, writeout_request* wbc) {
    return block_page_write_no_heads(page, e2_block_map_cb, wbc);
}
// Unlike e2_write_prepare, this passes `priv` down: what the begin step leaves there must come
// back unchanged to e2_write_finish_nobuf. The two therefore work only as a pair and cannot be
// mixed with the buffered versions.
int e2_write_prepare_nobuf(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page, void** priv) {
    int err = block_write_begin_no_heads(m, pos, len, flags, page, priv, e2_block_map_cb);
    if (err)
        e2_write_cleanup(m, pos + len);
    return err;
}
int e2_write_finish_nobuf(open_file* f, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void* priv) {
    u32 done = block_write_finish_no_heads(f, m, pos, len, copied, page, priv);
    if (done < len)
        e2_write_cleanup(m, pos + len);
    return int(done);
}

int e2_readdir(open_file* file, void* buffer, dir_fill_fn fill) { return e2_dir_entries_read(file, buffer, fill); }

// A fast link's text is the inode's map words; the walk takes it from the saved slot at its depth.
void* e2_symlink_fast_follow(direntry* entry, void* state) {
    auto* s = static_cast<lookup_state*>(state);
    // The saved name points straight into the in-memory inode, with no copy and no page held. The
    // null result means there is nothing to release, and the fast-link table accordingly has no
    // put_link. The text lives only as long as the inode does.
    s->saved_names[s->depth] = reinterpret_cast<char*>(e2_i(entry->inode)->block_map);
    return nullptr;
}

int e2_symlink_fast_readlink(direntry* entry, char* user_buffer, int length) {
    return int(link_readlink_generic(entry, user_buffer, length));
}

}  // namespace

// A page dirtied through a shared mapping dirties its buffers too: the write-back sends (and,
// over a hole, allocates) only dirty buffers, and the inode must be on the dirty list for sync.
const file_mapping_operation_table e2_mapping_ops = {
    .write_page = e2_page_write_out,
    .read_page = e2_page_read,
    .write_pages = e2_pages_write_out,
    .set_page_dirty = page_buffers_mark_dirty,
    .read_pages = e2_pages_read,
    .write_begin = e2_write_prepare,
    .write_end = e2_write_finish,
    .block_map = e2_block_query,
    .direct_io = e2_direct_transfer,
};

// Differs from e2_mapping_ops in write_page, write_begin and write_end. Reading, multi-page
// write-out, block queries and direct transfers are the same functions in both tables.
const file_mapping_operation_table e2_mapping_nobuf_ops = {
    .write_page = e2_page_write_out_nobuf,
    .read_page = e2_page_read,
    .write_pages = e2_pages_write_out,
    .set_page_dirty = page_buffers_mark_dirty,
    .read_pages = e2_pages_read,
    .write_begin = e2_write_prepare_nobuf,
    .write_end = e2_write_finish_nobuf,
    .block_map = e2_block_query,
    .direct_io = e2_direct_transfer,
};

const file_ops e2_file_ops = {
    .owner = nullptr,
    .seek = seek_generic,
    .aio_read = file_read_through_cache,
    .aio_write = file_write_locked,
    .ioctl = e2_control_request,
    .mmap = file_mmap_setup,
    .release = e2_file_release,
    .fsync = e2_file_sync,
    .aio_fsync = file_aio_fsync,
    .splice_write = splice_page_cache_write,
    .splice_read = splice_page_cache_read,
};

// Shares the control requests and the sync with regular files. The window requests refuse
// directories by their mode, so the shared handler can be installed here unchanged.
const file_ops e2_dir_ops = {
    .owner = nullptr,
    .seek = seek_generic,
    .readdir = e2_readdir,
    .ioctl = e2_control_request,
    .fsync = e2_file_sync,
};

const inode_ops e2_file_inode_ops = {
    .setattr = e2_attr_change,
    .extent_map = e2_extent_report,
};

const inode_ops e2_dir_inode_ops = {
    .lookup = e2_name_lookup,
    .create = e2_file_create,
    .link = e2_hard_link,
    .unlink = e2_name_remove,
    .symlink = e2_symbolic_link_make,
    .mkdir = e2_dir_make,
    .rmdir = e2_dir_remove,
    .mknod = e2_node_make,
    .rename = e2_name_move,
    .setattr = e2_attr_change,
    .extent_map = e2_extent_report,
};

// e2_attr_change compares an inode's ops with the address of this table to recognise a fast link,
// so such links must use this very object and not a copy.
const inode_ops e2_fast_symlink_inode_ops = {
    .follow_link = e2_symlink_fast_follow,
    .read_link = e2_symlink_fast_readlink,
    .setattr = e2_attr_change,
};

// Link texts too long for the inode's map words live in a data page.
const inode_ops e2_symlink_inode_ops = {
    .follow_link = symlink_page_follow,
    .read_link = symlink_page_readlink,
    .put_link = symlink_page_put,
    .setattr = e2_attr_change,
};

// For inodes that are neither regular files, directories nor links. Their attributes can change,
// but e2_attr_change answers a differing size with -einval.
const inode_ops e2_special_inode_ops = {
    .setattr = e2_attr_change,
};

int e2_extent_report(inode_record* inode, void* request, u64 start, u64 length) {
    return extent_map_by_blocks(inode, static_cast<extent_map_state*>(request), start, length, e2_block_map_cb);
}

// The mode, the block count, the ACL block number and the mount options must be in place before
// this call, since the tables are chosen from them.
void e2_inode_ops_set(inode_record* inode) {
    e2_fs_info* fs = e2_sb(inode->sb);
    const file_mapping_operation_table* aops = fs->options & e2_opt_nobh ? &e2_mapping_nobuf_ops : &e2_mapping_ops;
    u16 m = inode->mode;
    if (mode_is_regular(m)) {
        inode->ops = &e2_file_inode_ops;
        inode->default_file_ops = &e2_file_ops;
        inode->data.ops = aops;
    } else if (mode_is_dir(m)) {
        inode->ops = &e2_dir_inode_ops;
        inode->default_file_ops = &e2_dir_ops;
        inode->data.ops = aops;
        // Directory pages are edited through the kernel's own mapping of them.
        inode->data.flags &= ~(alloc_highmem | alloc_movable);
    } else if (mode_is_link(m)) {
        // inode->blocks counts 512-byte units and includes the ACL block, which holds no link
        // text. With 4096-byte blocks an ACL takes 8 units: a link with blocks = 8 and an ACL
        // leaves 0 and is fast, while one with 16 leaves 8 and keeps its text in a page. Without
        // the subtraction, a fast link with an ACL would be read from a data page it does not
        // have.
        u64 acl_units = e2_i(inode)->file_acl ? inode->sb->block_size >> 9 : 0;
        if (inode->blocks - acl_units == 0) {
            inode->ops = &e2_fast_symlink_inode_ops;
        } else {
            inode->ops = &e2_symlink_inode_ops;
            inode->data.ops = aops;
        }
    } else {
        inode->ops = &e2_special_inode_ops;
    }
}

// Permission is checked first, then the size is changed, and the remaining attributes are copied
// last. A size change that fails therefore leaves owner, mode and times as they were. A request
// for the current size skips the block work and still applies the other attributes.
int e2_attr_change(direntry* entry, attr_change_request* request) {
    inode_record* inode = entry->inode;
    int err = attr_change_allowed(inode, request);
    if (err)
        return err;
    if ((request->valid & attr_size) && request->size != inode_size_read(inode)) {
        u16 m = inode->mode;
        // A fast link keeps text where other inodes keep block numbers, so truncating it would
        // treat that text as blocks to free.
        bool fast_link = mode_is_link(m) && inode->ops == &e2_fast_symlink_inode_ops;
        if (!(mode_is_dir(m) || mode_is_regular(m) || (mode_is_link(m) && !fast_link)))
            return -einval;
        if (inode->flags & (inode_flag_append | inode_flag_immutable))
            return -eperm;
        if (int e = inode_new_size_check(inode, request->size))
            return e;
        // A direct read still in flight must not see its blocks freed and reused.
        inode_direct_io_wait(inode);
        // Handles the block the new end falls in while the old size still stands, so a failure can
        // return with nothing to undo. Shrinking from 10000 to 5000 with 4096-byte blocks concerns
        // bytes 5000 to 8191; blocks wholly past the end are left to the truncation below.
        err = e2_sb(inode->sb)->options & e2_opt_nobh
                  ? block_truncate_partial_page_no_heads(&inode->data, request->size, e2_block_map_cb)
                  : block_truncate_partial_page(&inode->data, request->size, e2_block_map_cb);
        if (err)
            return err;
        // Needs both the old and the new size, so it has to run before inode_size_write replaces
        // the old one.
        cached_file_tail_zero(&inode->data, inode_size_read(inode), request->size);
        // The order matters: the new size comes first so that later accesses see the new end, then
        // the cached pages past it go, and the blocks under them are freed last. Freeing earlier
        // would leave pages mapped to blocks that can already be in use elsewhere.
        inode_size_write(inode, request->size);
        mapping_truncate_from(&inode->data, request->size);
        e2_blocks_truncate_core(inode, request->size);
        inode->modify_time = inode->change_time = inode_time_now(inode);
        // A synchronous inode has its associated metadata buffers written before the inode itself,
        // and the call waits for the inode. Otherwise marking it dirty leaves the writing to a
        // later write-back.
        if (inode_sync_required(inode)) {
            mapping_buffers_sync(&inode->data);
            inode_write_now(inode, 1);
        } else {
            inode_mark_dirty(inode, inode_dirty_all);
        }
    }
    attr_copy_to_inode(inode, request);
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

namespace {
constexpr u32 cmd_get_flags = 0x80046601, cmd_set_flags = 0x40046602;
constexpr u32 cmd_get_version = 0x80047601, cmd_set_version = 0x40047602;
constexpr u32 cmd_get_window = 0x80046605, cmd_set_window = 0x40046606;
constexpr u32 e2_iflags_no_quota = 0x1000000;  // never set by ext2 itself; refused as the rule asks

// The request's argument is the address of a 4-byte word in user memory. Both helpers turn any
// failed copy into -efault, so callers need only test for nonzero.
int read_user_u32(uptr arg, u32* v) { return copy_from_user_space(v, reinterpret_cast<const void*>(arg), 4) ? -efault : 0; }
int write_user_u32(uptr arg, u32 v) { return user_write_4(reinterpret_cast<void*>(arg), v) ? -efault : 0; }
}  // namespace

long e2_control_request(open_file* file, u32 command, uptr argument) {
    inode_record* inode = file->inode;
    e2_mem_inode* ei = e2_i(inode);
    e2_fs_info* fs = e2_sb(inode->sb);
    switch (command) {
    case cmd_get_flags:
        // The general inode flags can have changed since ei->flags was last filled, so they are
        // folded in before the word is reported. The set request does the same before it compares
        // old with new.
        e2_inode_flags_from_vfs(ei);
        return write_user_u32(argument, ei->flags & e2_iflags_visible);
    case cmd_set_flags: {
        int err = mount_write_begin(file->path.mount);
        if (err)
            return err;
        u32 flags = 0;
        // From here on errors are kept in err instead of returned, so that every path reaches
        // mount_write_end and the write hold on the mount is dropped.
        if (!inode_owner_or_privileged(inode))
            err = -eacces;
        else
            err = read_user_u32(argument, &flags);
        if (!err) {
            // Bits that do not apply to the inode's type are dropped silently, not refused. A
            // request of 0x30080 on a regular file becomes 0x80, and 0xD0 on a device node becomes
            // 0xC0. Directories keep the word as given.
            if (mode_is_regular(inode->mode))
                flags &= ~0x30000u;
            else if (!mode_is_dir(inode->mode))
                flags &= 0xC0u;
            mutex_acquire(&inode->mutex);
            e2_inode_flags_from_vfs(ei);
            u32 old = ei->flags;
            if (old & e2_iflags_no_quota)
                err = -eperm;
            else if (((flags ^ old) & (ext_iflag_append | ext_iflag_immutable)) && !capability_check(ext_cap_immutable_flags))
                err = -eperm;
            if (!err) {
                // Bits outside the modifiable set keep their old value whatever the caller passed.
                // The result is then copied to the general inode flags, which other code such as
                // the append and immutable test in e2_attr_change reads.
                ei->flags = (old & ~e2_iflags_user_modifiable) | (flags & e2_iflags_user_modifiable);
                e2_inode_flags_to_vfs(ei);
                inode->change_time = inode_time_now(inode);
                inode_mark_dirty(inode, inode_dirty_all);
            }
            mutex_release(&inode->mutex);
        }
        mount_write_end(file->path.mount);
        return err;
    }
    case cmd_get_version:
        return write_user_u32(argument, inode->generation);
    case cmd_set_version: {
        if (!inode_owner_or_privileged(inode))
            return -eperm;
        int err = mount_write_begin(file->path.mount);
        if (err)
            return err;
        u32 generation = 0;
        err = read_user_u32(argument, &generation);
        if (!err) {
            mutex_acquire(&inode->mutex);
            inode->change_time = inode_time_now(inode);
            inode->generation = generation;
            mutex_release(&inode->mutex);
            inode_mark_dirty(inode, inode_dirty_all);
        }
        mount_write_end(file->path.mount);
        return err;
    }
    case cmd_get_window:
        // Without a cursor there is no window size to report, so this answers -enotty until one
        // exists. The set request below creates it when needed.
        if (!(fs->options & e2_opt_reservation) || !mode_is_regular(inode->mode) || !ei->alloc)
            return -enotty;
        return write_user_u32(argument, ei->alloc->window.goal_size);
    case cmd_set_window: {
        if (!(fs->options & e2_opt_reservation) || !mode_is_regular(inode->mode))
            return -enotty;
        if (!inode_owner_or_privileged(inode))
            return -eacces;
        u32 size = 0;
        // The argument is read before the mount's write hold is taken, so these early returns have
        // nothing to release.
        if (read_user_u32(argument, &size))
            return -efault;
        int err = mount_write_begin(file->path.mount);
        if (err)
            return err;
        // The low 16 bits are kept first and then capped: 5000 becomes 1027, while 0x10005 becomes
        // 5. Zero is accepted and turns reservation off for the file.
        size &= 0xffff;
        if (size > e2_max_window)
            size = e2_max_window;
        // Creating the cursor and setting its size happen under the mutex that e2_file_release
        // holds while discarding the reservation, so the two cannot overlap.
        mutex_acquire(&ei->truncate_mutex);
        if (!ei->alloc)
            e2_alloc_cursor_init(inode);
        if (ei->alloc)
            ei->alloc->window.goal_size = size;
        mutex_release(&ei->truncate_mutex);
        mount_write_end(file->path.mount);
        return 0;
    }
    default:
        return -enotty;
    }
}

int e2_file_release(inode_record* inode, open_file* file) {
    // Opens without this mode bit leave the window alone. The window belongs to the inode, not to
    // the open file, which is why the discard takes the inode's truncate mutex.
    if (file->mode & 0x2) {
        e2_mem_inode* ei = e2_i(inode);
        mutex_acquire(&ei->truncate_mutex);
        e2_reservation_discard(inode);
        mutex_release(&ei->truncate_mutex);
    }
    return 0;
}

int e2_file_sync(open_file* file, s64 start, s64 end, int) {
    inode_record* inode = file->inode;
    // File data goes first, then the associated metadata buffers, then the inode. All three steps
    // run even when an earlier one fails, so one bad page does not keep the rest from the disk.
    int err = mapping_writeout_wait_range(&inode->data, start, end);
    int err2 = mapping_buffers_sync(&inode->data);
    int err3 = inode_write_now(inode, 1);
    block_device_record* dev = inode->sb->block_device;
    // The flag is fetched and cleared in one atomic step, so a recorded device error is reported
    // by one sync and not repeated by the next. A superblock without a block device skips the
    // test.
    bool dev_error = dev && dev->inode &&
                     (__atomic_fetch_and(&dev->inode->data.flags, ~mapping_flag_eio, __ATOMIC_RELAXED) & mapping_flag_eio);
    // Failures of the metadata or inode writes, and a device error, all become -eio and are
    // reported on the volume. A data error other than -eio, when nothing else failed, is returned
    // as it is without that report.
    if (err == -eio || err2 || err3 || dev_error) {
        e2_fs_error(e2_sb(inode->sb), "e2_fsync", "detected IO error when writing metadata buffers");
        return -eio;
    }
    return err;
}

}  // namespace kern
