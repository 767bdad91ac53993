#pragma once
// Per-CPU lock groups: one small ticket lock per CPU. A reader (or a writer of its own CPU's
// part) takes its CPU's lock only; a writer of the whole structure takes every CPU's lock, in
// CPU order. Holders never sleep: preemption stays off while any lock of a group is held.
//
//   lock word (16 bits):  | next ticket (high byte) | ticket served (low byte) |   0 = free
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct lock_group {
    u16* percpu_word;  // a per-CPU variable: each CPU's copy is its ticket lock
    u32 cpu_mask;      // CPUs whose locks the online form takes
    spinlock mask_lock;
};

void lock_group_ticket_lock(u16* word);
void lock_group_ticket_unlock(u16* word);
void lock_group_local_lock(lock_group* g);
void lock_group_local_unlock(lock_group* g);
void lock_group_cpu_lock(lock_group* g, int cpu);
void lock_group_cpu_unlock(lock_group* g, int cpu);
void lock_group_global_online_lock(lock_group* g);
void lock_group_global_online_unlock(lock_group* g);
void lock_group_global_all_lock(lock_group* g);
void lock_group_global_all_unlock(lock_group* g);
// Hot-plug events: 3 a CPU comes up, 4 its coming up was cancelled, 7 it is dead (and the
// frozen variants, event + 0x10). Returns 1.
int lock_group_cpu_notify(lock_group* g, unsigned long event, int cpu);
void lock_group_init(lock_group* g);
// Tests: the word of a CPU.
u16 lock_group_word(lock_group* g, int cpu);

extern lock_group mount_lock_group;
extern lock_group open_file_list_lock;
extern lock_group inode_list_lock;

inline void mount_lock_local() { lock_group_local_lock(&mount_lock_group); }
inline void mount_unlock_local() { lock_group_local_unlock(&mount_lock_group); }
inline void mount_lock_cpu(int cpu) { lock_group_cpu_lock(&mount_lock_group, cpu); }
inline void mount_unlock_cpu(int cpu) { lock_group_cpu_unlock(&mount_lock_group, cpu); }
inline void mount_lock_global_online() { lock_group_global_online_lock(&mount_lock_group); }
inline void mount_unlock_global_online() { lock_group_global_online_unlock(&mount_lock_group); }
inline void mount_lock_global_all() { lock_group_global_all_lock(&mount_lock_group); }
inline void mount_unlock_global_all() { lock_group_global_all_unlock(&mount_lock_group); }
inline int mount_lock_cpu_notify(unsigned long event, int cpu) { return lock_group_cpu_notify(&mount_lock_group, event, cpu); }
inline void mount_lock_group_init() { lock_group_init(&mount_lock_group); }

inline void file_list_lock_local() { lock_group_local_lock(&open_file_list_lock); }
inline void file_list_unlock_local() { lock_group_local_unlock(&open_file_list_lock); }
inline void file_list_lock_cpu(int cpu) { lock_group_cpu_lock(&open_file_list_lock, cpu); }
inline void file_list_unlock_cpu(int cpu) { lock_group_cpu_unlock(&open_file_list_lock, cpu); }
inline void file_list_lock_global_online() { lock_group_global_online_lock(&open_file_list_lock); }
inline void file_list_unlock_global_online() { lock_group_global_online_unlock(&open_file_list_lock); }
inline void file_list_lock_global_all() { lock_group_global_all_lock(&open_file_list_lock); }
inline void file_list_unlock_global_all() { lock_group_global_all_unlock(&open_file_list_lock); }
inline int file_list_lock_cpu_notify(unsigned long event, int cpu) { return lock_group_cpu_notify(&open_file_list_lock, event, cpu); }
inline void file_list_lock_group_init() { lock_group_init(&open_file_list_lock); }

// Each superblock keeps its inodes on one list a CPU (the CPU that made the inode): an inode is
// added under its CPU's lock alone, and a walk of every inode takes each CPU's lock in turn.
inline void inode_list_lock_local() { lock_group_local_lock(&inode_list_lock); }
inline void inode_list_unlock_local() { lock_group_local_unlock(&inode_list_lock); }
inline void inode_list_lock_cpu(int cpu) { lock_group_cpu_lock(&inode_list_lock, cpu); }
inline void inode_list_unlock_cpu(int cpu) { lock_group_cpu_unlock(&inode_list_lock, cpu); }
inline void inode_list_lock_group_init() { lock_group_init(&inode_list_lock); }

// The mount group's writer side as the mount code uses it.
inline void mount_write_lock() { mount_lock_global_all(); }
inline void mount_write_unlock() { mount_unlock_global_all(); }

}  // namespace kern
