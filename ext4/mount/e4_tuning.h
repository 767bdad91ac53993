#pragma once
// The files an ext4 volume publishes besides its namespace: a directory of tuning
// attributes per volume (kernel-object file system, fs/ext4/<device>/), a global directory
// of the features this build supports (fs/ext4/features/), and a per-volume options text
// (process-information file system, fs/ext4/<device>/options).
#include "base/kernel_object.h"
#include "base/types.h"
#include "pseudofs/kofs.h"

namespace kern {

struct e4_fs_info;
struct e4_mb_state;
struct e4_tuning_dir;
struct superblock_record;
struct text_iterator;
struct inode_record;
struct open_file;
struct file_ops;

struct e4_tuning_attr {
    kofs_attribute attr;
    long (*show)(e4_tuning_attr* a, e4_fs_info* fs, char* buf);
    long (*store)(e4_tuning_attr* a, e4_fs_info* fs, const char* buf, size_t len);
    u32 e4_fs_info::*field;  // for the generic show and store
    u32 e4_mb_state::*mb_field;  // for the allocator's tunables
};

long e4_tuning_show(kernel_object* obj, kofs_attribute* attr, char* buf);
long e4_tuning_store(kernel_object* obj, kofs_attribute* attr, const char* buf, size_t len);
// A whole unsigned number (0x: hexadecimal, leading 0: octal), blanks around it allowed,
// at most `max`: 0 and the value, else -22.
int e4_attr_parse_number(const char* text, u64 max, u64* value);
long e4_attr_uint_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf);
long e4_attr_uint_store(e4_tuning_attr* a, e4_fs_info* fs, const char* buf, size_t len);
long e4_attr_readahead_store(e4_tuning_attr* a, e4_fs_info* fs, const char* buf, size_t len);
long e4_attr_delalloc_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf);
// Kilobytes written since mount, and over the volume's lifetime.
long e4_attr_written_kb_mount_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf);
long e4_attr_written_kb_total_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf);
void e4_attr_dir_release(kernel_object* obj);
void e4_feature_dir_release(kernel_object* obj);

// Publishing at the end of a mount and withdrawing before the record is freed (waits until
// the attribute directory's last reference is gone). 0 or a negative error; on an error
// nothing stays published.
int e4_volume_files_publish(superblock_record* sb);
void e4_volume_files_withdraw(superblock_record* sb);

void e4_volume_files_reset();  // host tests only

int e4_options_file_open(inode_record* inode, open_file* file);
int e4_options_file_show(text_iterator* it, void* record);

// The allocator's per-group statistics file (fs/ext4/<device>/mb_groups): position p is
// group p; the superblock is the iterator's private data.
int e4_mb_groups_seq_open(inode_record* inode, open_file* file);
void* e4_mb_groups_seq_start(text_iterator* it, u64* position);
void* e4_mb_groups_seq_next(text_iterator* it, void* record, u64* position);
void e4_mb_groups_seq_stop(text_iterator* it, void* record);
int e4_mb_groups_seq_show(text_iterator* it, void* record);
extern const file_ops e4_mb_groups_file_ops;

// The allocator's tunables among the volume's attributes (fields of e4_mb_state).
long e4_attr_mb_show(e4_tuning_attr* a, e4_fs_info* fs, char* buf);
long e4_attr_mb_store(e4_tuning_attr* a, e4_fs_info* fs, const char* buf, size_t len);

}  // namespace kern
