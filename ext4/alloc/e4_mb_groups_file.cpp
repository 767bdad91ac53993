// The allocator's per-group statistics text: one line per group (group 0's preceded by the
// header), rendered from the group's buddy at read time. Positions are group numbers; the
// record handed between the callbacks is the group number plus one, so that group 0 is not
// the null that ends the file.
#include "ext4/alloc/e4_mb.h"
#include "ext4/mount/e4_tuning.h"
#include "pseudofs/pifs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

superblock_record* sb_of(text_iterator* it) { return static_cast<superblock_record*>(it->private_data); }

void* group_cookie(text_iterator* it, u64 position) {
    if (position >= e4_sb(sb_of(it))->groups)
        return nullptr;
    return reinterpret_cast<void*>(uptr(position + 1));
}

const text_iterator_ops groups_ops = {
    .start = e4_mb_groups_seq_start,
    .stop = e4_mb_groups_seq_stop,
    .next = e4_mb_groups_seq_next,
    .show = e4_mb_groups_seq_show,
};

}  // namespace

void* e4_mb_groups_seq_start(text_iterator* it, u64* position) { return group_cookie(it, *position); }

void* e4_mb_groups_seq_next(text_iterator* it, void*, u64* position) {
    ++*position;
    return group_cookie(it, *position);
}

void e4_mb_groups_seq_stop(text_iterator*, void*) {}

int e4_mb_groups_seq_show(text_iterator* it, void* record) {
    u32 group = u32(uptr(record) - 1);
    char line[512];
    u32 n = e4_mb_group_line(sb_of(it), group, line, sizeof line);
    text_write_bytes(it, line, n);  // a full buffer is rendered again into a larger one
    return 0;
}

int e4_mb_groups_seq_open(inode_record* inode, open_file* file) {
    if (int err = text_open(file, &groups_ops))
        return err;
    static_cast<text_iterator*>(file->private_data)->private_data = pifs_inode_of(inode)->entry->data;
    return 0;
}

const file_ops e4_mb_groups_file_ops = {
    .seek = text_seek, .read = text_read, .open = e4_mb_groups_seq_open, .release = text_release};

}  // namespace kern
