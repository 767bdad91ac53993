#pragma once
// Per-task files of the process-information file system: the tables that fill process and
// thread directories, and the callbacks their entries carry.
#include "pseudofs/pifs.h"

namespace kern {

struct path_pair;
struct address_space_record;

// Single-record texts: (text, namespace, id record, task).
using pifs_show_fn = int (*)(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
// Links: the path the link names, with references taken; 0 or a negative error.
using pifs_resolve_fn = int (*)(inode_record* inode, path_pair* path);

struct pifs_task_entry {
    const char* name;
    u32 length;
    u16 mode;
    const inode_ops* iops;
    const file_ops* fops;
    const void* op;
};

extern const file_ops pifs_single_text_ops;
extern const inode_ops pifs_task_link_inode_ops;

// The texts (their own files).
int pifs_task_status(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_tid_stat(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_process_stat(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_memory_counts_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_arguments_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_text_a(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
long pifs_task_name_set(open_file* file, const char* user_buffer, u32 count, s64* position);
extern const file_ops pifs_comm_file_ops;
extern const file_ops pifs_maps_pid_file_ops;
extern const file_ops pifs_maps_tid_file_ops;
extern const file_ops pifs_mounts_file_ops;
extern const file_ops pifs_mountinfo_file_ops;
extern const inode_ops pifs_fd_dir_inode_ops;
extern const file_ops pifs_fd_dir_file_ops;
extern const file_ops pifs_mountstats_file_ops;
extern const inode_ops pifs_ns_dir_inode_ops;
extern const file_ops pifs_task_memory_file_ops;
extern const file_ops pifs_frame_map_file_ops;
extern const file_ops pifs_page_counts_file_ops;
extern const file_ops pifs_page_flags_file_ops;
long pifs_page_counts_read(open_file* file, char* user_buffer, u32 count, s64* position);
long pifs_page_flags_read(open_file* file, char* user_buffer, u32 count, s64* position);
extern const file_ops pifs_ns_dir_file_ops;
extern const file_ops pifs_smaps_pid_file_ops;
extern const file_ops pifs_smaps_tid_file_ops;
extern const inode_ops pifs_fd_info_dir_inode_ops;
extern const file_ops pifs_fd_info_dir_file_ops;
extern const file_ops pifs_oom_old_file_ops;
extern const file_ops pifs_oom_score_adj_file_ops;
extern const file_ops pifs_dump_filter_file_ops;
extern const file_ops pifs_sched_file_ops;
extern const file_ops pifs_auto_group_file_ops;
extern const file_ops pifs_clear_refs_file_ops;
extern const file_ops pifs_env_file_ops;
extern const file_ops pifs_attr_file_ops;

// The single-record text open of per-task files: the show is the inode's `op`.
int pifs_task_text_open(inode_record* inode, open_file* file);

// More texts of the task directories.
int pifs_limits_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_oom_rating_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_wait_point_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_stack_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_exec_domain_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_syscall_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_number_text(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_show_e(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_show_d(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_children_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
// The path of the task's placement group.
int pifs_placement_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_timer_slack_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_io_process_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_io_thread_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);
int pifs_task_aux_vector_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* task);

// Guarded files: the task's credential-change mutex (killable) and the attach-level trace
// test (else -1); leave releases the mutex.
int pifs_guard_enter(task_record* task);
void pifs_guard_leave(task_record* task);

// The out-of-memory adjustment on its two scales, each written value stored on both.
s32 pifs_oom_old_from_score(s32 score);
s32 pifs_oom_score_from_old(s32 old);
// A short integer write (at most 12 bytes, white space stripped): 0, -14 or the parse error.
int pifs_small_int_parse(const char* user_buffer, u32 count, s32* value);
// The same over kernel bytes (at most 12 of them are looked at).
int pifs_small_int_parse_text(const char* text, u32 count, s32* value);

// A per-task inode's owner and group: the task's effective ids for a process or thread
// directory or while the task's memory is dumpable, else root's.
void pifs_owner_from_task(inode_record* inode, task_record* task);
// May the caller look into the task (the trace permission at read level)?
bool pifs_may_trace(task_record* task);
bool pifs_task_memory_dumpable(task_record* task);
// The task's address space with a user reference when the caller may look into it: null
// without one, -13 when not allowed.
address_space_record* pifs_task_mm_get(task_record* task);
// The task of an open per-task file with a use taken, or null.
task_record* pifs_file_task_get(open_file* file);
// The caller's id namespace as the file's mount sees it.
id_namespace* pifs_file_namespace(open_file* file);

}  // namespace kern
