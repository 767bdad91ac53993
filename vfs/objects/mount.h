#pragma once
// Mount records: a superblock's tree (or a subtree) attached at an entry of another mount.
// References and writers are per-CPU counts; long-term users make most releases lock-free;
// the write-hold flag lets a mount turn read-only while writers may start at any moment.
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/waits/rwsem.h"
#include "sched/waits/wait.h"
#include "vfs/files/lock_group.h"

namespace kern {

struct direntry;
struct superblock_record;
struct fs_type_record;
struct open_file;
struct mount_ns_record;
struct text_iterator;
struct text_iterator_ops;
struct fs_context;

// Mount flags.
constexpr u32 mnt_no_setid = 0x1;
constexpr u32 mnt_no_dev = 0x2;
constexpr u32 mnt_no_exec = 0x4;
constexpr u32 mnt_no_atime = 0x8;
constexpr u32 mnt_no_dir_atime = 0x10;
constexpr u32 mnt_relative_atime = 0x20;
constexpr u32 mnt_read_only = 0x40;
constexpr u32 mnt_shrinkable = 0x100;
constexpr u32 mnt_write_hold = 0x200;
constexpr u32 mnt_shared = 0x1000;
constexpr u32 mnt_unbindable = 0x2000;
constexpr u32 mnt_internal = 0x4000;
constexpr u32 mnt_propagation_kept = 0x3000;

// Mount call flags this layer reads.
constexpr u32 ms_internal = 0x400000;

// Clone flags.
constexpr u32 clone_copy_expiry = 0x1;
constexpr u32 clone_slave = 0x2;
constexpr u32 clone_copy_all = 0x4;
constexpr u32 clone_make_shared = 0x8;
constexpr u32 clone_private = 0x10;

// The part other code holds (a path holds a pointer to it).
struct mount_public {
    direntry* root;
    superblock_record* sb;
    u32 flags;
};

struct mount_counters {
    s32 count;
    s32 writers;
};

struct mount_record {
    list_node hash_link;
    mount_record* parent;
    direntry* mountpoint;
    mount_public pub;
    mount_counters* percpu;  // a per-CPU pair (per_cpu_ptr)
    s32 longterm;            // atomic
    list_node children;
    list_node child_link;
    list_node instance_link;
    char* device_name;
    list_node ns_link;
    list_node expiry_link;
    list_node peer_link;
    list_node slaves;
    list_node slave_link;
    mount_record* master;
    mount_ns_record* ns;
    list_node notify_marks;
    u32 notify_mask;
    u32 id;
    u32 group_id;
    u32 expiry_mark;
    u32 pins;
    u32 ghosts;
};

inline mount_record* mount_of(mount_public* p) { return container_of(p, mount_record, pub); }
inline const mount_record* mount_of(const mount_public* p) {
    return reinterpret_cast<const mount_record*>(reinterpret_cast<const char*>(p) - offsetof(mount_record, pub));
}

// A place in the tree: a mount and an entry of it (both references held when owned).
struct path_pair {
    mount_public* mount;
    direntry* entry;
};
void path_hold(const path_pair* p);
void path_drop(const path_pair* p);

struct mount_ns_record {
    s32 count;  // atomic
    mount_record* root;
    list_node mounts;
    wait_head_record poll_wait;
    u32 event;
};

extern rw_semaphore_record mount_namespace_sem;
extern u32 mount_event_counter;

// Start-up (and tests): an empty mount hash and identifier tables.
void mount_tables_init();
mount_record* mount_alloc(const char* device_name);
void mount_free(mount_record* m);
mount_public* mount_hold(mount_public* m);
void mount_release(mount_public* m);
void mount_release_keep_mark(mount_record* m);
s32 mount_count(const mount_record* m);
s32 mount_writers(const mount_record* m);
void mount_make_longterm(mount_public* m);
void mount_make_shortterm(mount_public* m);
void mount_pin(mount_public* m);
void mount_unpin(mount_public* m);
bool mount_is_read_only(const mount_public* m);
int mount_write_begin(mount_public* m);
void mount_write_end(mount_public* m);
int mount_write_clone(mount_public* m);
int file_mount_write_begin(open_file* f);
void file_mount_write_end(open_file* f);
int mount_prepare_remount_read_only(superblock_record* sb);
int mount_make_read_only(mount_record* m);
void mount_make_writable(mount_record* m);

mount_record* mount_lookup_child(mount_public* parent, direntry* entry, int forwards);
mount_public* mount_lookup_child_held(const path_pair* path);
void mount_set_mountpoint(mount_record* parent, direntry* entry, mount_record* child);
void mount_attach(mount_record* child, const path_pair* path);
void mount_detach(mount_record* m, path_pair* old);
void mount_commit_tree(mount_record* m);
void mount_reset_mounted(direntry* entry);
int mount_lock_path(path_pair* path);
void mount_unlock_path(const path_pair* path);
mount_record* mount_clone(mount_record* old, direntry* root, u32 flags);

int mount_group_id_alloc(mount_record* m);
void mount_group_id_release(mount_record* m);
int mount_group_ids_invent(mount_record* m, bool recursive);
void mount_group_ids_cleanup(mount_record* m, mount_record* end);

mount_public* fstype_mount_into(fs_type_record* type, u32 flags, const char* name, void* data);
mount_public* fstype_mount_by_name(const char* type_name, u32 flags, const char* device_name, void* data);
mount_public* mount_internal(fs_type_record* type, void* data);
void unmount_internal(mount_public* m);

bool mount_is_reachable(mount_record* m, direntry* entry, const path_pair* root);
bool path_is_under(const path_pair* path, const path_pair* other);
bool mount_in_current_ns(const mount_record* m);

void mount_options_save(superblock_record* sb, const char* text);
// Appends "," and the saved options (escaped) of the root's superblock when it has any; 0.
int mount_options_show(text_iterator* it, direntry* root);

// The mount-table views walk a name space's mounts with these text-file callbacks; the
// iterator's private data is the view.
struct mount_list_view {
    mount_ns_record* ns;
    int (*show)(text_iterator* it, mount_public* mount);
};
void* mount_list_start(text_iterator* it, u64* position);
void* mount_list_next(text_iterator* it, void* current, u64* position);
void mount_list_stop(text_iterator* it, void* current);
int mount_list_show(text_iterator* it, void* current);
extern const text_iterator_ops mount_list_ops;
void mount_options_replace(superblock_record* sb, char* text);
void mount_ns_touch(mount_ns_record* ns);

// Tree walk helper: the mount after p in a pre-order walk of root's tree, or null.
mount_record* mount_next_in_tree(mount_record* p, mount_record* root);

// Trees and name spaces.
mount_record* mount_copy_tree(mount_record* m, direntry* entry, u32 flags);
void mount_unmount_tree(mount_record* m, bool propagate, list_node* list);
void mount_release_list(list_node* list);
int mount_add(mount_record* m, path_pair* path, u32 flags);
int mount_graft(mount_record* m, path_pair* path);
int mount_attach_recursive(mount_record* m, path_pair* path, path_pair* parent_path);
void mount_expiry_set(mount_record* m, list_node* expiry_list);
void mount_expire_marked(list_node* expiry_list);
int mount_finish_automount(mount_public* m, path_pair* path);
bool mount_may_unmount(mount_public* m);
bool mount_may_unmount_tree(mount_public* m);
mount_public* mount_collect(const path_pair* path);
void mount_collected_drop(mount_public* m);
int mount_iterate(int (*fn)(mount_public* m, void* arg), void* arg, mount_record* m);
mount_ns_record* mount_ns_create(mount_public* m);
mount_ns_record* mount_ns_copy(u32 flags, mount_ns_record* ns, fs_context* fs);
void mount_ns_get(mount_ns_record* ns);
void mount_ns_put(mount_ns_record* ns);
// The unmount of a mount by a kernel caller (the core of the unmount call after the lookup):
// flags 0x1 force, 0x2 detach, 0x4 expire.
int mount_umount(mount_record* m, int flags, const path_pair* task_root);

// Propagation: peer groups share mount events, slaves receive their master group's.
// The next receiver after m in a walk of origin's propagation tree, or null.
mount_record* mount_propagation_next(mount_record* m, mount_record* origin);
// Copies source to every receiver of dest, the copies on list (by hash_link) mounted at entry
// and awaiting their commit; 0 or -12.
int mount_propagate(mount_record* dest, direntry* entry, mount_record* source, list_node* list);
void mount_propagate_umount(list_node* list);
bool mount_propagation_busy(mount_record* m, int expected);
// type: 0x100000 shared, 0x80000 slave, 0x40000 private, 0x20000 unbindable.
void mount_propagation_change(mount_record* m, u32 type);
u32 mount_dominating_peer_id(mount_record* m, const path_pair* root);

}  // namespace kern
