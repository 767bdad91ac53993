#pragma once
// Process accounting: every process that ends leaves one 64-byte record in the accounting file
// of its id namespace and of every ancestor namespace that has one. Writing pauses by itself
// when the file's volume runs short of space and resumes when space comes back.
//
// One state per id namespace, made on first use; `accounting_lock` guards every state and the
// list of the active ones. The lock is let go around the volume's statistics and around the last
// record written into a file being switched away from.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct open_file;
struct id_namespace;
struct mount_public;
struct superblock_record;
struct tunable_entry;

// The record as the accounting tools read it (version 3, little-endian).
struct accounting_record {
    u8 flags;
    u8 version;
    u16 terminal;
    u32 exit_code;
    u32 user_id;
    u32 group_id;
    u32 process_id;
    u32 parent_process_id;
    u32 start_time;
    u32 elapsed_float;
    u16 user_time;
    u16 system_time;
    u16 memory;
    u16 characters;
    u16 blocks;
    u16 minor_faults;
    u16 major_faults;
    u16 swaps;
    char command[16];
};
static_assert(sizeof(accounting_record) == 64);
static_assert(__builtin_offsetof(accounting_record, start_time) == 24);
static_assert(__builtin_offsetof(accounting_record, user_time) == 32);
static_assert(__builtin_offsetof(accounting_record, command) == 48);

constexpr u8 accounting_version = 3;
constexpr u8 accounting_flag_forked = 0x1;      // forked without exec
constexpr u8 accounting_flag_superuser = 0x2;   // used superuser privileges
constexpr u8 accounting_flag_core_dump = 0x8;
constexpr u8 accounting_flag_killed = 0x10;     // killed by a signal

// The per-process totals in the process signal record's `accounting` words.
enum accounting_total : int {
    accounting_total_flags,
    accounting_total_exit_code,
    accounting_total_memory,   // KB
    accounting_total_user_time,
    accounting_total_system_time,
    accounting_total_minor_faults,
    accounting_total_major_faults,
};

struct accounting_state {
    u32 active;
    u64 next_check;   // tick count of the next free-space check
    open_file* file;
    id_namespace* ns;
    list_node active_link;   // in accounting_active_list while a file is installed
};

struct accounting_params_record {
    s32 resume_percent;    // writing resumes with at least this much of the volume free
    s32 suspend_percent;   // and pauses with this much or less
    s32 check_seconds;     // between two looks at the free space
};
extern accounting_params_record accounting_params;
extern spinlock accounting_lock;
extern list_node accounting_active_list;

// The 13-bit mantissa, base-8 exponent form of the 16-bit fields, rounded on the last digit
// shifted out.
u16 accounting_compress(u32 value);
// The elapsed time as an IEEE single, truncated.
u32 accounting_float_encode(u64 value);
// What the free space asks for: -1 pause, 1 resume, 0 leave as it is.
int accounting_space_action(u64 total_blocks, u64 available_blocks, const accounting_params_record* params);

// Slot 51: a path switches accounting on into that file, null switches it off.
long accounting_syscall(const char* user_path);
// Every exiting thread adds its share to the process's totals.
void accounting_collect_exit(u32 exit_code, bool group_dead);
// Once per exiting process, with the totals complete.
void accounting_write_exit_record();
void accounting_close_for_mount(mount_public* mount);
void accounting_close_for_superblock(superblock_record* sb);
void accounting_close_for_namespace(id_namespace* ns);
// With accounting_lock held; may let it go and take it again.
void accounting_file_switch(accounting_state* state, open_file* file, id_namespace* ns);
bool accounting_free_space_check(accounting_state* state, open_file* file);
void accounting_record_write(accounting_state* state, id_namespace* ns, open_file* file);

// kernel/accounting: resume, suspend and check interval.
int accounting_params_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position);

}  // namespace kern
