// The symbol listing file. Kernel symbols come first, in table order, then every module's;
// a sequential read expands each name once, and only a jump costs a walk from a marker.
#include "services/symbol_listing.h"

#include "base/init_calls.h"
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "pseudofs/pifs.h"
#include "services/module.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

u32 kernel_symbol_count() { return *symbol_table_active->count; }

// Offset of symbol n's name: from its marker, skip the names in between.
u32 seek_name_offset(u32 n) {
    const symbol_table_view& t = *symbol_table_active;
    u32 off = t.markers[n / 256];
    for (u32 k = n % 256; k; k--) off += t.names[off] + 1;
    return off;
}

// The type letter is the first character of the name's first token.
char type_letter_at(u32 off) {
    const symbol_table_view& t = *symbol_table_active;
    if (!t.names[off]) return 0;
    return t.token_table[t.token_index[t.names[off + 1]]];
}

void* listing_start(text_iterator* it, u64* position) {
    auto* iter = static_cast<symbol_listing_iterator*>(it->private_data);
    return symbol_listing_update(iter, *position) ? iter : nullptr;
}

void* listing_next(text_iterator* it, void*, u64* position) {
    ++*position;
    return listing_start(it, position);
}

void listing_stop(text_iterator*, void*) {}

}  // namespace

bool symbol_listing_update(symbol_listing_iterator* iter, u64 position) {
    u32 count = kernel_symbol_count();
    if (position < count) {
        u32 n = u32(position);
        if (position != iter->position) iter->name_offset = seek_name_offset(n);
        const symbol_table_view& t = *symbol_table_active;
        iter->value = t.addresses[n];
        iter->type = type_letter_at(iter->name_offset);
        iter->name_offset = symbol_name_expand(iter->name_offset, iter->name);
        iter->module_name[0] = 0;
        iter->exported = 0;
        iter->position = position + 1;
        return true;
    }
    iter->module_name[0] = 0;
    if (module_symbol_by_index(u32(position - count), &iter->value, &iter->type, iter->name, iter->module_name,
                               &iter->exported))
        return false;
    iter->position = position + 1;
    return true;
}

int symbol_listing_show(text_iterator* it, void* record) {
    auto* iter = static_cast<symbol_listing_iterator*>(record);
    if (!iter->name[0]) return 0;
    if (!iter->module_name[0])
        return text_printf(it, "%08x %c %s\n", iter->show_addresses ? iter->value : 0, iter->type, iter->name);
    char type = iter->type;
    if (iter->exported) {
        if (type >= 'a' && type <= 'z') type = char(type - 'a' + 'A');
    } else if (type >= 'A' && type <= 'Z') {
        type = char(type - 'A' + 'a');
    }
    return text_printf(it, "%08x %c %s\t[%s]\n", iter->show_addresses ? iter->value : 0, type, iter->name,
                       iter->module_name);
}

const text_iterator_ops symbol_listing_ops = {
    .start = listing_start, .stop = listing_stop, .next = listing_next, .show = symbol_listing_show};

int symbol_listing_open(inode_record*, open_file* file) {
    auto* iter = static_cast<symbol_listing_iterator*>(
        text_open_private_alloc(file, &symbol_listing_ops, sizeof(symbol_listing_iterator)));
    if (!iter) return -enomem;
    // Position 0 with the name offset at the first marker: a first read needs no seek.
    iter->position = 0;
    iter->name_offset = kernel_symbol_count() ? symbol_table_active->markers[0] : 0;
    // Decided once, by the opener: a descriptor handed to another reader shows what it showed.
    iter->show_addresses = capability_check(capability_sys_admin) ? 1 : 0;
    return 0;
}

const file_ops symbol_listing_file_ops = {
    .seek = text_seek, .read = text_read, .open = symbol_listing_open, .release = text_release_private};

namespace {

int symbol_listing_file_init() {
    return pifs_entry_make_with_data("kallsyms", inode_mode_regular | 0444, nullptr, &symbol_listing_file_ops,
                                     nullptr)
               ? 0
               : -enomem;
}

KERN_INIT_CALL(symbol_listing_file_init);

}  // namespace

}  // namespace kern
