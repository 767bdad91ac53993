// The file-lock listing: every held lock, then every waiting request, one line each with its
// kind, type, owner's process, file and range.
#include "core/process/process_id.h"
#include "pseudofs/pifs.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Records are list links of the held list, then of the blocked list.
list_node* lock_at(u64 position) {
    u64 n = 0;
    for (list_node* head : {&held_lock_list, &blocked_lock_list})
        list_for_each(l, head) if (n++ == position) return l;
    return nullptr;
}

void* lock_list_start(text_iterator*, u64* position) {
    lock_list_lock();
    return lock_at(*position);
}
void* lock_list_next(text_iterator*, void* current, u64* position) {
    ++*position;
    auto* l = static_cast<list_node*>(current)->next;
    if (l == &held_lock_list)
        l = blocked_lock_list.next;
    return l == &held_lock_list || l == &blocked_lock_list ? nullptr : l;
}
void lock_list_stop(text_iterator*, void*) { lock_list_unlock(); }

bool on_blocked_list(const list_node* l) {
    list_for_each(b, &blocked_lock_list) if (b == l) return true;
    return false;
}

int lock_list_show(text_iterator* it, void* current) {
    auto* l = static_cast<list_node*>(current);
    lock_record* r = list_entry(l, lock_record, global);
    bool waiting = on_blocked_list(l);
    const char* kind = (r->flags & lock_flag_lease) ? "LEASE" : (r->flags & lock_flag_whole_file) ? "FLOCK" : "POSIX";
    const char* type = r->type == lock_type_write ? "WRITE" : r->type == lock_type_read ? "READ " : "UNLCK";
    if (r->flags & lock_flag_lease)
        type = r->type == lock_type_unlock ? "UNLCK" : r->type == lock_type_write ? "WRITE" : "READ ";
    u32 major = 0, minor = 0, number = 0;
    if (r->file && r->file->path.entry && r->file->path.entry->inode) {
        inode_record* inode = r->file->path.entry->inode;
        major = inode->sb->device_number >> 20;
        minor = inode->sb->device_number & 0xfffff;
        number = u32(inode->number);
    }
    text_printf(it, "%llu: %s%s ADVISORY  %s %d %02x:%02x:%u %lld ", (unsigned long long)(it->index + 1),
                waiting ? "-> " : "", kind, type, r->pid, major, minor, number, (long long)r->start);
    if (r->end == lock_offset_max)
        text_puts(it, "EOF\n");
    else
        text_printf(it, "%lld\n", (long long)r->end);
    return 0;
}

const text_iterator_ops lock_list_ops = {
    .start = lock_list_start, .stop = lock_list_stop, .next = lock_list_next, .show = lock_list_show};

}  // namespace

int lock_list_view_open(inode_record*, open_file* file) { return text_open(file, &lock_list_ops); }

}  // namespace kern
