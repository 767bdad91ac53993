#pragma once
// User-visible values the programs need: error numbers, auxiliary-vector types, mapping flags.
// Freestanding: no header of the build machine's C library.

namespace user {

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using s16 = short;
using s32 = int;
using s64 = long long;

// The file-system type the kernel-object tree mounts under (the registered name user space
// mounts it by).
inline constexpr char kofs_type_name[] = "sysfs";
using u64 = unsigned long long;
using uptr = unsigned long;
using size_t = decltype(sizeof(0));

enum error_number : long {
    err_perm = 1,
    err_noent = 2,
    err_srch = 3,
    err_intr = 4,
    err_noexec = 8,
    err_child = 10,
    err_nomem = 12,
    err_acces = 13,
    err_fault = 14,
    err_nodev = 19,
    err_inval = 22,
    err_nosys = 38,
    err_opnotsupp = 95,
};

// Auxiliary-vector entry types.
constexpr u32 at_null = 0;
constexpr u32 at_pagesz = 6;
constexpr u32 at_entry = 9;
constexpr u32 at_sysinfo = 32;       // the shared object's system-call entry
constexpr u32 at_sysinfo_ehdr = 33;  // the shared object's base

// Mapping requests.
constexpr u32 prot_read = 0x1, prot_write = 0x2, prot_exec = 0x4;
constexpr u32 map_private = 0x2, map_fixed = 0x10, map_anonymous = 0x20;

// Clone requests: what the new task shares, and a thread of the caller's process.
constexpr u32 clone_vm = 0x100, clone_fs = 0x200, clone_files = 0x400, clone_sighand = 0x800;
constexpr u32 clone_thread = 0x10000;
constexpr u32 clone_thread_flags = clone_vm | clone_fs | clone_files | clone_sighand | clone_thread;
constexpr u32 clone_child_clear_tid = 0x00200000, clone_child_set_tid = 0x01000000;

// User locks: commands and flags, the lock word's bits.
constexpr long lock_wait = 0, lock_wake = 1, lock_requeue = 3, lock_cmp_requeue = 4, lock_wake_op = 5;
constexpr long lock_lock_pi = 6, lock_unlock_pi = 7, lock_trylock_pi = 8, lock_wait_bitset = 9;
constexpr long lock_wake_bitset = 10, lock_wait_requeue_pi = 11, lock_cmp_requeue_pi = 12;
constexpr long lock_private = 128, lock_realtime = 256;
constexpr u32 lock_waiters = 0x80000000u, lock_owner_died = 0x40000000u;
constexpr long err_again = 11, err_deadlk = 35, err_timedout = 110;

// Process times record (times call), in clock ticks.
struct process_times {
    long user, system, children_user, children_system;
};

// One segment of a cross-process copy.
struct io_vector {
    void* base;
    size_t length;
};

}  // namespace user
