#pragma once
// The in-memory file system: files whose only storage is the page cache. Each mounted instance
// may limit its pages and inodes; one internal instance backs unlinked files made by the kernel
// (the memory of shared anonymous regions among them). Directories exist only as entries in the
// entry cache: creating a name keeps an extra reference on its entry, removing it drops that.
#include "base/lib/batched_counter.h"
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

struct fs_type_record;
struct fs_stats_record;
struct text_iterator;
struct mount_public;
struct region_record;
struct fault_request;
struct per_user_record;
struct async_request;
struct open_file;
struct pipe_record;
struct file_ops;

constexpr u32 ramstore_magic = 0x01021994;
constexpr s64 ramstore_max_file_size = 0x7ffffffffffll;
constexpr u32 ramstore_name_max = 255;
constexpr u32 ramstore_dir_empty_size = 40;
constexpr u32 ramstore_dir_entry_size = 20;
constexpr u16 ramstore_default_mode = 01777;
// Per-inode flags.
constexpr u32 ramstore_no_reserve = 0x200000;  // pages charged to the commit limit one by one
constexpr u32 ramstore_locked = 0x2000;        // locked in memory
// Short symbolic links (text and terminator) live in an allocated copy.
constexpr u32 ramstore_short_link_max = 128;
constexpr u32 ramstore_link_max = 4096;

// Page-getting modes.
enum ramstore_get_mode : int {
    ramstore_get_read = 0,   // holes stay holes: no page comes back for them
    ramstore_get_cache = 1,  // holes are filled
    ramstore_get_dirty = 2,  // holes are filled and the new page is dirty
    ramstore_get_write = 3,  // as cache, positions past the end of file allowed
};

struct ramstore_instance {
    u32 max_pages;           // 0: unlimited
    batched_counter used_pages;
    u32 max_inodes;          // 0: unlimited
    u32 free_inodes;
    spinlock stat_lock;
    u32 owner, group;
    u16 mode;
};

struct ramstore_inode {
    spinlock lock;
    u32 flags;
    u32 allocated;           // pages
    union {
        u32 not_resident;    // pages held in swap slots
        char* link_text;     // short symbolic links
    };
    list_node swap_link;     // on ramstore_swap_list
    list_node xattrs;
    inode_record vfs_inode;
};

inline ramstore_inode* ramstore_of(inode_record* inode) {
    return reinterpret_cast<ramstore_inode*>(reinterpret_cast<char*>(inode) - offsetof(ramstore_inode, vfs_inode));
}
inline ramstore_instance* ramstore_instance_of(superblock_record* sb) {
    return static_cast<ramstore_instance*>(sb->private_data);
}

extern fs_type_record ramstore_type;
extern const file_mapping_operation_table ramstore_mapping_ops;
extern const file_ops ramstore_file_ops;
extern const inode_ops ramstore_file_inode_ops;
extern const inode_ops ramstore_dir_inode_ops;
extern const inode_ops ramstore_special_inode_ops;
extern const inode_ops ramstore_short_link_ops;
extern const inode_ops ramstore_page_link_ops;
extern list_node ramstore_swap_list;

// Instances.
direntry* ramstore_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);
int ramstore_fill_super(superblock_record* sb, void* options, int silent);
int ramstore_option_parse(char* options, ramstore_instance* instance, bool remount);
int ramstore_remount(superblock_record* sb, u32* flags, char* options);
int ramstore_show_options(text_iterator* it, direntry* root);
int ramstore_statfs(direntry* entry, void* stats);
inode_record* ramstore_inode_alloc(superblock_record* sb);
void ramstore_inode_destroy(inode_record* inode);
void ramstore_inode_init_once(void* object);
void ramstore_info_free(superblock_record* sb);
inode_record* ramstore_inode_new(superblock_record* sb, inode_record* dir, u16 mode, u32 device, u32 flags);
int ramstore_inode_slot_reserve(superblock_record* sb);
void ramstore_inode_slot_free(superblock_record* sb);
// The RAM figures the default limits come from (tests may set them).
extern u32 ramstore_ram_pages_override;

// Pages.
int ramstore_page_get(inode_record* inode, u32 index, page_record** page, int mode, allocation_flags flags,
                      u32* fault_bits);
