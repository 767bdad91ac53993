// The kernel-object file system's tree: entries, their name hash and order, the add and
// remove transactions, active references that let removal wait for running file operations,
// lookups by name, and the directories of kernel objects with their renames and moves.
#include "base/assertion.h"
#include "base/block/disk_files.h"
#include "base/lib/id_allocator.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/kofs.h"
#include "sched/waits/completion.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

// The root is static and must never be freed: kofs_entry_release asserts against it and stops its
// climb below it. Its inode number 1 is kept apart because id_take hands out numbers from 2 up.
kofs_dirent kofs_root = {
    .refs = 1,
    .active = 0,
    .parent = nullptr,
    .name = "",
    .node = {},
    .waiter_or_next = nullptr,
    .ns = nullptr,
    .hash = 0,
    .dir = {.object = nullptr, .subdirs = 0, .children = KERN_RBTREE_ROOT},
    .flags = kofs_type_dir,
    .mode = 0x4000 | 0755,
    .ino = 1,
    .saved_attrs = nullptr,
};

// Guards the sibling trees, the subdirectory counts and the parent links. A kofs_change holds it
// from kofs_change_begin until kofs_change_end.
sleeping_mutex kofs_mutex = SLEEPING_MUTEX_INIT(kofs_mutex);

namespace {

// Makes reading and clearing obj->dirent one step in kofs_dir_remove_all, so two removers cannot
// both take the same directory.
spinlock object_dir_lock = SPINLOCK_INIT("kofs objects");
spinlock id_lock = SPINLOCK_INIT("kofs ids");
id_table ids;
bool ids_ready;

// These two types own a heap copy of their name, made in kofs_entry_new and freed in
// kofs_entry_release. Other types borrow the caller's string, which must outlive the entry.
bool is_named_copy(const kofs_dirent* e) { return kofs_type(e) == kofs_type_dir || kofs_type(e) == kofs_type_link; }

// Tree order: hash, then the tags' addresses, then the names' bytes.
int entry_compare(u32 hash, const void* ns, const char* name, const kofs_dirent* e) {
    // Names are compared only when hash and tag are equal. A result of 0 means the same name under
    // the same tag: a duplicate for sibling_link, a hit for kofs_find.
    if (hash != e->hash) return hash < e->hash ? -1 : 1;
    if (ns != e->ns) return ns < e->ns ? -1 : 1;
    return strcmp(name, e->name);
}

// Needs kofs_mutex held and the entry's parent, hash, ns and name already set. A duplicate returns
// -eexist before anything has changed.
int sibling_link(kofs_dirent* e) {
    kofs_dirent* parent = e->parent;
    rbtree_node** link = &parent->dir.children.node;
    rbtree_node* up = nullptr;
    while (*link) {
        up = *link;
        int c = entry_compare(e->hash, e->ns, e->name, rbtree_entry(up, kofs_dirent, node));
        if (!c) return -eexist;
        link = c < 0 ? &up->left : &up->right;
    }
    rbtree_link_node(&e->node, up, link);
    rbtree_insert_fixup(&e->node, &parent->dir.children);
    if (kofs_type(e) == kofs_type_dir) parent->dir.subdirs++;
    return 0;
}

void sibling_unlink(kofs_dirent* e) {
    // Must mirror the count in sibling_link. The parent pointer is left set, because callers still
    // use it after the unlink.
    if (kofs_type(e) == kofs_type_dir) e->parent->dir.subdirs--;
    rbtree_erase(&e->node, &e->parent->dir.children);
    rbtree_clear_node(&e->node);
}

void times_touch(kofs_dirent* dir) {
    // A directory without saved attributes has no times to update, so nothing happens.
    if (kofs_saved_attrs* s = dir->saved_attrs) s->modify_time = s->change_time = wall_time_coarse();
}

int id_take() {
    for (;;) {
        // Memory is set aside before the spinlock is taken, since alloc_kernel may sleep. Another
        // caller can use it up first; the table then answers -eagain and the loop starts over.
        if (id_allocator_preload(&ids, alloc_kernel)) return -enomem;
        int id = 0;
        int r;
        {
            spinlock_guard g(&id_lock);
            if (!ids_ready) {
                id_table_init(&ids);
                ids_ready = true;
            }
            r = id_allocator_get_above(&ids, &kofs_root, 2, &id);
        }
        if (r == -eagain) continue;
        return r ? r : id;
    }
}

void id_give_back(u32 id) {
    spinlock_guard g(&id_lock);
    id_allocator_release(&ids, int(id));
}

}  // namespace

