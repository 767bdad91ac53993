#pragma once
// Fixed-width types, error-pointer helpers and the handful of macros every kernel file uses.
#include <cstddef>
#include <cstdint>

namespace kern {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;
using uptr = uintptr_t;

// A routine returning a pointer returns an error as a value from -4095 to -1.
constexpr long max_errno = 4095;

template <typename T = void>
inline T* err_ptr(long err) { return reinterpret_cast<T*>(err); }
inline bool is_err(const void* p) { return reinterpret_cast<uptr>(p) >= static_cast<uptr>(-max_errno); }
inline bool is_err_or_null(const void* p) { return !p || is_err(p); }
inline long ptr_err(const void* p) { return static_cast<long>(reinterpret_cast<uptr>(p)); }

// The error numbers used across the kernel, negated where they are returned.
enum : int {
    eperm = 1, enoent = 2, esrch = 3, eintr = 4, eio = 5, enxio = 6, e2big = 7, enoexec = 8,
    ebadf = 9, echild = 10, eagain = 11, enomem = 12, eacces = 13, efault = 14, ebusy = 16,
    eexist = 17, exdev = 18, enodev = 19, enotdir = 20, eisdir = 21, einval = 22, enfile = 23,
    emfile = 24, enotty = 25, etxtbsy = 26, efbig = 27, enospc = 28, espipe = 29, erofs = 30, emlink = 31,
    epipe = 32, edom = 33, erange = 34, edeadlk = 35, enametoolong = 36, enosys = 38,
    enotempty = 39, eloop = 40, enodata = 61, etime = 62, eoverflow = 75, eopnotsupp = 95, etimedout = 110, estale = 116,
};

}  // namespace kern

#define KERN_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define kern_likely(x) __builtin_expect(!!(x), 1)
#define kern_unlikely(x) __builtin_expect(!!(x), 0)
// Entered from assembly: the image passes arguments in registers (-mregparm=3), the host
// build does not; an explicit attribute makes both builds agree on stack arguments.
#define KERN_ASMLINKAGE __attribute__((regparm(0)))
// The scheduler's sleeping paths: a sleeper's wait channel is the first caller outside them.
#define KERN_SCHED_TEXT __attribute__((section(".text.sched"), noinline))
