// The registry of published entries: a tree of named entries with permanent inode numbers,
// default operations by type, lookup and listing, and a removal that waits for running calls
// and releases every file still open on the entry.
#include "base/assertion.h"
#include "base/lib/id_allocator.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/pifs.h"
#include "sched/waits/completion.h"
#include "base/sched_api.h"
#include "vfs/files/file_status.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

spinlock registry_lock = SPINLOCK_INIT("pifs registry");
id_table entry_ids;
bool entry_ids_ready;
spinlock entry_ids_lock = SPINLOCK_INIT("pifs ids");

constexpr u32 dir_type = 4;

bool name_is(const pifs_entry* e, const char* name, u32 length) {
    return e->name_len == length && memcmp(e->name, name, length) == 0;
}

// Walks every component but the last (each ending in a slash) from *parent; 0 with *parent
// and *name moved to the last component, or -2. Under the registry lock.
int pifs_path_walk(pifs_entry** parent, const char** name) {
    const char* whole = *name;
    const char* cp = *name;
    pifs_entry* de = *parent ? *parent : &pifs_root_entry;
    for (const char* slash; (slash = strchr(cp, '/'));) {
        u32 len = u32(slash - cp);
        pifs_entry* c = de->first_child;
        while (c && !name_is(c, cp, len))
            c = c->next;
        if (!c) {
            log_printf(KERN_WARNING "pifs: no directory on the way to %s\n", whole);
            return -enoent;
        }
        de = c;
        cp = slash + 1;
    }
    *parent = de;
    *name = cp;
    return 0;
}

pifs_entry* pifs_entry_alloc(pifs_entry** parent, const char* name, u16 mode, u16 links) {
    if (!name || !*name)
        return nullptr;
    {
        spinlock_guard g(&registry_lock);
        if (pifs_path_walk(parent, &name))
            return nullptr;
    }
    u32 len = u32(strlen(name));
    if (strchr(name, '/') || len > 255)
        return nullptr;
    auto* e = static_cast<pifs_entry*>(sized_alloc(offsetof(pifs_entry, name) + len + 1, alloc_kernel));
    if (!e)
        return nullptr;
    memset(e, 0, offsetof(pifs_entry, name));
    memcpy(e->name, name, len + 1);
    e->mode = mode;
    e->links = links;
    e->refs = 1;
    e->name_len = u8(len);
    spinlock_init(&e->lock, "pifs entry");
    list_init(&e->open_files);
    return e;
}

const file_ops registered_dir_file_ops = {.readdir = pifs_registered_list};

int registered_dir_getattr(mount_record*, direntry* d, kernel_stat_record* stat) {
    inode_record* inode = d->inode;
    pifs_entry* e = pifs_inode_of(inode)->entry;
    if (e && e->links)
        inode_link_set(inode, e->links);
    attr_fill(inode, stat);
    return 0;
}

int pifs_entry_setattr(direntry* d, attr_change_request* r) {
    inode_record* inode = d->inode;
    if (int err = attr_change_allowed(inode, r))
        return err;
    if ((r->valid & attr_size) && r->size != inode_size_read(inode))
        inode_size_write(inode, r->size);
    attr_copy_to_inode(inode, r);
    inode_mark_dirty(inode, inode_dirty_all);
    if (pifs_entry* e = pifs_inode_of(inode)->entry) {
        e->uid = inode->owner;
        e->gid = inode->group;
        e->mode = inode->mode;
    }
    return 0;
}

void* pifs_entry_link_follow(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    st->saved_names[st->depth] = static_cast<char*>(pifs_inode_of(d->inode)->entry->data);
    return nullptr;
}

const inode_ops registered_dir_inode_ops = {
    .lookup = pifs_registered_lookup, .setattr = pifs_entry_setattr, .getattr = registered_dir_getattr};
const inode_ops registered_link_inode_ops = {.follow_link = pifs_entry_link_follow};
const inode_ops registered_file_inode_ops = {.setattr = pifs_entry_setattr};
const file_ops simple_callback_file_ops = {.seek = seek_generic, .read = pifs_legacy_read, .write = pifs_legacy_write};

