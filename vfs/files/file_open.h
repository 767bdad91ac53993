#pragma once
// Opening files: the open request built from the user's flags, the walk with an open intent,
// the last component (created when asked, a final link followed when allowed), the open-time
// checks and truncation, the generic open of a file object, close, and the kernel-side opens.
// Also the creation of a regular file in a directory and the size change both use.
#include "base/types.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"

namespace kern {

struct inode_record;
struct direntry;
struct open_file;
struct credentials;
struct lookup_state;
struct descriptor_table;

// Open flags (the user's ABI).
constexpr u32 open_access_mode = 0x3;
constexpr u32 open_create = 0x40;
constexpr u32 open_exclusive = 0x80;
constexpr u32 open_no_ctty = 0x100;
constexpr u32 open_truncate = 0x200;
constexpr u32 open_append = 0x400;
constexpr u32 open_data_sync = 0x1000;
constexpr u32 open_direct = 0x4000;
constexpr u32 open_large_file = 0x8000;
constexpr u32 open_directory = 0x10000;
constexpr u32 open_no_follow = 0x20000;
constexpr u32 open_no_atime = 0x40000;
constexpr u32 open_close_on_exec = 0x80000;
constexpr u32 open_sync = 0x100000;
constexpr u32 open_path = 0x200000;
constexpr u32 open_no_notify = 0x1000000;

struct open_request {
    u32 open_flags;
    u16 create_mode;
    u32 access_mask;
    u32 lookup_intent;
};

using file_open_routine = int (*)(inode_record* inode, open_file* file);

// System calls.
long open_call(const char* user_name, int flags, int mode);
long openat_call(int descriptor, const char* user_name, int flags, int mode);
long creat_call(const char* user_name, int mode);
long close_call(int descriptor);

// Core. The request's lookup flags come back through *lookup_flags.
void open_request_build(u32 flags, u16 mode, open_request* request, u32* lookup_flags);
long open_by_name(int descriptor, const char* user_name, u32 flags, u16 mode);
open_file* open_by_path_core(int descriptor, const char* name, const open_request* request, u32 lookup_flags);
open_file* walk_open(int descriptor, const char* name, lookup_state* state, const open_request* request,
                     u32 lookup_flags);
open_file* open_last_component(lookup_state* state, path_pair* out, const open_request* request, const char* name);
open_file* open_by_root_core(direntry* root_entry, mount_public* root_mount, const char* name,
                             const open_request* request, u32 lookup_flags);
open_file* open_from_root(direntry* root_entry, mount_public* root_mount, const char* name, u32 flags);
open_file* open_by_kernel_path(const char* name, u32 flags, u16 mode);
open_file* open_intent_to_file(lookup_state* state);
open_file* open_intent_instantiate(lookup_state* state, direntry* entry, file_open_routine open);
void open_intent_release(lookup_state* state);
open_file* file_open_dentry(direntry* entry, mount_public* mount, u32 flags, const credentials* creds);
open_file* file_open_path(direntry* entry, mount_public* mount, open_file* file, file_open_routine open,
                          const credentials* creds);
int file_close(open_file* file, descriptor_table* table);
int open_nonseekable(inode_record* inode, open_file* file);
int open_size_limit_check(inode_record* inode, open_file* file);

// Writer access on an inode: -26 while it is denied (the count is negative, an execution).
int inode_writer_get(inode_record* inode);
void inode_writer_put(inode_record* inode);

// Creating names: the rule every creation applies (a negative entry, a live directory, write
// and search permission on it), and the creation of a regular file. Caller holds the
// directory's mutex.
int obj_may_create(inode_record* dir, direntry* entry);
int obj_create(inode_record* dir, direntry* entry, u16 mode, lookup_state* state);

// A size change through the attribute core (change flags as in attr_change.h; the file when
// the change comes through one).
int truncate_core(direntry* entry, s64 length, u32 change_flags, open_file* file);

}  // namespace kern
