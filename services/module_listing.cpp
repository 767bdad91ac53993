// The module listing file: one line per loaded module, newest first, read under module_mutex.
// Core addresses show as zeros to readers without the administrator capability.
#include "base/init_calls.h"
#include "core/identity/capability.h"
#include "pseudofs/pifs.h"
#include "services/module_internal.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

struct module_listing_private {
    u8 show_addresses;
};

void* listing_start(text_iterator*, u64* position) {
    mutex_acquire(&module_mutex);
    u64 n = *position;
    list_for_each(pos, &module_list)
        if (!n--) return pos;
    return nullptr;
}

void* listing_next(text_iterator*, void* record, u64* position) {
    ++*position;
    auto* pos = static_cast<list_node*>(record)->next;
    return pos == &module_list ? nullptr : pos;
}

void listing_stop(text_iterator*, void*) { mutex_release(&module_mutex); }

int module_listing_show(text_iterator* it, void* record) {
    auto* m = list_entry(static_cast<list_node*>(record), module_record, list);
    auto* p = static_cast<module_listing_private*>(it->private_data);
    char line[1024];
    module_listing_line(m, line, sizeof line, p->show_addresses);
    return text_puts(it, line);
}

const text_iterator_ops module_listing_ops = {
    .start = listing_start, .stop = listing_stop, .next = listing_next, .show = module_listing_show};

int module_listing_open(inode_record*, open_file* file) {
    auto* p = static_cast<module_listing_private*>(
        text_open_private_alloc(file, &module_listing_ops, sizeof(module_listing_private)));
    if (!p) return -enomem;
    // Decided by the opener, as for the symbol listing.
    p->show_addresses = capability_check(capability_sys_admin) ? 1 : 0;
    return 0;
}

const file_ops module_listing_file_ops = {
    .seek = text_seek, .read = text_read, .open = module_listing_open, .release = text_release_private};

int module_listing_file_init() {
    return pifs_entry_make_with_data("modules", inode_mode_regular | 0444, nullptr, &module_listing_file_ops,
                                     nullptr)
               ? 0
               : -enomem;
}
KERN_INIT_CALL(module_listing_file_init);

}  // namespace

}  // namespace kern
