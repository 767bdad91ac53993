#pragma once
// The kernel-object file system: kernel objects as directories, their attributes as small
// text files (read through the type's show, written through its store, one page at a time),
// binary attribute files, symbolic links between object directories and attribute groups.
// Every entry is a kofs_dirent in its parent's tree ordered by (name hash, tag, name); every
// call into an owner runs under an active reference, so removal waits for running calls and
// later calls fail.
#include "base/kernel_object.h"
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/types.h"
#include "irq_time/time/timekeeping.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"

namespace kern {

struct completion_record;
struct direntry;
struct fs_type_record;
struct inode_record;
struct open_file;
struct region_record;
struct superblock_record;

struct kofs_attribute {
    const char* name;
    u16 mode;
};

// An attribute with its own show and store (the plain object type dispatches to them).
struct kobj_attribute {
    kofs_attribute attr;
    long (*show)(kernel_object* obj, kobj_attribute* attr, char* page);
    long (*store)(kernel_object* obj, kobj_attribute* attr, const char* text, size_t count);
};

struct kofs_bin_attribute {
    kofs_attribute attr;
    u32 size;  // the inode size; 0 = unlimited
    void* private_data;
    long (*read)(open_file* file, kernel_object* obj, kofs_bin_attribute* attr, char* buffer, s64 offset,
                 u32 count);
    long (*write)(open_file* file, kernel_object* obj, kofs_bin_attribute* attr, char* buffer, s64 offset,
                  u32 count);
    int (*map)(open_file* file, kernel_object* obj, kofs_bin_attribute* attr, region_record* region);
};

struct kofs_group {
    const char* name;  // null: the files go into the object's directory
    u16 (*is_visible)(kernel_object* obj, kofs_attribute* attr, int index);
    kofs_attribute** attrs;  // null-terminated
};

// Shared by the open files of one attribute.
struct kofs_open_files {
    s32 refs;   // atomic
    s32 event;  // atomic, 1 at creation
    wait_head_record poll;
    list_node buffers;
};

struct kofs_buffer {
    u32 count;
    char* page;
    const kobj_attr_ops* ops;
    sleeping_mutex mutex;
    u32 needs_fill;
    u32 event;
    list_node link;
};

struct kofs_bin_buffer {
    sleeping_mutex mutex;
    char* buffer;  // 4096 bytes
    u32 mapped;
    const void* region_ops;
    open_file* file;
    list_node link;
};

struct kofs_saved_attrs {
    u32 valid;
    u16 mode;
    u32 owner, group;
    s64 size;
    time_spec access_time, modify_time, change_time;
    void* security;
    u32 security_length;
};

constexpr u16 kofs_type_dir = 1, kofs_type_attr = 2, kofs_type_bin = 4, kofs_type_link = 8;
constexpr u16 kofs_type_mask = 0xff;
constexpr u16 kofs_ns_type_shift = 8, kofs_ns_type_mask = 0xf00;
constexpr u16 kofs_flag_removed = 0x2000;
constexpr s32 kofs_deactivated_bias = s32(0x80000000u);
constexpr u32 kofs_magic = 0x62656572;

struct kofs_dirent {
    s32 refs;    // atomic, 1 at creation
    s32 active;  // atomic; negative once deactivated
    kofs_dirent* parent;
    const char* name;
    rbtree_node node;
    void* waiter_or_next;  // the remover's completion, or the next removed entry of a change
    const void* ns;
    u32 hash;
    union {
        struct {
            kernel_object* object;
            u32 subdirs;
            rbtree_root children;
        } dir;
        struct {
            kofs_dirent* target;
        } link;
        struct {
            kofs_attribute* attr;
            kofs_open_files* open;
        } attr;
        struct {
            kofs_bin_attribute* bin;
            list_node open_files;
        } bin;
    };
    u16 flags;
    u16 mode;
    u32 ino;
    kofs_saved_attrs* saved_attrs;
};

inline u16 kofs_type(const kofs_dirent* e) { return e->flags & kofs_type_mask; }
inline int kofs_ns_type(const kofs_dirent* e) {
    return (kofs_type(e) == kofs_type_dir) ? (e->flags & kofs_ns_type_mask) >> kofs_ns_type_shift : 0;
}

struct kofs_change {
    kofs_dirent* parent;
    kofs_dirent* removed;
};

struct kofs_mount_info {
    const void* ns[2];
};

extern kofs_dirent kofs_root;
extern sleeping_mutex kofs_mutex;
extern fs_type_record kofs_fs_type;

// The tree (the global mutex is held from begin to end of a change).
u32 kofs_entry_hash(const void* ns, const char* name);
kofs_dirent* kofs_entry_new(const char* name, u16 mode, u16 type);
void kofs_change_begin(kofs_change* change, kofs_dirent* parent);
int kofs_entry_add_core(kofs_change* change, kofs_dirent* entry);
int kofs_entry_add(kofs_change* change, kofs_dirent* entry);
void kofs_entry_unlink(kofs_change* change, kofs_dirent* entry);
void kofs_change_end(kofs_change* change);
kofs_dirent* kofs_find(kofs_dirent* parent, const void* ns, const char* name);
kofs_dirent* kofs_entry_find_hold(kofs_dirent* parent, const void* ns, const char* name);
int kofs_remove_by_name(kofs_dirent* parent, const void* ns, const char* name);
void kofs_entry_release(kofs_dirent* entry);
kofs_dirent* kofs_entry_get_local(kofs_dirent* entry);
void kofs_entry_put_local(kofs_dirent* entry);
kofs_dirent* kofs_active_get(kofs_dirent* entry);
void kofs_active_put(kofs_dirent* entry);
// The path below the top ("devices/system/cpu"), cut to the buffer: its length.
int kofs_entry_path(const kofs_dirent* entry, char* buffer, int size);

// Object directories.
int kofs_object_dir_create(kernel_object* obj);
void kofs_dir_remove_all(kernel_object* obj);
int kofs_object_dir_rename(kernel_object* obj, const char* name);
int kofs_object_dir_move(kernel_object* obj, kernel_object* new_parent);
int kofs_subdir_create(kernel_object* obj, const char* name, kofs_dirent** out);
void kofs_subdir_remove(kofs_dirent* entry);
int kofs_entry_move(kofs_dirent* entry, kofs_dirent* new_parent, const void* new_ns, const char* new_name);

// Files, links and groups.
int kofs_attr_file_create(kernel_object* obj, kofs_attribute* attr);
int kofs_attr_files_create(kernel_object* obj, kofs_attribute** attrs);
void kofs_attr_file_remove(kernel_object* obj, kofs_attribute* attr);
void kofs_attr_files_remove(kernel_object* obj, kofs_attribute** attrs);
int kofs_group_file_add(kernel_object* obj, kofs_attribute* attr, const char* group);
void kofs_group_file_remove(kernel_object* obj, kofs_attribute* attr, const char* group);
int kofs_attr_chmod(kernel_object* obj, kofs_attribute* attr, u16 mode);
int kofs_bin_file_create(kernel_object* obj, kofs_bin_attribute* attr);
void kofs_bin_file_remove(kernel_object* obj, kofs_bin_attribute* attr);
int kofs_link_create(kernel_object* obj, kernel_object* target, const char* name);
int kofs_link_create_nowarn(kernel_object* obj, kernel_object* target, const char* name);
void kofs_link_remove(kernel_object* obj, const char* name);
void kofs_link_delete(kernel_object* obj, kernel_object* target, const char* name);
int kofs_link_rename(kernel_object* obj, kernel_object* target, const char* old_name, const char* new_name);
int kofs_group_create(kernel_object* obj, const kofs_group* group);
int kofs_group_update(kernel_object* obj, const kofs_group* group);
void kofs_group_remove(kernel_object* obj, const kofs_group* group);
int kofs_group_merge(kernel_object* obj, const kofs_group* group);
void kofs_group_unmerge(kernel_object* obj, const kofs_group* group);
void kofs_change_signal(kernel_object* obj, const char* dir, const char* attr);
void kofs_change_signal_entry(kofs_dirent* entry);
// The link text from the link's directory to its target ("../c/d"): length, -22 or -36.
int kofs_link_text(const kofs_dirent* link, char* page);

// File system (the inode and file operations are the file system's own).
inode_record* kofs_inode_get(superblock_record* sb, kofs_dirent* entry);
int kofs_init();
// Start-up: the top-level directories every boot has.
extern kernel_object* kofs_devices_object;
extern kernel_object* kofs_kernel_object;
extern kernel_object* kofs_module_object;
extern kernel_object* kofs_system_object;  // devices/system
extern kernel_object* kofs_bus_object;     // bus: one directory per device bus
int kofs_system_files_init();
// Once every CPU is up: their directories (and what hangs below them).
int kofs_cpu_dirs_publish();
kernel_object* kofs_cpu_object(int cpu);

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
// Host tests: an empty tree again.
void kofs_reset();
#endif
}  // namespace kern
