#pragma once
// Descriptor tables: each process (or group of threads sharing one) maps small integers to
// open files. The table starts with an embedded array of 32 slots and grows in powers of two
// times 256; a replaced array is freed only after a grace period, so lookups need no lock.
//
//   table --current--> array {size, files[], open bits, close-on-exec bits}
//                          ^ the embedded one at first, a separate one after growth
//
// A descriptor number goes free -> reserved (open bit set, slot empty: fd_alloc) ->
// installed (fd_slot_install) -> free (close). A number whose open fails goes back with
// fd_number_release; every other user treats a reserved number as an open in progress.
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct task_record;
struct open_file;
struct work_item;

constexpr u32 fd_embedded_count = 32;
constexpr u32 open_flag_close_on_exec = 0x80000;

struct descriptor_array {
    u32 size;
    open_file** files;
    u32* close_on_exec;
    u32* open_bits;
    rcu_callback_head rcu;
    descriptor_array* next;  // in the per-CPU list of arrays freed from process context
};

struct descriptor_table {
    s32 count;                   // atomic: tasks sharing the table
    descriptor_array* current;   // read under read-copy-update; replaced under the lock
    descriptor_array embedded;
    spinlock lock;
    u32 next_free;               // no descriptor below it is free
    u32 embedded_close_on_exec;
    u32 embedded_open_bits;
    open_file* embedded_files[fd_embedded_count];
};

extern descriptor_table initial_descriptor_table;
// The most descriptors a table may hold (a tunable); also the ceiling of the open-files limit.
extern u32 open_files_max;

// Makes an empty table with count 1 whose current array is the embedded one.
void fd_table_init(descriptor_table* table);

// The lowest free descriptor at or above start in the running task's table, reserved, with
// its close-on-exec bit from open flag 0x80000; -24 (or -12) when none can be had.
int fd_alloc(u32 start, u32 flags);
inline int fd_alloc_lowest() { return fd_alloc(0, 0); }
// Stores a file in a reserved slot (the caller's reference moves into the table).
void fd_slot_install(u32 fd, open_file* file);
// Gives back a reserved number whose open failed.
void fd_number_release(u32 fd);
// Sets (1) or clears (0) the close-on-exec bit of a descriptor.
void fd_cloexec_set(u32 fd, int flag);
// Whether the descriptor's close-on-exec bit is set (read-side section only).
bool fd_cloexec_get(u32 fd);

// With the table lock held: 0 when nr already fits, 1 when the array was grown (the lock was
// dropped and retaken), or -24 / -12.
int fd_table_expand(descriptor_table* table, u32 nr);

// A copy at fork, or null with the error in *error.
descriptor_table* fd_table_dup(descriptor_table* old, int* error);

descriptor_array* fd_array_alloc(u32 nr);
void fd_array_free(descriptor_array* array);
void fd_table_free_deferred(rcu_callback_head* head);
// Frees the arrays deferred to this work item's per-CPU list (kernel virtual memory).
void fd_array_free_work(work_item* work);
void* fd_mem_alloc(u32 size);
void fd_mem_free(void* memory);

// Drops a use; the last one closes every descriptor and frees the table (never the
// initial one).
void files_table_put(descriptor_table* table);
// The task's table with a use taken, or null.
descriptor_table* task_files_get(task_record* task);
// Installs a new table in the running task and drops the old one.
void files_table_replace(descriptor_table* table);
// Detaches the task's table and drops it.
void task_files_exit(task_record* task);

// The close of one file through a table: flush, then drop the reference. Built with the open
// calls.
int file_close(open_file* file, descriptor_table* table);

// Descriptor lookups, lock-free: a file with a reference, or null for a free or reserved
// descriptor (and, unless raw, a path-only one).
open_file* file_from_descriptor(u32 fd);
open_file* file_from_descriptor_raw(u32 fd);
// The light forms take no reference while the table is not shared; *needs_put tells the
// caller whether to file_put afterwards (fd_put_light does it).
open_file* file_from_descriptor_light(u32 fd, int* needs_put);
open_file* file_from_descriptor_light_raw(u32 fd, int* needs_put);
void fd_put_light(open_file* file, int needs_put);

// The file in a descriptor's slot of the running task's table, read inside a read-side
// section the caller holds; null when free or out of range.
open_file* fd_slot_lookup_rcu(u32 fd);

}  // namespace kern
