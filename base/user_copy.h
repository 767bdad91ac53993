#pragma once
// Copies between kernel and user memory. Every user range is checked against the running
// thread's user_address_limit (the highest address accepted; all ones lifts the limit). In
// the image a fault on a user address does not crash: the faulting instruction's exception-
// table fix-up makes the routine report the bytes left or -14.
#include "base/types.h"

namespace kern {

// Whether [addr, addr + len) lies at or below the limit without wrapping; an empty range
// always passes (nothing is touched).
bool user_range_ok(uptr addr, u32 len, u32 limit);
bool user_range_ok(const volatile void* addr, u32 len);  // against the running thread's limit

// Return the bytes NOT copied (0 on success). copy_from_user_space zeroes the part of dst it
// could not fill, so a short copy never leaves stale kernel data behind.
u32 copy_to_user_space(void* user_dst, const void* src, u32 len);
u32 copy_from_user_space(void* dst, const void* user_src, u32 len);
u32 copy_to_user_space_nocheck(void* user_dst, const void* src, u32 len);
u32 copy_from_user_space_nocheck(void* dst, const void* user_src, u32 len);
// The same for a destination nobody reads soon (a whole page-cache frame being written): the
// stores pass the cache where the processor allows, and are complete when it returns. `next`
// source bytes after the copied ones, which the caller copies next and has checked, are asked
// into the cache.
u32 copy_from_user_space_streaming_nocheck(void* dst, const void* user_src, u32 len, u32 next);

// For contexts that may neither fault nor sleep (the counter NMI, interrupts): copies from the
// running task's user memory only what its page tables map present and user-readable, and stops
// short at the first page that is not, instead of taking the fault path. Bytes NOT copied.
u32 copy_from_user_space_nofault(void* dst, const void* user_src, u32 len);

// Copies a terminated string of at most max bytes including the terminator. Returns its
// length (dst terminated), -14 on a fault or a string that reaches past the limit, or -36
// when no terminator lies within max bytes (dst is then left terminated at max - 1 bytes
// when max > 0, so it is never read unbounded). max <= 0 gives -36.
long copy_string_from_user(char* dst, const char* user_src, long max);

// The length of a user string counting its terminator: 0 on a fault (or a string that reaches
// past the limit), max + 1 when no terminator lies within max bytes.
long user_string_length(const char* user_string, long max);

// Single values: 0, or -14 with *value set to 0.
int user_read_1(const void* user_addr, u8* value);
int user_read_2(const void* user_addr, u16* value);
int user_read_4(const void* user_addr, u32* value);
// 0 or -14.
int user_write_1(void* user_addr, u8 value);
int user_write_2(void* user_addr, u16 value);
int user_write_4(void* user_addr, u32 value);
int user_write_8(void* user_addr, u64 value);

// The raw layer under the checks: assembly with fix-ups in the image, plain memory accesses
// in the host build.
extern "C" {
// Bytes not copied.
u32 user_copy_raw(void* dst, const void* src, u32 len) __attribute__((regparm(3)));
// Bytes before the terminator (terminator copied); count when none within count; -14 on a fault.
long user_string_copy_raw(char* dst, const char* src, long count) __attribute__((regparm(3)));
int user_load_1_raw(const void* addr, u8* out) __attribute__((regparm(3)));
int user_load_2_raw(const void* addr, u16* out) __attribute__((regparm(3)));
int user_load_4_raw(const void* addr, u32* out) __attribute__((regparm(3)));
int user_store_1_raw(void* addr, u32 value) __attribute__((regparm(3)));
int user_store_2_raw(void* addr, u32 value) __attribute__((regparm(3)));
int user_store_4_raw(void* addr, u32 value) __attribute__((regparm(3)));
int user_store_8_raw(void* addr, u32 lo, u32 hi) __attribute__((regparm(3)));
}

}  // namespace kern