int pifs_entry_always_delete(const direntry*) { return 1; }
const direntry_ops registered_entry_ops = {.delete_test = pifs_entry_always_delete};

int pifs_id_get(u32* id) {
    {
        spinlock_guard g(&entry_ids_lock);
        if (!entry_ids_ready) {
            id_table_init(&entry_ids, int(pifs_entry_id_max));
            entry_ids_ready = true;
        }
    }
    for (;;) {
        if (id_allocator_preload(&entry_ids, alloc_kernel))
            return -eagain;
        int got = 0;
        int r;
        {
            spinlock_guard g(&entry_ids_lock);
            r = id_allocator_get(&entry_ids, nullptr, &got);
        }
        if (r == -eagain)
            continue;
        if (r)
            return -eagain;
        if (u32(got) > pifs_entry_id_max) {
            spinlock_guard g(&entry_ids_lock);
            id_allocator_release(&entry_ids, got);
            return -eagain;
        }
        *id = u32(got);
        return 0;
    }
}

int pifs_entry_register(pifs_entry* parent, pifs_entry* e) {
    u32 id;
    if (pifs_id_get(&id))
        return -eagain;
    e->number = pifs_entry_number_base + id;
    if (mode_is_dir(e->mode)) {
        if (!e->inode_ops) {
            e->file_ops = &registered_dir_file_ops;
            e->inode_ops = &registered_dir_inode_ops;
        }
        parent->links++;
    } else if (mode_is_link(e->mode)) {
        if (!e->inode_ops)
            e->inode_ops = &registered_link_inode_ops;
    } else if (mode_is_regular(e->mode)) {
        if (!e->file_ops)
            e->file_ops = &simple_callback_file_ops;
        if (!e->inode_ops)
            e->inode_ops = &registered_file_inode_ops;
    }
    spinlock_guard g(&registry_lock);
    for (pifs_entry* c = parent->first_child; c; c = c->next)
        if (name_is(c, e->name, e->name_len)) {
            log_printf(KERN_WARNING "pifs: %s/%s registered twice\n", parent->name, e->name);
            break;
        }
    e->next = parent->first_child;
    e->parent = parent;
    parent->first_child = e;
    return 0;
}

pifs_entry* pifs_register_or_free(pifs_entry* parent, pifs_entry* e) {
    if (pifs_entry_register(parent, e) == 0)
        return e;
    if (mode_is_link(e->mode))
        object_free(e->data);
    object_free(e);
    return nullptr;
}

}  // namespace

pifs_entry* pifs_entry_make_with_data(const char* name, u16 mode, pifs_entry* parent, const file_ops* ops,
                                      void* data) {
    u16 links;
    if (mode_is_dir(mode)) {
        if (!(mode & 0777))
            mode |= 0555;
        links = 2;
    } else {
        if (!(mode & inode_mode_type_mask))
            mode |= inode_mode_regular;
        if (!(mode & 0777))
            mode |= 0444;
        links = 1;
    }
    pifs_entry* e = pifs_entry_alloc(&parent, name, mode, links);
    if (!e)
        return nullptr;
    e->file_ops = ops;
    e->data = data;
    return pifs_register_or_free(parent, e);
}

pifs_entry* pifs_entry_make(const char* name, u16 mode, pifs_entry* parent) {
    return pifs_entry_make_with_data(name, mode, parent, nullptr, nullptr);
}

pifs_entry* pifs_dir_create_mode(const char* name, u16 mode, pifs_entry* parent) {
    pifs_entry* e = pifs_entry_alloc(&parent, name, u16(inode_mode_directory | mode), 2);
    return e ? pifs_register_or_free(parent, e) : nullptr;
}

pifs_entry* pifs_dir_create(const char* name, pifs_entry* parent) { return pifs_dir_create_mode(name, 0555, parent); }

pifs_entry* pifs_net_dir_create(void* data, const char* name, pifs_entry* parent) {
    pifs_entry* e = pifs_entry_alloc(&parent, name, inode_mode_directory | 0555, 2);
    if (!e)
        return nullptr;
    e->data = data;
    return pifs_register_or_free(parent, e);
}

