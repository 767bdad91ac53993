#pragma once
// Name-space operations: creating, linking, removing and renaming names, at the object level
// (directory mutex held, entries looked up) and as system calls; link texts kept in page 0.
#include "base/types.h"

namespace kern {

struct inode_record;
struct direntry;
struct lookup_state;
struct path_pair;
struct page_record;

// Object level (obj_create and obj_may_create are the open path's, vfs/files/file_open.h).
int obj_may_delete(inode_record* dir, direntry* victim, bool is_dir);
int obj_link(direntry* old_entry, inode_record* dir, direntry* entry);
int obj_unlink(inode_record* dir, direntry* entry);
int obj_mkdir(inode_record* dir, direntry* entry, u16 mode);
int obj_rmdir(inode_record* dir, direntry* entry);
int obj_mknod(inode_record* dir, direntry* entry, u16 mode, u32 device);
int obj_symlink(inode_record* dir, direntry* entry, const char* text);
int obj_rename(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);
direntry* rename_lock_pair(direntry* p1, direntry* p2);
void rename_unlock_pair(direntry* p1, direntry* p2);
void direntry_unhash_for_rmdir(direntry* entry);

// Path level.
int unlink_core(int dfd, const char* user_name);
int rmdir_core(int dfd, const char* user_name);
direntry* create_prepare_kernel(int dfd, const char* name, path_pair* path_out, bool is_dir);
direntry* walk_user_create_prepare(int dfd, const char* user_name, path_pair* path_out, bool is_dir);

// The user's device-number encoding (major in bits 8-19, minor in 0-7 and 20-31) to ours.
u32 device_number_from_user(u32 dev);
// 0 for the five node types mknod makes (0 counts as regular), -1 for a directory, else -22.
int mknod_mode_type_check(u16 mode);

// System calls.
long mknodat_call(int dfd, const char* name, u16 mode, u32 dev);
long mknod_call(const char* name, u16 mode, u32 dev);
long mkdirat_call(int dfd, const char* name, u16 mode);
long mkdir_call(const char* name, u16 mode);
long rmdir_call(const char* name);
long unlinkat_call(int dfd, const char* name, u32 flags);
long unlink_call(const char* name);
long symlinkat_call(const char* text, int dfd, const char* name);
long symlink_call(const char* text, const char* name);
long linkat_call(int old_dfd, const char* old_name, int new_dfd, const char* new_name, u32 flags);
long link_call(const char* old_name, const char* new_name);
long renameat_call(int old_dfd, const char* old_name, int new_dfd, const char* new_name);
long rename_call(const char* old_name, const char* new_name);

// Link texts.
long link_text_copy_out(direntry* entry, char* user_buffer, int length, const char* text);
long link_readlink_generic(direntry* entry, char* user_buffer, int length);
char* symlink_page_read(inode_record** inode_field, page_record** page_out);
void* symlink_page_follow(direntry* entry, void* state);
void symlink_page_put(direntry* entry, void* state, void* cookie);
int symlink_page_readlink(direntry* entry, char* user_buffer, int length);
// length counts the terminating NUL; a write end that stays short after one retry gives -5.
int symlink_page_write(inode_record* inode, const char* text, u32 length, bool no_recursion);
int symlink_page_write_default(inode_record* inode, const char* text, u32 length);

}  // namespace kern
