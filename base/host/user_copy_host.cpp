// The host build's raw user accesses: test "user memory" is ordinary memory of the test
// process, so the accesses are plain copies (the range checks above them are the same code
// as in the image). The plain library copies with the image's sequence (base/user_copy.cpp).
#include "base/host/user_fault.h"
#include "base/lib/string.h"
#include "base/user_copy.h"

namespace kern {

namespace {
constexpr uptr frame_bytes = 4096;  // the unit the image's mappings come and go in

u32 fault_clip(uptr a, u32 len) {
    if (!len || host_user_fault(reinterpret_cast<const void*>(a))) return 0;
    for (uptr p = (a | (frame_bytes - 1)) + 1; p - a < len; p += frame_bytes)
        if (host_user_fault(reinterpret_cast<const void*>(p))) return u32(p - a);
    return len;
}
}  // namespace

u32 host_user_copy_clip(void* dst, const void* src, u32 len) {
    if (!host_user_fault) return len;
    len = fault_clip(uptr(src), len);
    return fault_clip(uptr(dst), len);
}

extern "C" {

#if KERN_SANITIZED
u32 user_copy_raw(void* dst, const void* src, u32 len) {
    u32 n = host_user_copy_clip(dst, src, len);
    memcpy(dst, src, n);
    return len - n;
}
#endif

long user_string_copy_raw(char* dst, const char* src, long count) {
    for (long i = 0; i < count; i++) {
        dst[i] = src[i];
        if (!src[i]) return i;
    }
    return count;
}

int user_load_1_raw(const void* addr, u8* out) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    memcpy(out, addr, 1);
    return 0;
}
int user_load_2_raw(const void* addr, u16* out) { memcpy(out, addr, 2); return 0; }
int user_load_4_raw(const void* addr, u32* out) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    memcpy(out, addr, 4);
    return 0;
}
int user_store_1_raw(void* addr, u32 value) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    u8 v = u8(value);
    memcpy(addr, &v, 1);
    return 0;
}
int user_store_2_raw(void* addr, u32 value) { u16 v = u16(value); memcpy(addr, &v, 2); return 0; }
int user_store_4_raw(void* addr, u32 value) {
    if (host_user_fault && host_user_fault(addr)) return -efault;
    memcpy(addr, &value, 4);
    return 0;
}
int user_store_8_raw(void* addr, u32 lo, u32 hi) {
    u64 v = (u64(hi) << 32) | lo;
    memcpy(addr, &v, 8);
    return 0;
}

}  // extern "C"

}  // namespace kern