pifs_entry* pifs_symlink_create(const char* name, pifs_entry* parent, const char* target) {
    pifs_entry* e = pifs_entry_alloc(&parent, name, inode_mode_link | 0777, 1);
    if (!e)
        return nullptr;
    e->data = string_duplicate(target, alloc_kernel);
    if (!e->data) {
        object_free(e);
        return nullptr;
    }
    e->size = strlen(target);
    return pifs_register_or_free(parent, e);
}

void pifs_entry_put(pifs_entry* e) {
    if (__atomic_sub_fetch(&e->refs, 1, __ATOMIC_ACQ_REL))
        return;
    KERN_ASSERT(e != &pifs_root_entry);
    {
        spinlock_guard g(&entry_ids_lock);
        id_allocator_release(&entry_ids, int(e->number - pifs_entry_number_base));
    }
    if (mode_is_link(e->mode))
        object_free(e->data);
    object_free(e);
}

bool pifs_entry_user_get(pifs_entry* e) {
    spinlock_guard g(&e->lock);
    if (!e->file_ops)
        return false;
    e->users++;
    return true;
}

void pifs_entry_user_put(pifs_entry* e) {
    spinlock_guard g(&e->lock);
    if (--e->users == 0 && e->removal_waiter)
        completion_signal(e->removal_waiter);
}

void pifs_entry_remove(const char* name, pifs_entry* parent) {
    pifs_entry* de;
    {
        spinlock_guard g(&registry_lock);
        if (pifs_path_walk(&parent, &name))
            return;
        u32 len = u32(strlen(name));
        pifs_entry** link = &parent->first_child;
        while (*link && !name_is(*link, name, len))
            link = &(*link)->next;
        if (!*link) {
            log_printf(KERN_WARNING "pifs: removing %s, which is not registered\n", name);
            return;
        }
        de = *link;
        *link = de->next;
        de->next = nullptr;
    }
    completion_record done;
    completion_init(&done);
    spinlock_acquire(&de->lock);
    de->file_ops = nullptr;
    if (de->users > 0) {
        if (!de->removal_waiter)
            de->removal_waiter = &done;
        spinlock_release(&de->lock);
        completion_wait(de->removal_waiter);
        spinlock_acquire(&de->lock);
    }
    while (!list_empty(&de->open_files)) {
        auto* rec = container_of(de->open_files.next, pifs_open_record, link);
        list_del(&rec->link);
        spinlock_release(&de->lock);
        rec->release(rec->inode, rec->file);
        object_free(rec);
        spinlock_acquire(&de->lock);
    }
    spinlock_release(&de->lock);
    if (mode_is_dir(de->mode))
        parent->links--;
    de->links = 0;
    if (de->first_child)
        log_printf(KERN_WARNING "pifs: removed %s/%s still holds %s\n", parent->name, de->name,
                   de->first_child->name);
    pifs_entry_put(de);
}

direntry* pifs_registered_lookup_core(pifs_entry* de, inode_record* dir, direntry* d) {
    pifs_entry* found = nullptr;
    {
        spinlock_guard g(&registry_lock);
        for (pifs_entry* c = de->first_child; c; c = c->next)
            if (name_is(c, d->name.name, d->name.length)) {
                found = pifs_entry_get(c);
                break;
            }
    }
    if (!found)
        return err_ptr<direntry>(-enoent);
    inode_record* inode = pifs_inode_for_entry(dir->sb, found);
    if (!inode)
        return err_ptr<direntry>(-einval);
    direntry_ops_set(d, &registered_entry_ops);
    direntry_instantiate(d, inode);
    direntry_rehash(d);
    return nullptr;
}

direntry* pifs_registered_lookup(inode_record* dir, direntry* d, void*) {
    return pifs_registered_lookup_core(pifs_inode_of(dir)->entry, dir, d);
}