u32 kofs_entry_hash(const void* ns, const char* name) {
    u32 h = 0;
    for (const char* p = name; *p; p++) {
        u32 c = u32(s32(static_cast<signed char>(*p)));  // bytes widen with their sign
        // For "a" (97) with no tag: (0 + 1552 + 6) * 11 = 17138, which the steps below leave
        // unchanged. A byte such as 0xE9 enters as 0xFFFFFFE9.
        h = (h + (c << 4) + (c >> 4)) * 11;
    }
    // Mixes in the low 32 bits of the tag's address, so one name under two tags usually gets two
    // hashes. A null tag changes nothing.
    h ^= (u32(uptr(ns)) * 0x9E370001u) >> 1;
    h &= 0x7FFFFFFF;
    // 0 and 1 are the dot entries' positions, 0x7FFFFFFF marks a listing's end.
    if (h < 2) h += 2;
    // The two adjustments turn 0 and 1 into 2 and 3, and 0x7FFFFFFF into 0x7FFFFFFE. Collisions
    // this makes are harmless, as entry_compare goes on to tag and name.
    if (h >= 0x7FFFFFFF) h = 0x7FFFFFFE;
    return h;
}

// Returns an unlinked entry with one reference, or null with everything undone. The hash is left
// for kofs_entry_add_core, because the caller may still set a tag.
kofs_dirent* kofs_entry_new(const char* name, u16 mode, u16 type) {
    char* copy = nullptr;
    if (type == kofs_type_dir || type == kofs_type_link) {
        copy = string_duplicate(name, alloc_kernel);
        if (!copy) return nullptr;
        name = copy;
    }
    // Zeroed memory leaves parent, ns and saved_attrs null, which kofs_entry_release relies on for
    // an entry that was never added.
    auto* e = static_cast<kofs_dirent*>(sized_alloc(sizeof(kofs_dirent), alloc_kernel | alloc_zero));
    if (!e) {
        object_free(copy);
        return nullptr;
    }
    int id = id_take();
    if (id < 0) {
        object_free(e);
        object_free(copy);
        return nullptr;
    }
    e->refs = 1;
    e->active = 0;
    e->name = name;
    e->mode = mode;
    e->flags = type;
    e->ino = u32(id);
    rbtree_clear_node(&e->node);
    if (type == kofs_type_bin) list_init(&e->bin.open_files);
    return e;
}

kofs_dirent* kofs_entry_get_local(kofs_dirent* e) {
    // Null passes through, so a failed kofs_find can be wrapped directly. The caller must already
    // hold a reference or kofs_mutex, or the entry could be freed before the count rises.
    if (e) __atomic_fetch_add(&e->refs, 1, __ATOMIC_RELAXED);
    return e;
}

void kofs_entry_put_local(kofs_dirent* e) {
    // The acquire-release order makes other holders' earlier writes visible before the last one
    // frees the entry.
    if (e && __atomic_sub_fetch(&e->refs, 1, __ATOMIC_ACQ_REL) == 0) kofs_entry_release(e);
}

void kofs_entry_release(kofs_dirent* e) {
    // Each entry holds a reference on its parent, so freeing one may free the parent, and so on
    // upwards. The loop climbs without using stack for each level.
    while (e) {
        KERN_ASSERT(e != &kofs_root);
        // Read now because the entry is freed before the parent's count is dropped.
        kofs_dirent* parent = e->parent;
        // A link owns a reference on its target, which ends with the link.
        if (kofs_type(e) == kofs_type_link) kofs_entry_put_local(e->link.target);
        if (is_named_copy(e)) object_free(e->name);
        if (e->saved_attrs) {
            object_free(e->saved_attrs->security);
            object_free(e->saved_attrs);
        }
        id_give_back(e->ino);
        object_free(e);
        // The parent goes too when this entry held its last reference.
        e = (parent && parent != &kofs_root && __atomic_sub_fetch(&parent->refs, 1, __ATOMIC_ACQ_REL) == 0)
                ? parent
                : nullptr;
    }
}

