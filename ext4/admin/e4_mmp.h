#pragma once
// Multi-mount protection: a volume shared between machines names one block that the node
// holding it writable rewrites with a fresh sequence every few seconds. A mounting node
// watches the block for longer than the holder's interval, claims it with a random sequence,
// watches again, then keeps a writer thread going until unmount.
//
//   block: magic | sequence | time 64 | node name 64 | device name 32 | check interval 16
//   sequence: clean 0xFF4D4D50, checker running 0xE24D4D50, live 1..0xE24D4D4F
#include "base/types.h"

namespace kern {

struct superblock_record;
struct block_buffer;
struct task_record;

constexpr u32 e4_mmp_magic = 0x004D4D50;
constexpr u32 e4_mmp_seq_clean = 0xFF4D4D50;
constexpr u32 e4_mmp_seq_fsck = 0xE24D4D50;
constexpr u32 e4_mmp_seq_max = 0xE24D4D4F;
constexpr u32 e4_mmp_min_interval = 5;      // seconds
constexpr u32 e4_mmp_max_interval = 300;    // seconds, the longest interval the writer records
constexpr u32 e4_mmp_write_mode = 0x211;    // write, flush and forced unit access

struct e4_mmp_block {
    u32 magic;               // 0x00
    u32 sequence;            // 0x04
    u64 time;                // 0x08: wall seconds of the last update
    char node_name[64];      // 0x10
    char device_name[32];    // 0x50
    u16 check_interval;      // 0x70: seconds
};
static_assert(__builtin_offsetof(e4_mmp_block, node_name) == 0x10);
static_assert(__builtin_offsetof(e4_mmp_block, device_name) == 0x50);
static_assert(__builtin_offsetof(e4_mmp_block, check_interval) == 0x70);

// What the protection reads time from, sleeps with and starts its thread by. The kernel's
// are the default; tests put a fake clock here.
struct e4_mmp_env {
    u64 (*ticks)();
    u32 (*wall_seconds)();
    u32 (*random)();
    long (*sleep)(long ticks);  // interruptible: the ticks left when woken early
    task_record* (*spawn)(int (*fn)(void*), void* data, const char* name);
    int (*halt)(task_record* t);
    bool (*stop_requested)();
};
extern e4_mmp_env e4_mmp_kernel_env;
extern e4_mmp_env* e4_mmp_current_env;

// 0 mounted safely, 1 refused (the mount fails).
int e4_mmp_protect(superblock_record* sb, u64 block);
// Stops the writer thread (it writes the clean sequence); nothing without one.
void e4_mmp_stop(superblock_record* sb);
int e4_mmp_thread(void* data);
// The writer's next sequence: up to the largest live value, then 1 again.
constexpr u32 e4_mmp_seq_next(u32 seq) { return seq >= e4_mmp_seq_max ? 1 : seq + 1; }
static_assert(e4_mmp_seq_next(e4_mmp_seq_max) == 1 && e4_mmp_seq_next(0) == 1 && e4_mmp_seq_next(7) == 8);
// How long a mounting node watches a live block: min(2 x interval + 1, interval + 60) seconds.
constexpr u32 e4_mmp_wait_seconds(u32 interval) {
    return 2 * interval + 1 < interval + 60 ? 2 * interval + 1 : interval + 60;
}
static_assert(e4_mmp_wait_seconds(5) == 11 && e4_mmp_wait_seconds(100) == 160);

// 0, -22 (bad magic: the buffer stays held) or -5 (*buffer null).
int e4_mmp_block_read(superblock_record* sb, block_buffer** buffer, u64 block);
// 0 written, 1 failed.
int e4_mmp_block_write(block_buffer* b);

}  // namespace kern