int pifs_registered_list_core(pifs_entry* de, open_file* file, void* buffer, dir_fill_fn fill) {
    direntry* dir = file->path.entry;
    if (file->position == 0) {
        if (fill(buffer, ".", 1, 0, dir->inode->number, dir_type))
            return 0;
        file->position = 1;
    }
    if (file->position == 1) {
        u64 parent_number;
        {
            spinlock_guard g(&dir->lock);
            parent_number = dir->parent->inode->number;
        }
        if (fill(buffer, "..", 2, 1, parent_number, dir_type))
            return 0;
        file->position = 2;
    }
    spinlock_acquire(&registry_lock);
    pifs_entry* c = de->first_child;
    for (s64 skip = file->position - 2; c && skip > 0; skip--)
        c = c->next;
    while (c) {
        pifs_entry_get(c);
        spinlock_release(&registry_lock);
        if (fill(buffer, c->name, c->name_len, file->position, c->number, c->mode >> 12)) {
            pifs_entry_put(c);
            return 0;
        }
        spinlock_acquire(&registry_lock);
        file->position++;
        pifs_entry* next = c->next;
        pifs_entry_put(c);
        c = next;
    }
    spinlock_release(&registry_lock);
    return 1;
}

int pifs_registered_list(open_file* file, void* buffer, dir_fill_fn fill) {
    return pifs_registered_list_core(pifs_inode_of(file->path.entry->inode)->entry, file, buffer, fill);
}

long pifs_legacy_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    pifs_entry* de = pifs_inode_of(file->path.entry->inode)->entry;
    if (!pifs_entry_user_get(de))
        return -eio;
    long result = 0;
    if (*position <= 0x7FFFFFFF) {
        if (u64(*position) + count > 0x7FFFFFFF)
            count = u32(0x7FFFFFFF - *position);
        char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
        if (!page) {
            pifs_entry_user_put(de);
            return -enomem;
        }
        long total = 0;
        int eof = 0;
        while (count > 0 && !eof && de->simple_read) {
            int chunk = int(count < 3072 ? count : 3072);
            char* start = nullptr;
            int n = de->simple_read(page, &start, u32(*position), chunk, &eof, de->data);
            if (n <= 0) {
                if (n < 0 && total == 0)
                    total = n;
                break;
            }
            const char* from;
            s64 advance;
            if (!start) {
                if (n > 4096) {
                    log_printf(KERN_ERR "pifs: %s read past its page\n", de->name);
                    n = 4096;
                }
                n -= int(*position);
                if (n <= 0)
                    break;
                from = page + *position;
                if (n > chunk)
                    n = chunk;
                advance = -1;
            } else if (start < page) {
                if (n > 4096) {
                    log_printf(KERN_ERR "pifs: %s read past its page\n", de->name);
                    n = 4096;
                }
                if (n > chunk) {
                    log_printf(KERN_WARNING "pifs: %s read more than asked\n", de->name);
                    n = chunk;  // never more than the caller's count
                }
                from = page;
                advance = s64(uptr(start));
            } else {
                s32 room = s32(4096 - (start - page));
                if (n > room) {
                    log_printf(KERN_ERR "pifs: %s read past its page\n", de->name);
                    n = room;
                }
                if (n > chunk)
                    n = chunk;
                from = start;
                advance = -1;
            }
            u32 left = copy_to_user_space(user_buffer, from, u32(n));
            u32 copied = u32(n) - left;
            if (copied == 0) {
                if (total == 0)
                    total = -efault;
                break;
            }
            *position += advance >= 0 ? advance : s64(copied);
            user_buffer += copied;
            total += copied;
            count -= copied;
            if (left)
                break;
        }
        object_free(page);
        result = total;
    }
    pifs_entry_user_put(de);
    return result;
}

long pifs_legacy_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    pifs_entry* de = pifs_inode_of(file->path.entry->inode)->entry;
    if (!de->simple_write)
        return -eio;
    if (!pifs_entry_user_get(de))
        return -eio;
    long r = de->simple_write(file, user_buffer, count, de->data);
    pifs_entry_user_put(de);
    return r;
}

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
void pifs_registry_reset() {
    pifs_root_entry.first_child = nullptr;
    pifs_root_entry.links = 2;
    pifs_root_entry.refs = 1;
    entry_ids_ready = false;
}
#endif
}  // namespace kern
