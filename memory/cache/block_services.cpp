// Small services on the object allocator: resizing, duplicating and zero-freeing blocks, and
// copying user memory and strings into new blocks.
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/objects/slab.h"

namespace kern {

namespace {

// Length of a user string with its terminator: 0 on a fault, limit + 1 when none lies within
// limit bytes.
size_t user_string_length(const char* user, size_t limit) {
    for (size_t i = 0; i <= limit; i++) {
        u8 c;
        if (user_read_1(user + i, &c)) return 0;
        if (!c) return i + 1;
    }
    return limit + 1;
}

}  // namespace

void* memory_reallocate_keep(const void* block, size_t size, allocation_flags flags) {
    if (size == 0) return zero_size_marker;
    size_t have = allocation_usable_size(block);
    if (have >= size) return const_cast<void*>(block);
    void* moved = sized_alloc_with_caller(size, flags, __builtin_return_address(0));
    if (moved && uptr(block) > 16) memcpy(moved, block, have);
    return moved;
}

void* memory_reallocate(const void* block, size_t size, allocation_flags flags) {
    if (size == 0) {
        object_free(block);
        return zero_size_marker;
    }
    void* moved = memory_reallocate_keep(block, size, flags);
    if (moved && moved != block) object_free(block);
    return moved;
}

void object_free_zeroed(const void* block) {
    if (uptr(block) <= 16) return;
    memset(const_cast<void*>(block), 0, allocation_usable_size(block));
    object_free(block);
}

void* memory_duplicate(const void* source, size_t length, allocation_flags flags) {
    void* d = sized_alloc_with_caller(length, flags, __builtin_return_address(0));
    if (uptr(d) > 16) memcpy(d, source, length);
    return d;
}

char* string_duplicate(const char* s, allocation_flags flags) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    auto* d = static_cast<char*>(sized_alloc_with_caller(n, flags, __builtin_return_address(0)));
    if (d) memcpy(d, s, n);
    return d;
}

char* string_duplicate_bounded(const char* s, size_t limit, allocation_flags flags) {
    if (!s) return nullptr;
    size_t n = strnlen(s, limit);
    auto* d = static_cast<char*>(sized_alloc_with_caller(n + 1, flags, __builtin_return_address(0)));
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = 0;
    return d;
}

void* user_memory_duplicate(const void* user_source, size_t length) {
    void* d = sized_alloc_with_caller(length, alloc_kernel, __builtin_return_address(0));
    if (!d) return err_ptr(-enomem);
    if (copy_from_user_space(d, user_source, u32(length))) {
        object_free(d);
        return err_ptr(-efault);
    }
    return d;
}

char* user_string_duplicate(const char* user_string, size_t limit) {
    size_t n = user_string_length(user_string, limit);
    if (n == 0) return err_ptr<char>(-efault);
    if (n > limit) return err_ptr<char>(-einval);
    auto* d = static_cast<char*>(user_memory_duplicate(user_string, n));
    if (!is_err(d)) d[n - 1] = 0;
    return d;
}

}  // namespace kern
