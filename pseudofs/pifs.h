#pragma once
// The process-information file system: one instance per process-id namespace, publishing
// tasks (one numeric directory per visible process) and the kernel's own state (entries
// registered by the subsystems that own them) as files.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {

struct completion_record;
struct direntry;
struct file_ops;
struct id_namespace;
struct inode_ops;
struct open_file;
struct process_id_record;
struct superblock_record;
struct task_record;
struct text_iterator;
struct mount_public;
struct page_record;
struct fs_type_record;

using pifs_simple_read_fn = int (*)(char* page, char** start, u32 offset, int count, int* eof, void* data);
using pifs_simple_write_fn = long (*)(open_file* file, const char* user_buffer, u32 count, void* data);

struct pifs_entry {
    u32 number;
    u16 mode;
    u16 links;
    u32 uid, gid;
    u64 size;
    const ::kern::inode_ops* inode_ops;
    const ::kern::file_ops* file_ops;  // null once removal began
    pifs_entry* next;
    pifs_entry* parent;
    pifs_entry* first_child;
    void* data;
    pifs_simple_read_fn simple_read;
    pifs_simple_write_fn simple_write;
    s32 refs;   // atomic
    s32 users;  // under lock
    completion_record* removal_waiter;
    list_node open_files;
    spinlock lock;
    u8 name_len;
    char name[1];  // name_len bytes and a terminating zero
};

struct tunables_header_record;
struct tunable_entry;

struct pifs_inode {
    process_id_record* id_ref;
    u32 fd;
    const void* op;
    pifs_entry* entry;
    tunables_header_record* tunables_header;
    const tunable_entry* tunable;
    void* ns_private;
    const void* ns_ops;  // fourth slot: put(ns_private)
    inode_record inode;
};

inline pifs_inode* pifs_inode_of(inode_record* inode) { return container_of(inode, pifs_inode, inode); }
inline const pifs_inode* pifs_inode_of(const inode_record* inode) {
    return reinterpret_cast<const pifs_inode*>(reinterpret_cast<const char*>(inode) - offsetof(pifs_inode, inode));
}

struct pifs_open_record {
    inode_record* inode;
    open_file* file;
    int (*release)(inode_record* inode, open_file* file);
    list_node link;
};

constexpr u32 pifs_magic = 0x9fa0;
constexpr u32 pifs_entry_number_base = 0xF0000000u;
constexpr u32 pifs_entry_id_max = 0x0FFFFFFF;
constexpr u32 mount_flag_internal = 0x400000;
constexpr u32 pifs_poll_default = 0x145;

// A directory entry that is never registered or freed (a tree's top).
#define PIFS_STATIC_DIR_ENTRY(var, lock_name)                                                     \
    pifs_entry var = {.number = 1, .mode = inode_mode_directory | 0555, .links = 2, .refs = 1,   \
                      .open_files = KERN_LIST_HEAD_INIT(var.open_files), .lock = SPINLOCK_INIT(lock_name), \
                      .name_len = 0, .name = {0}}

extern pifs_entry pifs_root_entry;
extern fs_type_record pifs_fs_type;

// Registry.
pifs_entry* pifs_entry_make_with_data(const char* name, u16 mode, pifs_entry* parent, const file_ops* ops,
                                      void* data);
pifs_entry* pifs_entry_make(const char* name, u16 mode, pifs_entry* parent);
pifs_entry* pifs_dir_create(const char* name, pifs_entry* parent);
pifs_entry* pifs_dir_create_mode(const char* name, u16 mode, pifs_entry* parent);
pifs_entry* pifs_net_dir_create(void* data, const char* name, pifs_entry* parent);
pifs_entry* pifs_symlink_create(const char* name, pifs_entry* parent, const char* target);
void pifs_entry_remove(const char* name, pifs_entry* parent);
void pifs_entry_put(pifs_entry* entry);
inline pifs_entry* pifs_entry_get(pifs_entry* e) {
    __atomic_fetch_add(&e->refs, 1, __ATOMIC_RELAXED);
    return e;
}
direntry* pifs_registered_lookup(inode_record* dir, direntry* entry, void* lookup_state);
int pifs_registered_list(open_file* file, void* buffer, dir_fill_fn fill);
direntry* pifs_registered_lookup_core(pifs_entry* dir_entry, inode_record* dir, direntry* entry);
int pifs_registered_list_core(pifs_entry* dir_entry, open_file* file, void* buffer, dir_fill_fn fill);
long pifs_legacy_read(open_file* file, char* user_buffer, u32 count, s64* position);
long pifs_legacy_write(open_file* file, const char* user_buffer, u32 count, s64* position);
// Use counting: false when the entry is being removed.
bool pifs_entry_user_get(pifs_entry* e);
void pifs_entry_user_put(pifs_entry* e);

// Core.
inode_record* pifs_inode_for_entry(superblock_record* sb, pifs_entry* entry);
void pifs_inode_evict(inode_record* inode);
int pifs_options_parse(const char* text, u32* gid, u32* hide_level);
int pifs_pidns_mount(id_namespace* ns);
void pifs_pidns_unmount(id_namespace* ns);
// Seeks of files without a size: whence 0 or 1, anything else -22; a negative result -22
// unless the file takes unsigned positions (mode bit 0x2000).
s64 pifs_fixed_size_seek(open_file* file, s64 offset, int whence);
constexpr u32 file_mode_unsigned_positions = 0x2000;
extern const file_ops pifs_forwarding_file_ops;

// Per-task directories.
// The decimal name parser: the value, or -1 for a refused name (an empty name is 0).
s64 pifs_name_to_number(const char* name, u32 length);
direntry* pifs_pid_dir_lookup(inode_record* root, direntry* entry);
int pifs_pid_dir_list(open_file* file, void* buffer, dir_fill_fn fill);
void pifs_task_exit_flush(task_record* task);
// The task a per-task inode belongs to with a use taken, or null when it is gone.
task_record* pifs_inode_task_get(const inode_record* inode);
id_namespace* pifs_sb_namespace(const superblock_record* sb);

// The commit limit in pages: (total - huge-page pages) x ratio / 100.
u64 pifs_commit_limit_pages(u32 total_pages, u32 huge_pages, u32 ratio);
// Start-up: the registered system files.
int pifs_system_files_init();

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
// Host tests: the registry as at start-up (their allocator's memory is new in every test).
void pifs_registry_reset();
void pifs_net_reset();
#endif
}  // namespace kern
