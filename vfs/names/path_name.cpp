// Name buffers and the copy of a path name from user space into one.
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/objects/slab.h"
#include "vfs/names/path_walk.h"
#include "x86/task/thread.h"

namespace kern {

slab_cache_record* path_name_buffer_cache;

// Before the cache exists (start-up, host tests) the sized caches serve the same size.
char* path_name_alloc() {
    if (path_name_buffer_cache)
        return static_cast<char*>(slab_cache_alloc_plain(path_name_buffer_cache, alloc_kernel));
    return static_cast<char*>(sized_alloc(path_name_max, alloc_kernel));
}

void path_name_free(char* buffer) {
    if (!buffer || is_err(buffer))
        return;
    if (path_name_buffer_cache)
        cache_object_free(path_name_buffer_cache, buffer);
    else
        object_free(buffer);
}

char* user_name_copy(const char* user_name, u32 flags, int* empty_out) {
    char* buffer = path_name_alloc();
    if (!buffer)
        return err_ptr<char>(-enomem);
    u32 user_limit = current_thread()->user_address_limit;
    long limit = path_name_max;
    uptr at = uptr(user_name);
    if (user_limit != ~0u) {
        // The copy never reads past the end of user space: a name there ends before it.
        if (at > user_limit) {
            path_name_free(buffer);
            return err_ptr<char>(-efault);
        }
        u32 room = user_limit - at + 1;
        if (room && room < u32(limit))
            limit = long(room);
    }
    long n = copy_string_from_user(buffer, user_name, limit);
    int err = 0;
    if (n == -enametoolong || n >= limit)
        err = -enametoolong;
    else if (n < 0)
        err = int(n);
    else if (n == 0) {
        if (empty_out)
            *empty_out = 1;
        if (!(flags & lookup_empty))
            err = -enoent;
    }
    if (err) {
        path_name_free(buffer);
        return err_ptr<char>(err);
    }
    return buffer;
}

char* user_name_fetch(const char* user_name) { return user_name_copy(user_name, 0, nullptr); }

int path_name_cache_init() {
    path_name_buffer_cache = slab_cache_create("path_name_buffer_cache", path_name_max, 0, 0, nullptr);
    return path_name_buffer_cache ? 0 : -enomem;
}
KERN_INIT_CALL(path_name_cache_init);

}  // namespace kern
