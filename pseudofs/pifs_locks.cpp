// The file-lock listing: every held lock, each followed by the requests waiting on it, one line
// each with its kind, type, owner's process, file and range.
#include "core/process/process_id.h"
#include "pseudofs/pifs.h"
#include "pseudofs/pifs_system.h"
#include "vfs/files/file_lock.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Positions count held records; each shows its line and its waiters' lines.
list_node* lock_at(u64 position) {
    // Position 0 is the first held lock. A position at or past the list's length gives null, which
    // ends the listing.
    u64 n = 0;
    list_for_each(l, &held_lock_list) if (n++ == position) return l;
    return nullptr;
}

void* lock_list_start(text_iterator*, u64* position) {
    // The lock stays held until lock_list_stop, so next and show can follow the links without
    // taking it.
    lock_list_lock();
    return lock_at(*position);
}
void* lock_list_next(text_iterator*, void* current, u64* position) {
    // Advances even when the end is reached, so that a later start from this position finds
    // nothing rather than the last lock again.
    ++*position;
    auto* l = static_cast<list_node*>(current)->next;
    return l == &held_lock_list ? nullptr : l;
}
void lock_list_stop(text_iterator*, void*) { lock_list_unlock(); }

int lock_list_show(text_iterator* it, void* current) {
    lock_record* r = list_entry(static_cast<list_node*>(current), lock_record, global);
    // The index counts from 0 and the printed number from 1.
    u64 counter = it->index + 1;
    lock_list_show_one(it, r, counter, false);
    // Waiters carry the number of the lock they wait on, and only its direct waiters are listed.
    list_for_each(w, &r->waiters) lock_list_show_one(it, list_entry(w, lock_record, waiters), counter, true);
    return 0;
}

const text_iterator_ops lock_list_ops = {
    .start = lock_list_start, .stop = lock_list_stop, .next = lock_list_next, .show = lock_list_show};

}  // namespace

void lock_list_show_one(text_iterator* it, const lock_record* r, u64 counter, bool waiter) {
    // A record may have no file; the inode is then null and the branches below print placeholders.
    const inode_record* inode =
        r->file && r->file->path.entry ? r->file->path.entry->inode : nullptr;
    const char *kind = "UNKNOWN ", *how = "UNKNOWN ";
    // The first matching flag decides, so range comes before whole-file and lease. A record with
    // none of them keeps the UNKNOWN texts.
    if (r->flags & lock_flag_range) {
        kind = (r->flags & lock_flag_access) ? "ACCESS" : "POSIX ";
        how = !inode ? "*NOINODE*" : lock_mandatory_inode(inode) ? "MANDATORY" : "ADVISORY ";
    } else if (r->flags & lock_flag_whole_file) {
        kind = "FLOCK ";
        how = (r->type & lock_type_share) ? "MSNFS    " : "ADVISORY ";
    } else if (r->flags & lock_flag_lease) {
        kind = "LEASE ";
        how = (r->flags & (lock_flag_downgrade_pending | lock_flag_unlock_pending)) ? "BREAKING "
              : r->file                                                             ? "ACTIVE   "
                                                                                    : "BREAKER  ";
    }
    const char* type;
    if (r->type & lock_type_share) {
        // The two bits are tested separately: 0xC0 shows RW, 0x40 alone READ, and neither NONE.
        bool reads = r->type & 0x40, writes = r->type & 0x80;
        type = reads && writes ? "RW   " : reads ? "READ " : writes ? "WRITE" : "NONE ";
    } else if ((r->flags & lock_flag_lease) && (r->flags & (lock_flag_downgrade_pending | lock_flag_unlock_pending))) {
        type = (r->type & 2) ? "UNLCK" : "READ ";
    } else {
        type = (r->type & 1) ? "WRITE" : "READ ";
    }
    text_printf(it, "%llu: %s%s %s %s %d ", (unsigned long long)counter, waiter ? "-> " : "", kind, how, type, r->pid);
    // The device number splits at bit 20: 0x800001 prints as 08:01, followed by the inode number.
    if (inode)
        text_printf(it, "%02x:%02x:%llu ", u32(inode->sb->device_number >> 20), u32(inode->sb->device_number & 0xfffff),
                    (unsigned long long)inode->number);
    else
        text_puts(it, "<none>:0 ");
    // Whole-file locks and leases show the full range whatever their start and end hold; a range
    // lock shows EOF only when its end is lock_offset_max.
    if (!(r->flags & lock_flag_range))
        text_puts(it, "0 EOF\n");
    else if (r->end == lock_offset_max)
        text_printf(it, "%lld EOF\n", (long long)r->start);
    else
        text_printf(it, "%lld %lld\n", (long long)r->start, (long long)r->end);
}

int lock_list_view_open(inode_record*, open_file* file) { return text_open(file, &lock_list_ops); }

}  // namespace kern
