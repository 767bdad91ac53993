// Extended attributes dispatched by name prefix through the superblock's handler table.
#include "vfs/objects/xattr_generic.h"

#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

const xattr_handler* const* table_of(direntry* entry) { return entry->sb ? entry->sb->xattr_handlers : nullptr; }

}  // namespace

// Tries the table in order up to its null end, and the first prefix that leads the name wins, so
// handlers behind an empty prefix are not reached. With the prefix "user." the name "user.color"
// resolves and *name then points at "color"; a name equal to the prefix leaves an empty rest.
const xattr_handler* xattr_handler_resolve(const xattr_handler* const* table, const char** name) {
    if (!*name || !table) return nullptr;
    for (; *table; ++table) {
        const xattr_handler* h = *table;
        const char* p = h->prefix;
        if (!*p) return h;
        // The comparison moves a copy, so a partial match leaves *name whole for the next handler.
        const char* n = *name;
        while (*p && *p == *n) ++p, ++n;
        if (!*p) {
            *name = n;
            return h;
        }
    }
    return nullptr;
}

long xattr_generic_get(direntry* entry, const char* name, void* buffer, u32 size) {
    const xattr_handler* h = xattr_handler_resolve(table_of(entry), &name);
    if (!h || !h->get) return -95;
    return h->get(entry, name, buffer, size, h->flags);
}

int xattr_generic_set(direntry* entry, const char* name, const void* value, u32 size, int flags) {
    const xattr_handler* h = xattr_handler_resolve(table_of(entry), &name);
    if (!h || !h->set) return -95;
    // An empty value is an attribute of length 0, not a removal.
    if (size == 0) value = "";
    return h->set(entry, name, value, size, flags, h->flags);
}

int xattr_generic_remove(direntry* entry, const char* name) {
    const xattr_handler* h = xattr_handler_resolve(table_of(entry), &name);
    if (!h || !h->set) return -95;
    // Removal shares the set routine: the null value marks it, which is why xattr_generic_set
    // replaces the value when the size is 0.
    return h->set(entry, name, nullptr, 0, 0x2, h->flags);
}

long xattr_generic_list(direntry* entry, char* buffer, u32 size) {
    const xattr_handler* const* table = table_of(entry);
    if (!table) return 0;
    long total = 0;
    for (; *table; ++table) {
        const xattr_handler* h = *table;
        if (!h->list) continue;
        // Without a buffer the handlers only report lengths, and their sum is the size a caller
        // needs.
        if (!buffer) {
            long n = h->list(entry, nullptr, 0, nullptr, 0, h->flags);
            if (n < 0) return n;
            total += n;
            continue;
        }
        // This cannot wrap, because each length was checked against the room before it was added:
        // size 100 with 40 used leaves 60.
        u32 room = size - u32(total);
        long n = h->list(entry, buffer + total, room, nullptr, 0, h->flags);
        if (n < 0) return n;
        if (u32(n) > room) return -34;
        total += n;
    }
    return total;
}

}  // namespace kern
