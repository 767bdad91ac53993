// The debug listing of reservations. Each line is copied out under the tree lock into the
// iterator's private record, so the tree may change between lines without the listing ever
// touching a freed record.
#include "base/spinlock.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/memtype.h"

namespace kern {

namespace {

struct listing_line {
    memtype_record copy;
    u64 position;
};

void* fetch(text_iterator* it, u64 position) {
    auto* line = static_cast<listing_line*>(it->private_data);
    if (!line) return nullptr;
    spinlock_guard g(memtype_tree_lock);
    memtype_record* r = memtype_tree_nth(position - 1);
    if (!r) return nullptr;
    line->copy = *r;
    line->position = position;
    return line;
}

void* listing_start(text_iterator* it, u64* position) {
    return *position == 0 ? text_start_token() : fetch(it, *position);
}

void* listing_next(text_iterator* it, void*, u64* position) {
    ++*position;
    return fetch(it, *position);
}

void listing_stop(text_iterator*, void*) {}

int listing_show(text_iterator* it, void* record) {
    if (record == text_start_token()) return text_puts(it, "Reserved memory types:\n");
    auto* line = static_cast<listing_line*>(record);
    return text_printf(it, "%s @ 0x%llx-0x%llx\n", memtype_name(line->copy.type), line->copy.start, line->copy.end);
}

}  // namespace

const text_iterator_ops memtype_listing_ops = {listing_start, listing_stop, listing_next, listing_show};
const u32 memtype_listing_private_size = sizeof(listing_line);

}  // namespace kern