void kofs_change_begin(kofs_change* change, kofs_dirent* parent) {
    // Stays locked until kofs_change_end, which must therefore follow on error paths too.
    mutex_acquire(&kofs_mutex);
    change->parent = parent;
    change->removed = nullptr;
}

int kofs_entry_add_core(kofs_change* change, kofs_dirent* e) {
    kofs_dirent* parent = change->parent;
    // A tag must be given exactly when the parent keeps its children apart by tag; either mismatch
    // gives -einval.
    if (bool(kofs_ns_type(parent)) != bool(e->ns)) {
        log_printf(KERN_WARNING "kofs: %s tag for %s in %s\n", e->ns ? "unexpected" : "missing", e->name,
                   parent->name);
        return -einval;
    }
    e->hash = kofs_entry_hash(e->ns, e->name);
    if (!__atomic_load_n(&parent->refs, __ATOMIC_RELAXED))
        log_printf(KERN_WARNING "kofs: parent %s of %s is being released\n", parent->name, e->name);
    // The child's hold on its parent, given up in kofs_entry_release.
    e->parent = kofs_entry_get_local(parent);
    if (int err = sibling_link(e)) {
        // Cleared so that the caller's later put of the entry does not drop the parent a second
        // time.
        e->parent = nullptr;
        kofs_entry_put_local(parent);
        return err;
    }
    times_touch(parent);
    return 0;
}

int kofs_entry_path(const kofs_dirent* e, char* buffer, int size) {
    const kofs_dirent* chain[64];
    int depth = 0;
    // Collects names from the entry upwards, leaving out the root; beyond 64 levels the topmost
    // names are missing. Parent links must hold still meanwhile, so the caller keeps kofs_mutex.
    for (const kofs_dirent* p = e; p && p != &kofs_root && depth < 64; p = p->parent) chain[depth++] = p;
    int at = 0;
    // Writes the chain backwards: cpu0, cpu, system, devices becomes "devices/system/cpu/cpu0",
    // length 23, with no leading slash. Long paths are cut at size - 1 to leave room for the null.
    for (int i = depth - 1; i >= 0 && at < size - 1; i--) {
        if (at && at < size - 1) buffer[at++] = '/';
        for (const char* c = chain[i]->name; *c && at < size - 1; c++) buffer[at++] = *c;
    }
    if (size > 0) buffer[at] = 0;
    return at;
}

int kofs_entry_add(kofs_change* change, kofs_dirent* e) {
    int err = kofs_entry_add_core(change, e);
    if (err == -eexist) {
        // The path only serves the message, so a failed allocation shortens the text and the error
        // stays -eexist.
        char* path = static_cast<char*>(sized_alloc(4096, alloc_kernel));
        if (path) kofs_entry_path(change->parent, path, 4096);
        log_printf(KERN_WARNING "kofs: cannot add a duplicate name '%s%s%s'\n", path ? path : "",
                   path && *path ? "/" : "", e->name);
        object_free(path);
    }
    return err;
}

void kofs_entry_unlink(kofs_change* change, kofs_dirent* e) {
    KERN_ASSERT(!(e->flags & kofs_flag_removed));
    sibling_unlink(e);
    times_touch(e->parent);
    e->flags |= kofs_flag_removed;
    // The removed entries form a list through waiter_or_next, newest first. The tree's reference
    // passes to that list, and kofs_change_end drops it.
    e->waiter_or_next = change->removed;
    change->removed = e;
}

