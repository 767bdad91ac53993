#include "base/user_copy.h"

#include "base/lib/byte_moves.h"
#include "base/lib/string.h"
#include "x86/task/thread.h"

#if KERN_HOST
#include "base/host/user_fault.h"
#endif

namespace kern {

#if !KERN_SANITIZED
// The image's copy with its fix-ups; the plain host library runs the same sequence (the
// sanitized one has a plain copy in base/host, which the sanitizers can see).
extern "C" u32 user_copy_raw(void* dst, const void* src, u32 len) {
#if KERN_HOST
    u32 n = host_user_copy_clip(dst, src, len);
    return user_move(dst, src, n, byte_move_form) + (len - n);
#else
    return user_move(dst, src, len, byte_move_form);
#endif
}
#endif

bool user_range_ok(uptr addr, u32 len, u32 limit) {
    if (len == 0) return true;
    uptr last = addr + (len - 1);
    return last >= addr && last <= limit;  // last < addr: the range wrapped past 4 GB
}

bool user_range_ok(const volatile void* addr, u32 len) {
    return user_range_ok(reinterpret_cast<uptr>(addr), len, current_thread()->user_address_limit);
}

u32 copy_to_user_space_nocheck(void* user_dst, const void* src, u32 len) {
    return len ? user_copy_raw(user_dst, src, len) : 0;
}

u32 copy_from_user_space_nocheck(void* dst, const void* user_src, u32 len) {
    return len ? user_copy_raw(dst, user_src, len) : 0;
}

u32 copy_from_user_space_streaming_nocheck(void* dst, const void* user_src, u32 len, u32 next) {
#if !KERN_SANITIZED
#if KERN_HOST
    if (host_user_fault)
        return copy_from_user_space_nocheck(dst, user_src, len);  // the copy that honours it
#endif
    if (byte_move_streaming && !(uptr(dst) & 3)) {
        u32 left = user_move_streaming(dst, user_src, len);
        // The next source lines are asked for before the fence waits for the stores: they
        // arrive while the stores drain rather than after.
        if (!left) fetch_lines(static_cast<const char*>(user_src) + len, next);
        stream_fence();
        return left;
    }
#else
    (void)next;
#endif
    return copy_from_user_space_nocheck(dst, user_src, len);
}

u32 copy_to_user_space(void* user_dst, const void* src, u32 len) {
    if (!user_range_ok(user_dst, len)) return len;
    return copy_to_user_space_nocheck(user_dst, src, len);
}

u32 copy_from_user_space(void* dst, const void* user_src, u32 len) {
    u32 left = user_range_ok(user_src, len) ? copy_from_user_space_nocheck(dst, user_src, len) : len;
    if (left) memset(static_cast<char*>(dst) + (len - left), 0, left);
    return left;
}

long copy_string_from_user(char* dst, const char* user_src, long max) {
    if (max <= 0) return -enametoolong;
    uptr addr = reinterpret_cast<uptr>(user_src);
    u32 limit = current_thread()->user_address_limit;
    if (addr > limit) return -efault;
    // Read no further than the limit: the string may end before it.
    u32 room = limit - addr;  // bytes past the first that may be read
    long count = (u32(max) - 1 <= room) ? max : long(room) + 1;
    long n = user_string_copy_raw(dst, user_src, count);
    if (n < 0) {
        dst[0] = '\0';
        return -efault;
    }
    if (n < count) return n;
    if (count < max) {
        // Stopped at the limit without a terminator.
        dst[count - 1] = '\0';
        return -efault;
    }
    dst[max - 1] = '\0';
    return -enametoolong;
}

long user_string_length(const char* user_string, long max) {
    uptr addr = reinterpret_cast<uptr>(user_string);
    u32 limit = current_thread()->user_address_limit;
    for (long i = 0; i <= max; ++i) {
        if (addr + u32(i) < addr || addr + u32(i) > limit) return 0;
        u8 c;
        if (user_load_1_raw(user_string + i, &c)) return 0;
        if (!c) return i + 1;
    }
    return max + 1;
}

int user_read_1(const void* user_addr, u8* value) {
    if (user_range_ok(user_addr, 1) && user_load_1_raw(user_addr, value) == 0) return 0;
    *value = 0;
    return -efault;
}
int user_read_2(const void* user_addr, u16* value) {
    if (user_range_ok(user_addr, 2) && user_load_2_raw(user_addr, value) == 0) return 0;
    *value = 0;
    return -efault;
}
int user_read_4(const void* user_addr, u32* value) {
    if (user_range_ok(user_addr, 4) && user_load_4_raw(user_addr, value) == 0) return 0;
    *value = 0;
    return -efault;
}

int user_write_1(void* user_addr, u8 value) {
    if (!user_range_ok(user_addr, 1)) return -efault;
    return user_store_1_raw(user_addr, value) ? -efault : 0;
}
int user_write_2(void* user_addr, u16 value) {
    if (!user_range_ok(user_addr, 2)) return -efault;
    return user_store_2_raw(user_addr, value) ? -efault : 0;
}
int user_write_4(void* user_addr, u32 value) {
    if (!user_range_ok(user_addr, 4)) return -efault;
    return user_store_4_raw(user_addr, value) ? -efault : 0;
}
int user_write_8(void* user_addr, u64 value) {
    if (!user_range_ok(user_addr, 8)) return -efault;
    return user_store_8_raw(user_addr, u32(value), u32(value >> 32)) ? -efault : 0;
}

}  // namespace kern
