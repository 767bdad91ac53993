// Bad inodes: an inode whose reading failed becomes one on which every operation fails with an
// input/output error, so that it can still be looked at and released.
#include "vfs/names/attr_change.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {

namespace {
constexpr int bad = -eio;
s64 bad_seek(open_file*, s64, int) { return bad; }
long bad_read(open_file*, char*, u32, s64*) { return bad; }
long bad_write(open_file*, const char*, u32, s64*) { return bad; }
long bad_aio(async_request*, const void*, u32, s64) { return bad; }
int bad_readdir(open_file*, void*, dir_fill_fn) { return bad; }
u32 bad_poll(open_file*, poll_table_record*) { return 0x8; }
long bad_ioctl(open_file*, u32, uptr) { return bad; }
int bad_mmap(open_file*, region_record*) { return bad; }
int bad_open(inode_record*, open_file*) { return bad; }
int bad_flush(open_file*, void*) { return bad; }
int bad_release(inode_record*, open_file*) { return bad; }
int bad_fsync(open_file*, s64, s64, int) { return bad; }
int bad_aio_fsync(async_request*, int) { return bad; }
int bad_fasync(int, open_file*, int) { return bad; }
int bad_lock(open_file*, int, void*) { return bad; }
long bad_sendpage(open_file*, page_record*, int, u32, s64*, int) { return bad; }
long bad_area(open_file*, uptr, u32, u32, u32) { return bad; }
int bad_check_flags(int) { return bad; }
long bad_splice_write(pipe_record*, open_file*, s64*, u32, u32) { return bad; }
long bad_splice_read(open_file*, s64*, pipe_record*, u32, u32) { return bad; }

int bad_create(inode_record*, direntry*, u16, void*) { return bad; }
direntry* bad_lookup(inode_record*, direntry*, void*) { return err_ptr<direntry>(bad); }
int bad_link(direntry*, inode_record*, direntry*) { return bad; }
int bad_unlink(inode_record*, direntry*) { return bad; }
int bad_symlink(inode_record*, direntry*, const char*) { return bad; }
int bad_mkdir(inode_record*, direntry*, u16) { return bad; }
int bad_mknod(inode_record*, direntry*, u16, u32) { return bad; }
int bad_rename(inode_record*, direntry*, inode_record*, direntry*) { return bad; }
int bad_read_link(direntry*, char*, int) { return bad; }
int bad_permission(inode_record*, int) { return bad; }
int bad_getattr(mount_record*, direntry*, kernel_stat_record*) { return bad; }
int bad_setattr(direntry*, attr_change_request*) { return bad; }
int bad_set_xattr(direntry*, const char*, const void*, u32, int) { return bad; }
long bad_get_xattr(direntry*, const char*, void*, u32) { return bad; }
long bad_list_xattr(direntry*, char*, u32) { return bad; }
int bad_remove_xattr(direntry*, const char*) { return bad; }
}  // namespace

const file_ops bad_file_ops = {
    .owner = nullptr,
    .seek = bad_seek,
    .read = bad_read,
    .write = bad_write,
    .aio_read = bad_aio,
    .aio_write = bad_aio,
    .readdir = bad_readdir,
    .poll = bad_poll,
    .ioctl = bad_ioctl,
    .compat_ioctl = bad_ioctl,
    .mmap = bad_mmap,
    .open = bad_open,
    .flush = bad_flush,
    .release = bad_release,
    .fsync = bad_fsync,
    .aio_fsync = bad_aio_fsync,
    .fasync = bad_fasync,
    .lock = bad_lock,
    .sendpage = bad_sendpage,
    .get_unmapped_area = bad_area,
    .check_flags = bad_check_flags,
    .flock = bad_lock,
    .splice_write = bad_splice_write,
    .splice_read = bad_splice_read,
};

const inode_ops bad_inode_ops = {
    .lookup = bad_lookup,
    .follow_link = nullptr,
    .permission = bad_permission,
    .get_access_list = nullptr,
    .read_link = bad_read_link,
    .put_link = nullptr,
    .create = bad_create,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_unlink,
    .mknod = bad_mknod,
    .rename = bad_rename,
    .truncate = nullptr,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
    .set_xattr = bad_set_xattr,
    .get_xattr = bad_get_xattr,
    .list_xattr = bad_list_xattr,
    .remove_xattr = bad_remove_xattr,
};

void bad_inode_make(inode_record* inode) {
    inode_hash_remove(inode);
    inode->mode = inode_mode_regular;
    time_spec now = inode_time_now(inode);
    inode->access_time = inode->modify_time = inode->change_time = now;
    inode->ops = &bad_inode_ops;
    inode->default_file_ops = &bad_file_ops;
}

bool bad_inode_test(const inode_record* inode) { return inode->ops == &bad_inode_ops; }

void inode_get_failed(inode_record* inode) {
    bad_inode_make(inode);
    inode_new_unlock(inode);
    inode_put(inode);
}

}  // namespace kern
