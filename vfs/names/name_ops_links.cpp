// Link texts: copying one to a user buffer, read-link through the follow and put routines, and
// the texts file systems keep in page 0 of the link's inode.
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "x86/paging/fixmap.h"

namespace kern {

long link_text_copy_out(direntry*, char* user_buffer, int length, const char* text) {
    if (is_err(text))
        return ptr_err(text);
    u32 len = u32(strnlen(text, path_name_max));
    if (length < 0)
        return -einval;
    if (len > u32(length))
        len = u32(length);
    if (copy_to_user_space(user_buffer, text, len))
        return -efault;
    return long(len);
}

long link_readlink_generic(direntry* entry, char* user_buffer, int length) {
    lookup_state st{};
    void* cookie = entry->inode->ops->follow_link(entry, &st);
    if (is_err(cookie))
        return ptr_err(cookie);
    long r = link_text_copy_out(entry, user_buffer, length, st.saved_names[0]);
    if (entry->inode->ops->put_link)
        entry->inode->ops->put_link(entry, &st, cookie);
    return r;
}

char* symlink_page_read(inode_record** inode_field, page_record** page_out) {
    inode_record* inode = *inode_field;
    file_mapping_record* m = inode->mapping;
    page_record* page = page_cache_read_wait(m, 0, reinterpret_cast<page_filler_fn>(m->ops->read_page), nullptr);
    if (is_err(page))
        return err_ptr<char>(ptr_err(page));
    *page_out = page;
    char* text = static_cast<char*>(temp_map_page(page));
    s64 size = inode_size_read(inode);
    text[size < 4095 ? size : 4095] = 0;  // a text of 4096 bytes or more is cut at 4095
    return text;
}

void* symlink_page_follow(direntry* entry, void* state) {
    page_record* page = nullptr;
    char* text = symlink_page_read(&entry->inode, &page);
    auto* st = static_cast<lookup_state*>(state);
    st->saved_names[st->depth] = text;
    return is_err(text) ? nullptr : page;
}

void symlink_page_put(direntry*, void*, void* cookie) {
    if (!cookie)
        return;
    auto* page = static_cast<page_record*>(cookie);
    temp_unmap_page(page);
    page_ref_drop(page);
}

int symlink_page_readlink(direntry* entry, char* user_buffer, int length) {
    page_record* page = nullptr;
    char* text = symlink_page_read(&entry->inode, &page);
    long r = link_text_copy_out(entry, user_buffer, length, text);
    if (!is_err(text)) {
        temp_unmap_page(page);
        page_ref_drop(page);
    }
    return int(r);
}

int symlink_page_write(inode_record* inode, const char* text, u32 length, bool no_recursion) {
    file_mapping_record* m = inode->mapping;
    u32 want = length - 1;
    u32 flags = 1 | (no_recursion ? 4u : 0u);
    // One retry for a short write end; a second short one is an error, not a loop.
    for (int attempt = 0;; attempt++) {
        page_record* page;
        void* priv;
        if (int r = mapping_op_write_begin(nullptr, m, 0, want, flags, &page, &priv))
            return r;
        char* to = static_cast<char*>(temp_map_page(page));
        memcpy(to, text, want);
        temp_unmap_page(page);
        int r = mapping_op_write_end(nullptr, m, 0, want, want, page, priv);
        if (r < 0)
            return r;
        if (u32(r) >= want)
            break;
        if (attempt == 1)
            return -eio;
    }
    inode_mark_dirty(inode, inode_dirty_all);
    return 0;
}

int symlink_page_write_default(inode_record* inode, const char* text, u32 length) {
    return symlink_page_write(inode, text, length, !(mapping_alloc_flags(inode->mapping) & 0x80));
}

}  // namespace kern