int ramstore_page_insert(page_record* page, file_mapping_record* m, u32 index, allocation_flags flags,
                         void* expected);
int ramstore_tree_replace(file_mapping_record* m, u32 index, void* expected, void* replacement);
u32 ramstore_find_pages_and_values(file_mapping_record* m, u32 first, u32 max, void** entries, u32* indexes);
void ramstore_recalc(inode_record* inode);
long ramstore_file_read(async_request* request, const void* segments, u32 count, s64 position);
long ramstore_splice_read(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags);
int ramstore_write_begin(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page,
                         void** private_word);
int ramstore_write_end(open_file* file, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page,
                       void* private_word);
int ramstore_writepage(page_record* page, writeout_request* request);
u32 ramstore_fault(region_record* region, fault_request* fault);
int ramstore_mmap(open_file* file, region_record* region);
int ramstore_setattr(direntry* entry, attr_change_request* request);
void ramstore_evict(inode_record* inode);
void ramstore_truncate_range(inode_record* inode, s64 start, s64 end);
page_record* ramstore_mapping_page_read(file_mapping_record* m, u32 index, allocation_flags flags);
// Locking a file in memory charges its size to the user (-12 when the allowance is used up)
// and keeps its pages off reclaim; unlocking with the user that was charged gives that back.
int ramstore_lock(open_file* file, int lock, per_user_record* user);
// After an unlock: the file's pages go back to the lists reclaim scans.
void ramstore_mapping_unlock(file_mapping_record* m);
void ramstore_page_return(u32 slot, page_record* page);

// Unlinked files and shared anonymous regions.
open_file* ramstore_file_setup(const char* name, s64 size, u32 flags);
int ramstore_shared_anon_setup(region_record* region);
void ramstore_region_attach(region_record* region, open_file* file);
int ramstore_internal_init();
// Host tests: the next use mounts the internal instance again (on a new allocator).
void ramstore_internal_forget();
// Host tests: the internal instance's shrinker leaves the registry and the instance is
// forgotten, before the allocator it lives on is reset.
void ramstore_internal_release();

// Names (directory inode operations).
int ramstore_mknod(inode_record* dir, direntry* entry, u16 mode, u32 device);
int ramstore_create(inode_record* dir, direntry* entry, u16 mode, void* lookup_state);
int ramstore_mkdir(inode_record* dir, direntry* entry, u16 mode);
int ramstore_symlink(inode_record* dir, direntry* entry, const char* text);
int ramstore_link(direntry* old_entry, inode_record* dir, direntry* entry);
int ramstore_unlink(inode_record* dir, direntry* entry);
int ramstore_rmdir(inode_record* dir, direntry* entry);
int ramstore_rename(inode_record* old_dir, direntry* old_entry, inode_record* new_dir, direntry* new_entry);
void* ramstore_short_link_follow(direntry* entry, void* lookup_state);
void* ramstore_page_link_follow(direntry* entry, void* lookup_state);
void ramstore_link_put(direntry* entry, void* lookup_state, void* cookie);
// Read-link through the follow and put routines above.
int ramstore_link_read(direntry* entry, char* user_buffer, int length);

// Extended attributes.
long ramstore_xattr_get(direntry* entry, const char* name, void* buffer, u32 size);
int ramstore_xattr_set_op(direntry* entry, const char* name, const void* value, u32 size, int flags);
int ramstore_xattr_remove(direntry* entry, const char* name);
long ramstore_xattr_list(direntry* entry, char* buffer, u32 size);
int ramstore_xattr_name_check(const char* name);
struct ramstore_xattr;
ramstore_xattr* ramstore_xattr_alloc(const void* value, u32 size);
int ramstore_xattr_set(inode_record* inode, const char* name, const void* value, u32 size, int flags);
struct xattr_init_entry {
    const char* name;
    const void* value;
    u32 length;
};
int ramstore_security_xattrs_init(inode_record* inode, const xattr_init_entry* entries, void* data);
void ramstore_xattrs_free(inode_record* inode);

// Export handles.
int ramstore_handle_encode(inode_record* inode, u32* handle, int* length, int connectable);
direntry* ramstore_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type);
direntry* ramstore_get_parent(direntry* entry);
int ramstore_handle_match(inode_record* inode, void* handle);

}  // namespace kern