namespace {

// Waits until the running calls of a file left it; later calls fail.
void deactivate(kofs_dirent* e) {
    completion_record done;
    completion_init(&done);
    // Set before the bias is added, because kofs_active_put may read it as soon as it sees the
    // biased count.
    e->waiter_or_next = &done;
    s32 before = __atomic_fetch_add(&e->active, kofs_deactivated_bias, __ATOMIC_ACQ_REL);
    // With no call running nobody would signal, so waiting would never end. Otherwise the wait
    // must finish before returning, as the record lives on this stack.
    if (before != 0) completion_wait(&done);
    e->waiter_or_next = nullptr;
}

}  // namespace

void kofs_bin_unmap(kofs_dirent* e);

void kofs_change_end(kofs_change* change) {
    // Released before any waiting: a running file operation that needs this mutex could otherwise
    // never finish.
    mutex_release(&kofs_mutex);
    for (kofs_dirent* e = change->removed; e;) {
        KERN_ASSERT(e->flags & kofs_flag_removed);
        // Read first, since deactivate overwrites this field and the put below may free the entry.
        kofs_dirent* next = static_cast<kofs_dirent*>(e->waiter_or_next);
        u16 t = kofs_type(e);
        if (t == kofs_type_bin || t == kofs_type_attr) deactivate(e);
        // Comes after deactivate, when running calls have left and new ones are refused.
        if (t == kofs_type_bin) kofs_bin_unmap(e);
        kofs_entry_put_local(e);
        e = next;
    }
    change->removed = nullptr;
}

