// The file-system type registry: a singly linked list in registration order under a
// reader/writer spin lock; lookups by name load the type's module on demand.
#include "vfs/objects/fs_type.h"

#include "base/assertion.h"
#include "base//lib/string.h"
#include "sched/rcu/rcu.h"
#include "services/module.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

fs_type_record* fstype_list = nullptr;
rwlock fstype_lock = RWLOCK_INIT("fstype_lock");

namespace {

// The link that holds the type of that name, or the final null link.
fs_type_record** find_slot(const char* name, size_t length) {
    fs_type_record** p = &fstype_list;
    for (; *p; p = &(*p)->next)
        if (strlen((*p)->name) == length && memcmp((*p)->name, name, length) == 0)
            break;
    return p;
}

fs_type_record* find_held(const char* name, size_t length) {
    rwlock_read_acquire(&fstype_lock);
    fs_type_record* t = *find_slot(name, length);
    if (t && !fstype_module_get(t))
        t = nullptr;
    rwlock_read_release(&fstype_lock);
    return t;
}

}  // namespace

bool fstype_module_get(fs_type_record* type) { return module_ref_try_get(type->owner); }
void fstype_module_put(fs_type_record* type) { module_ref_put(type->owner); }

int fstype_register(fs_type_record* type) {
    KERN_ASSERT(!strchr(type->name, '.'));
    if (type->next)
        return -ebusy;
    rwlock_write_acquire(&fstype_lock);
    fs_type_record** slot = find_slot(type->name, strlen(type->name));
    int err = 0;
    if (*slot)
        err = -ebusy;
    else
        *slot = type;
    rwlock_write_release(&fstype_lock);
    return err;
}

int fstype_unregister(fs_type_record* type) {
    rwlock_write_acquire(&fstype_lock);
    fs_type_record** p = &fstype_list;
    while (*p && *p != type)
        p = &(*p)->next;
    if (!*p) {
        rwlock_write_release(&fstype_lock);
        return -einval;
    }
    *p = type->next;
    type->next = nullptr;
    rwlock_write_release(&fstype_lock);
    rcu_wait_grace_period();
    return 0;
}

fs_type_record* fstype_find(const char* name) {
    const char* dot = strchr(name, '.');
    size_t length = dot ? size_t(dot - name) : strlen(name);
    fs_type_record* t = find_held(name, length);
    if (!t) {
        // The request names only a file-system module: the prefix keeps a name that came from
        // user space from loading anything else.
        char module[64];
        size_t p = sizeof(fstype_module_prefix) - 1;
        if (length > 0 && p + length < sizeof(module)) {
            memcpy(module, fstype_module_prefix, p);
            memcpy(module + p, name, length);
            module[p + length] = 0;
            if (module_load_request(module) == 0)
                t = find_held(name, length);
        }
    }
    if (t && dot && !(t->flags & fstype_has_subtype)) {
        fstype_module_put(t);
        return nullptr;
    }
    return t;
}

int fstype_list_show(text_iterator* it, void*) {
    rwlock_read_acquire(&fstype_lock);
    int err = 0;
    for (fs_type_record* t = fstype_list; t && !err; t = t->next)
        err = text_printf(it, "%s\t%s\n", (t->flags & fstype_needs_device) ? "" : "nodev", t->name);
    rwlock_read_release(&fstype_lock);
    return err;
}

int fstype_index_of(const char* name) {
    rwlock_read_acquire(&fstype_lock);
    int index = 0, found = -einval;
    for (fs_type_record* t = fstype_list; t; t = t->next, ++index)
        if (strcmp(t->name, name) == 0) {
            found = index;
            break;
        }
    rwlock_read_release(&fstype_lock);
    return found;
}

int fstype_name_at(u32 index, char* buffer, u32 size) {
    rwlock_read_acquire(&fstype_lock);
    fs_type_record* t = fstype_list;
    for (;; t = t->next) {
        if (!t)
            break;
        // A type whose module is going away shifts the count, so no later type matches.
        if (index == 0 && fstype_module_get(t))
            break;
        if (index == 0) {
            t = nullptr;
            break;
        }
        --index;
    }
    rwlock_read_release(&fstype_lock);
    if (!t)
        return -einval;
    int err = strlcpy(buffer, t->name, size) >= size ? -efault : 0;
    fstype_module_put(t);
    return err;
}

int fstype_count() {
    rwlock_read_acquire(&fstype_lock);
    int n = 0;
    for (fs_type_record* t = fstype_list; t; t = t->next)
        ++n;
    rwlock_read_release(&fstype_lock);
    return n;
}

}  // namespace kern
