// Path cookies: the cookie of a path is its directory entry's identity; the entry carries a
// flag while it has one, so it never gets two. Records live in a 512-bucket table created
// with the first user and dropped with the last.
#include "pseudofs/pathcookie.h"

#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/waits/mutex.h"
#include "vfs/names/path_render.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

class mutex_hold {
public:
    explicit mutex_hold(sleeping_mutex* m) : m_(m) { mutex_acquire(m_); }
    ~mutex_hold() { mutex_release(m_); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;
private:
    sleeping_mutex* m_;
};

struct pathcookie_record {
    path_pair path;
    list_node link;
};

sleeping_mutex pathcookie_mutex = SLEEPING_MUTEX_INIT(pathcookie_mutex);
list_node pathcookie_users = KERN_LIST_HEAD_INIT(pathcookie_users);
slab_cache_record* pathcookie_cache;
list_node* pathcookie_table;

u32 identity_of(const direntry* d) { return u32(uptr(d)); }
list_node* bucket_of(u32 value) { return &pathcookie_table[(value >> 6) & (pathcookie_table_size - 1)]; }

pathcookie_record* pathcookie_find(u32 value) {
    list_for_each_entry(r, bucket_of(value), pathcookie_record, link) {
        if (identity_of(r->path.entry) == value)
            return r;
    }
    return nullptr;
}

}  // namespace

pathcookie_user* pathcookie_user_register() {
    auto* user = static_cast<pathcookie_user*>(sized_alloc(sizeof(pathcookie_user), alloc_kernel));
    if (!user)
        return nullptr;
    mutex_hold g(&pathcookie_mutex);
    if (list_empty(&pathcookie_users)) {
        pathcookie_cache = slab_cache_create("path cookies", sizeof(pathcookie_record), 0, 0, nullptr);
        if (!pathcookie_cache) {
            object_free(user);
            return nullptr;
        }
        pathcookie_table = static_cast<list_node*>(sized_alloc(4096, alloc_kernel));
        if (!pathcookie_table) {
            slab_cache_destroy(pathcookie_cache);
            pathcookie_cache = nullptr;
            object_free(user);
            return nullptr;
        }
        for (u32 i = 0; i < pathcookie_table_size; i++)
            list_init(&pathcookie_table[i]);
    }
    list_add(&user->link, &pathcookie_users);
    return user;
}

void pathcookie_user_unregister(pathcookie_user* user) {
    mutex_hold g(&pathcookie_mutex);
    list_del(&user->link);
    object_free(user);
    if (!list_empty(&pathcookie_users))
        return;
    for (u32 i = 0; i < pathcookie_table_size; i++) {
        while (!list_empty(&pathcookie_table[i])) {
            auto* r = container_of(pathcookie_table[i].next, pathcookie_record, link);
            list_del(&r->link);
            {
                spinlock_guard eg(&r->path.entry->lock);
                r->path.entry->flags &= ~de_has_cookie;
            }
            path_drop(&r->path);
            cache_object_free(pathcookie_cache, r);
        }
    }
    object_free(pathcookie_table);
    pathcookie_table = nullptr;
    slab_cache_destroy(pathcookie_cache);
    pathcookie_cache = nullptr;
}

int pathcookie_get(const path_pair* path, u32* cookie) {
    mutex_hold g(&pathcookie_mutex);
    if (list_empty(&pathcookie_users))
        return -einval;
    direntry* d = path->entry;
    if (!(d->flags & de_has_cookie)) {
        auto* r = static_cast<pathcookie_record*>(slab_cache_alloc_plain(pathcookie_cache, alloc_kernel));
        if (!r)
            return -enomem;
        {
            spinlock_guard eg(&d->lock);
            d->flags |= de_has_cookie;
        }
        r->path = *path;
        path_hold(&r->path);
        list_add(&r->link, bucket_of(identity_of(d)));
    }
    *cookie = identity_of(d);
    return 0;
}

long pathcookie_lookup_syscall(u64 cookie, char* user_buffer, u32 length) {
    if (!capability_check(capability_sys_admin))
        return -eperm;
    mutex_acquire(&pathcookie_mutex);
    pathcookie_record* r = list_empty(&pathcookie_users) ? nullptr : pathcookie_find(u32(cookie));
    if (!r) {
        mutex_release(&pathcookie_mutex);
        return -einval;
    }
    char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!page) {
        mutex_release(&pathcookie_mutex);
        return -enomem;
    }
    char* name = path_render(&r->path, page, 4096);
    mutex_release(&pathcookie_mutex);
    long result;
    if (is_err(name)) {
        result = ptr_err(name);
    } else {
        u32 len = u32(page + 4096 - name);
        if (length < len)
            result = -erange;
        else
            result = copy_to_user_space(user_buffer, name, len) ? -efault : long(len);
    }
    object_free(page);
    return result;
}

long pathcookie_lookup_call(u32 cookie_low, u32 cookie_high, char* user_buffer, u32 length) {
    return pathcookie_lookup_syscall(u64(cookie_low) | (u64(cookie_high) << 32), user_buffer, length);
}

}  // namespace kern
