// Symbolic links of the in-memory file system: texts up to 128 bytes (with the terminator) in an
// allocated copy, longer ones (up to 4096) in page 0 of the link's own mapping.
#include "base/lib/string.h"
#include "base/memory_security_hooks.h"
#include "memory/space/high_map.h"
#include "memory/reclaim/lru.h"
#include "memory/pages/page_alloc.h"
#include "memory/ramstore/ramstore.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/objects/direntry.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "x86/paging/fixmap.h"

namespace kern {

namespace {

// The walk takes a followed link's text from its saved slot at the current depth.
void link_text_store(void* state, char* text) {
    // The depth picks the slot, so a link met while following another link leaves the outer one's
    // text in place.
    auto* s = static_cast<lookup_state*>(state);
    s->saved_names[s->depth] = text;
}

}  // namespace

// The name is attached as the last step, so a failure before it needs only inode_put to drop the
// half-built link. The length counts the terminator: a text of 4096 characters gives 4097 and is
// refused.
int ramstore_symlink(inode_record* dir, direntry* entry, const char* text) {
    u32 length = u32(strlen(text)) + 1;
    if (length > ramstore_link_max)
        return -enametoolong;
    inode_record* inode = ramstore_inode_new(dir->sb, dir, inode_mode_link | 0777, 0, ramstore_no_reserve);
    if (!inode)
        return -enospc;
    int err = sechook_new_inode_xattr(inode, dir, ramstore_security_xattrs_init, nullptr);
    // A result of -95 from the hook does not stop the creation; other errors do.
    if (err && err != -95) {
        inode_put(inode);
        return err;
    }
    inode_size_write(inode, length - 1);
    // The inode size leaves out the terminator, but this test counts it: 127 characters still fit
    // the allocated copy, 128 go to a page.
    if (length <= ramstore_short_link_max) {
        char* copy = static_cast<char*>(sized_alloc(length, alloc_kernel));
        if (!copy) {
            inode_put(inode);
            return -enomem;
        }
        memcpy(copy, text, length);
        ramstore_of(inode)->link_text = copy;
        inode->ops = &ramstore_short_link_ops;
    } else {
        // ramstore_evict tells the two kinds of link apart by this table, so it is set before the
        // page is requested and a failed request is cleaned up as a mapping.
        inode->data.ops = &ramstore_mapping_ops;
        inode->ops = &ramstore_page_link_ops;
        page_record* p = nullptr;
        err = ramstore_page_get(inode, 0, &p, ramstore_get_write, mapping_alloc_flags(&inode->data), nullptr);
        if (err) {
            inode_put(inode);
            return err;
        }
        char* a = static_cast<char*>(temp_map_atomic(p));
        memcpy(a, text, length);
        temp_map_atomic_release(a);
        page_mark_dirty(p);
        page_unlock_and_wake(p);
        page_ref_drop(p);
    }
    inode_size_write(dir, inode_size_read(dir) + ramstore_dir_entry_size);
    dir->change_time = dir->modify_time = wall_time_coarse();
    direntry_instantiate(entry, inode);
    direntry_hold(entry);
    return 0;
}

// The text belongs to the inode, so no cookie is returned and nothing has to be released after the
// walk.
void* ramstore_short_link_follow(direntry* entry, void* state) {
    link_text_store(state, ramstore_of(entry->inode)->link_text);
    return nullptr;
}

// The page is returned as the cookie, unlocked but still referenced and mapped, because the walk
// reads the text straight from it. ramstore_link_put later undoes both.
void* ramstore_page_link_follow(direntry* entry, void* state) {
    page_record* p = nullptr;
    int err = ramstore_page_get(entry->inode, 0, &p, ramstore_get_read, 0, nullptr);
    if (err || !p) {
        // A hole yields neither an error nor a page and becomes -eio. The error travels in the
        // text slot, while the null cookie makes ramstore_link_put do nothing.
        link_text_store(state, err_ptr<char>(err ? err : -eio));
        return nullptr;
    }
    page_unlock_and_wake(p);
    link_text_store(state, static_cast<char*>(temp_map_page(p)));
    return p;
}

int ramstore_link_read(direntry* entry, char* user_buffer, int length) {
    return int(link_readlink_generic(entry, user_buffer, length));
}

void ramstore_link_put(direntry*, void*, void* cookie) {
    if (!cookie || is_err(cookie))
        return;
    auto* p = static_cast<page_record*>(cookie);
    temp_unmap_page(p);
    page_record_access(p);
    page_ref_drop(p);
}

}  // namespace kern
