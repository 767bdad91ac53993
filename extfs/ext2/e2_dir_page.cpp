// ext2 directory entries inside one page.
#include "extfs/ext2/e2_dir_page.h"

namespace kern {

namespace {
// What a live entry keeps when its slack is split off: its name's record length, and never
// less than the smallest valid record (a damaged live entry may carry a name length of 0).
u32 kept_length(u32 name_len) {
    // With a name length of 0 the formula gives 8 bytes, less than the 12 of a one-byte name, and
    // a record of 8 would fail the page check.
    u32 n = ext_dir_rec_len(name_len);
    return n < ext_dir_rec_len(1) ? ext_dir_rec_len(1) : n;
}
}  // namespace

int e2_dir_page_find(const u8* page, u32 last_byte, const char* name, u32 len, u32* off) {
    u32 need = ext_dir_rec_len(len);
    // Keeps last_byte - need from wrapping below. An entry starting later than that bound has no
    // room for the name, so the walk can stop there.
    if (last_byte < need)
        return 0;
    for (u32 o = 0; o <= last_byte - need;) {
        const e4_disk_dir_entry* e = e2_dir_entry_at(page, o);
        if (e->rec_len == 0)
            return -eio;
        if (e2_dir_name_matches(e, name, len)) {
            *off = o;
            return 1;
        }
        o += e->rec_len;
    }
    return 0;
}

int e2_dir_page_add_slot(u8* page, u32 page_bytes, u32 dir_end, u32 chunk_size, const char* name, u32 len, u32* off, u32* rec_len) {
    u32 need = ext_dir_rec_len(len);
    for (u32 o = 0; o + need <= page_bytes;) {
        e4_disk_dir_entry* e = e2_dir_entry_at(page, o);
        // Tested before anything is read from the entry, because the bytes at dir_end are not
        // directory data yet.
        if (o == dir_end) {
            // The directory ends here: a new chunk, empty.
            e->inode = 0;
            // The empty record spans the chunk, so e2_dir_entry_place finds inode 0 and uses it
            // whole without splitting.
            e->rec_len = u16(chunk_size);
            e->name_len = 0;
            e->file_type = 0;
            *off = o;
            *rec_len = chunk_size;
            return 0;
        }
        if (e->rec_len == 0)
            return -eio;
        if (e2_dir_name_matches(e, name, len))
            return -eexist;
        u32 used = kept_length(e->name_len);
        u32 rl = e->rec_len;
        // An unused entry offers its full record, a live one only its slack. With a 12-byte need,
        // a live "a" of length 24 fits (24 >= 12 + 12), while one of length 20 does not.
        if ((!e->inode && rl >= need) || rl >= used + need) {
            *off = o;
            *rec_len = rl;
            return 0;
        }
        o += rl;
    }
    return -enospc;
}

void e2_dir_entry_place(u8* page, u32 off, const char* name, u32 len, u32 inode, u8 file_type) {
    e4_disk_dir_entry* e = e2_dir_entry_at(page, off);
    if (e->inode) {
        u32 used = kept_length(e->name_len);
        e4_disk_dir_entry* n = e2_dir_entry_at(page, off + used);
        // The new record's length must be taken before the old one is cut. For 24 bytes with 12
        // used, the new entry gets 24 - 12 = 12, and the two still add up to 24.
        n->rec_len = u16(e->rec_len - used);
        e->rec_len = u16(used);
        e = n;
    }
    e->name_len = u8(len);
    for (u32 i = 0; i < len; ++i)
        e->name[i] = name[i];
    e->inode = inode;
    e->file_type = file_type;
}

int e2_dir_delete_range(const u8* page, u32 chunk_size, u32 off, u32* from, u32* to) {
    // Works because the chunk size is a power of two: with 1024-byte chunks, offset 1060 gives
    // 1024.
    u32 start = off & ~(chunk_size - 1);
    const e4_disk_dir_entry* target = e2_dir_entry_at(page, off);
    *to = off + target->rec_len;
    u32 prev = off;
    for (u32 o = start; o < off;) {
        const e4_disk_dir_entry* e = e2_dir_entry_at(page, o);
        // Besides the zero length, this catches a record reaching past off, in which case no entry
        // of the chain starts there.
        if (e->rec_len == 0 || o + e->rec_len > off)
            return -eio;
        prev = o;
        o += e->rec_len;
    }
    *from = prev;
    return 0;
}

void e2_dir_entry_remove(u8* page, u32 from, u32 off, u32 to) {
    // A previous entry at 12 and a deleted one from 24 to 40 give the length 28. A chunk's first
    // entry keeps its length, so the chain still starts at the chunk's beginning.
    if (from != off)
        e2_dir_entry_at(page, from)->rec_len = u16(to - from);
    e2_dir_entry_at(page, off)->inode = 0;
}

void e2_dir_dots_fill(u8* chunk, u32 chunk_size, u32 self, u32 parent, bool file_type) {
    for (u32 i = 0; i < chunk_size; ++i)
        chunk[i] = 0;
    e4_disk_dir_entry* dot = e2_dir_entry_at(chunk, 0);
    dot->inode = self;
    dot->rec_len = u16(ext_dir_rec_len(1));
    dot->name_len = 1;
    dot->name[0] = '.';
    e4_disk_dir_entry* dotdot = e2_dir_entry_at(chunk, ext_dir_rec_len(1));
    dotdot->inode = parent;
    // ".." takes the rest so that the records fill the chunk exactly: 12 + 1012 for 1024 bytes.
    dotdot->rec_len = u16(chunk_size - ext_dir_rec_len(1));
    dotdot->name_len = 2;
    dotdot->name[0] = dotdot->name[1] = '.';
    if (file_type)
        dot->file_type = dotdot->file_type = ext_ft_dir;
}

int e2_dir_page_only_dots(const u8* page, u32 last_byte, u32 self) {
    if (last_byte < ext_dir_rec_len(1))
        return 1;
    for (u32 o = 0; o <= last_byte - ext_dir_rec_len(1);) {
        const e4_disk_dir_entry* e = e2_dir_entry_at(page, o);
        if (e->rec_len == 0)
            return -eio;
        if (e->inode) {
            if (e->name_len == 0 || e->name[0] != '.' || e->name_len > 2)
                return 0;
            // "." must name the directory itself; for a two-byte name the second byte must be a
            // dot too. The inode of ".." is not compared.
            if (e->name_len == 1 ? e->inode != self : e->name[1] != '.')
                return 0;
        }
        o += e->rec_len;
    }
    return 1;
}

u32 e2_dir_offset_revalidate(const u8* page, u32 off, u32 chunk_size) {
    u32 o = off & ~(chunk_size - 1);
    while (o < off) {
        u32 rl = e2_dir_entry_at(page, o)->rec_len;
        // Stops at the damaged record, and the listing then meets its zero length and reports it.
        if (rl == 0)
            break;
        o += rl;
    }
    // If a deletion merged 24 to 40 into the entry at 12, a saved offset of 24 walks 0, 12, 40 and
    // returns 40.
    return o;
}

}  // namespace kern