// Needs kofs_mutex held. The result carries no reference, so it is good only until the mutex is
// released, unless the caller takes one.
kofs_dirent* kofs_find(kofs_dirent* parent, const void* ns, const char* name) {
    if (bool(kofs_ns_type(parent)) != bool(ns)) {
        log_printf(KERN_WARNING "kofs: look-up of %s in %s %s a tag\n", name, parent->name,
                   ns ? "with" : "without");
        return nullptr;
    }
    u32 hash = kofs_entry_hash(ns, name);
    rbtree_node* n = parent->dir.children.node;
    while (n) {
        kofs_dirent* e = rbtree_entry(n, kofs_dirent, node);
        int c = entry_compare(hash, ns, name, e);
        if (!c) return e;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

kofs_dirent* kofs_entry_find_hold(kofs_dirent* parent, const void* ns, const char* name) {
    mutex_acquire(&kofs_mutex);
    // The reference is taken under the mutex, so a removal right afterwards cannot free the entry.
    // The caller gives it back with kofs_entry_put_local.
    kofs_dirent* e = kofs_entry_get_local(kofs_find(parent, ns, name));
    mutex_release(&kofs_mutex);
    return e;
}

int kofs_remove_by_name(kofs_dirent* parent, const void* ns, const char* name) {
    if (!parent) {
        log_printf(KERN_WARNING "kofs: cannot remove %s: no directory\n", name);
        return -enoent;
    }
    kofs_change change;
    kofs_change_begin(&change, parent);
    kofs_dirent* e = kofs_find(parent, ns, name);
    if (e) kofs_entry_unlink(&change, e);
    // Waits for running calls of the file, so a caller holding an active reference on that same
    // file would wait for itself.
    kofs_change_end(&change);
    // The entry may already be freed here; the pointer is only tested for null.
    return e ? 0 : -enoent;
}

kofs_dirent* kofs_active_get(kofs_dirent* e) {
    if (!e) return nullptr;
    s32 v = __atomic_load_n(&e->active, __ATOMIC_RELAXED);
    for (;;) {
        // A negative count means deactivate has added its bias, and no new call may enter.
        if (v < 0) return nullptr;
        // A failed exchange reloads v, so the sign is tested again before the next try.
        if (__atomic_compare_exchange_n(&e->active, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return e;
        cpu_relax();
    }
}

void kofs_active_put(kofs_dirent* e) {
    if (!e) return;
    s32 before = __atomic_fetch_sub(&e->active, 1, __ATOMIC_RELEASE);
    // The value is the bias plus one last call. With two calls running at removal, the first put
    // sees 0x80000002 and stays silent, the second sees 0x80000001 and wakes the waiter.
    if (before == s32(0x80000001u)) completion_signal(static_cast<completion_record*>(e->waiter_or_next));
}

// Object directories.

namespace {

int dir_create_core(kernel_object* obj, kofs_dirent* parent, int ns_type, const char* name, const void* ns,
                    kofs_dirent** out) {
    kofs_dirent* e = kofs_entry_new(name, 0x4000 | 0755, kofs_type_dir);
    if (!e) return -enomem;
    // The type tells how this directory's own children are tagged; it is set before the entry
    // becomes visible to look-ups.
    e->flags = u16(e->flags | (ns_type << kofs_ns_type_shift));
    e->dir.object = obj;
    e->ns = ns;
    kofs_change change;
    kofs_change_begin(&change, parent);
    int err = kofs_entry_add(&change, e);
    kofs_change_end(&change);
    if (err) {
        // A failed add left the entry unlinked and without a parent, so this put frees it with its
        // name and number.
        kofs_entry_put_local(e);
        return err;
    }
    *out = e;
    return 0;
}

}  // namespace

int kofs_object_dir_create(kernel_object* obj) {
    KERN_ASSERT(obj);
    kofs_dirent* parent = &kofs_root;
    if (obj->parent) {
        parent = obj->parent->dirent;
        // The parent object must have its directory first; only an object with no parent at all
        // goes under the root.
        if (!parent) return -enoent;
    }
    const void* ns = nullptr;
    // The tag belongs to this object's entry and depends on the parent, while ns_type below
    // governs the object's children.
    if (kofs_ns_type(parent) && obj->type && obj->type->ns) ns = obj->type->ns(obj);
    int ns_type = kobj_child_ns_type(obj);
    KERN_ASSERT(ns_type == 0 || ns_type == 1);
    kofs_dirent* e = nullptr;
    int err = dir_create_core(obj, parent, ns_type, obj->name, ns, &e);
    if (!err) {
        spinlock_guard g(&object_dir_lock);
        obj->dirent = e;
    }
    return err;
}

int kofs_subdir_create(kernel_object* obj, const char* name, kofs_dirent** out) {
    // The subdirectory records the same object as its owner, which is how kofs_dir_remove_all
    // recognises it later. The object must already have its directory.
    return dir_create_core(obj, obj->dirent, 0, name, nullptr, out);
}

void kofs_subdir_remove(kofs_dirent* e) {
    kofs_change change;
    kofs_change_begin(&change, e->parent);
    // A group's files go with their directory.
    for (rbtree_node* n = rbtree_first(&e->dir.children); n;) {
        kofs_dirent* child = rbtree_entry(n, kofs_dirent, node);
        // The next node is taken before the unlink, which erases the current one from the tree.
        n = rbtree_next(n);
        if (kofs_type(child) != kofs_type_dir) kofs_entry_unlink(&change, child);
    }
    // Being unlinked last, the directory comes first in the removed list, but its files'
    // references keep it alive until they are released.
    kofs_entry_unlink(&change, e);
    kofs_change_end(&change);
}

void kofs_dir_remove_all(kernel_object* obj) {
    kofs_dirent* e;
    {
        spinlock_guard g(&object_dir_lock);
        e = obj->dirent;
        // Cleared under the lock, so a second call finds null and returns without touching the
        // entry.
        obj->dirent = nullptr;
    }
    if (!e) return;
    kofs_change change;
    kofs_change_begin(&change, e);
    for (rbtree_node* n = rbtree_first(&e->dir.children); n;) {
        kofs_dirent* child = rbtree_entry(n, kofs_dirent, node);
        n = rbtree_next(n);
        if (kofs_type(child) != kofs_type_dir) kofs_entry_unlink(&change, child);
    }
    kofs_change_end(&change);
    // Group subdirectories hold no object of their own: they go with it.
    for (;;) {
        mutex_acquire(&kofs_mutex);
        kofs_dirent* sub = nullptr;
        for (rbtree_node* n = rbtree_first(&e->dir.children); n; n = rbtree_next(n)) {
            kofs_dirent* child = rbtree_entry(n, kofs_dirent, node);
            // Directories of child objects name their own object here and are passed over.
            if (kofs_type(child) == kofs_type_dir && child->dir.object == obj) {
                sub = child;
                break;
            }
        }
        // kofs_subdir_remove takes the mutex itself, so it is released first. The tree may change
        // meanwhile, hence a fresh search for each subdirectory.
        mutex_release(&kofs_mutex);
        if (!sub) break;
        kofs_subdir_remove(sub);
    }
    kofs_subdir_remove(e);
}

int kofs_entry_move(kofs_dirent* e, kofs_dirent* new_parent, const void* new_ns, const char* new_name) {
    char* old_copy = nullptr;
    int err = 0;
    mutex_acquire(&kofs_mutex);
    // Without this test a move to the same place would find the entry itself below and fail with
    // -eexist.
    if (e->parent == new_parent && e->ns == new_ns && !strcmp(e->name, new_name)) {
        mutex_release(&kofs_mutex);
        return 0;
    }
    if (kofs_find(new_parent, new_ns, new_name)) {
        err = -eexist;
    } else {
        const char* name = e->name;
        // The string is copied only if the name changes; a plain move keeps the old one.
        if (strcmp(e->name, new_name)) {
            char* copy = string_duplicate(new_name, alloc_kernel);
            if (!copy) {
                err = -enomem;
            } else {
                old_copy = const_cast<char*>(e->name);
                name = copy;
            }
        }
        if (!err) {
            // All steps that can fail are behind, so a failed move leaves the entry where it was.
            // It must leave the tree before its hash, tag, name or parent change, since these fix
            // its position.
            sibling_unlink(e);
            if (!__atomic_load_n(&new_parent->refs, __ATOMIC_RELAXED))
                log_printf(KERN_WARNING "kofs: new parent %s of %s is being released\n", new_parent->name, name);
            kofs_entry_get_local(new_parent);
            kofs_dirent* old_parent = e->parent;
            e->name = name;
            e->ns = new_ns;
            e->hash = kofs_entry_hash(new_ns, name);
            e->parent = new_parent;
            err = sibling_link(e);
            // kofs_find ruled out a duplicate under the same mutex.
            KERN_ASSERT(!err);
            mutex_release(&kofs_mutex);
            // Gives up the hold on the old parent, after the mutex is released because this can
            // free it.
            kofs_entry_put_local(old_parent);
            object_free(old_copy);
            return 0;
        }
    }
    mutex_release(&kofs_mutex);
    return err;
}

int kofs_object_dir_rename(kernel_object* obj, const char* name) {
    kofs_dirent* e = obj->dirent;
    if (!e) return -enoent;
    const void* ns = (kofs_ns_type(e->parent) && obj->type && obj->type->ns) ? obj->type->ns(obj) : nullptr;
    // Keeps the parent and changes the name; the tag is asked for again, as the object's type may
    // now give another.
    return kofs_entry_move(e, e->parent, ns, name);
}

int kofs_object_dir_move(kernel_object* obj, kernel_object* new_parent) {
    kofs_dirent* e = obj->dirent;
    KERN_ASSERT(e && e->parent);
    // A missing new parent, or one without a directory, means the root.
    kofs_dirent* to = (new_parent && new_parent->dirent) ? new_parent->dirent : &kofs_root;
    const void* ns = (kofs_ns_type(to) && obj->type && obj->type->ns) ? obj->type->ns(obj) : nullptr;
    return kofs_entry_move(e, to, ns, e->name);
}

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
void kofs_reset() {
    // Empties the root and makes id_take rebuild its number table, so that kofs_init can start
    // again.
    kofs_root.dir.children = KERN_RBTREE_ROOT;
    kofs_root.dir.subdirs = 0;
    kofs_root.refs = 1;
    ids_ready = false;
    kofs_devices_object = kofs_kernel_object = kofs_module_object = kofs_system_object = kofs_bus_object = nullptr;
    block_disk_files_forget();
    backing_devices_files_forget();
}
#endif
}  // namespace kern
