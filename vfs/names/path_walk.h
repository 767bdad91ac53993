#pragma once
// Path-name resolution: the walk from a starting point through every component, in lock-free
// mode (no references, validated by entry and context sequences) or in locked mode (held
// references), with mount crossings, dots and symbolic links; the name copy and hash, the
// permission checks every file operation uses, and the lookup entry points.
//
//   walk_lookup:  [lock-free attempt] --(-10)--> [locked attempt] --(-116)--> [revalidating]
//   an attempt:   walk_init -> walk_path_components -> last component -> walk_complete
#include "base/types.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"

namespace kern {

struct inode_record;
struct open_file;
struct slab_cache_record;

// Lookup flags.
constexpr u32 lookup_follow = 0x1;
constexpr u32 lookup_directory = 0x2;
constexpr u32 lookup_automount = 0x4;
constexpr u32 lookup_parent = 0x10;
constexpr u32 lookup_revalidate = 0x20;
constexpr u32 lookup_rcu = 0x40;
constexpr u32 lookup_open = 0x100;
constexpr u32 lookup_create = 0x200;
constexpr u32 lookup_exclusive = 0x400;
constexpr u32 lookup_rename_target = 0x800;
constexpr u32 lookup_jumped = 0x1000;
constexpr u32 lookup_root_given = 0x2000;
constexpr u32 lookup_empty = 0x4000;

// Last types.
constexpr u32 last_normal = 0;
constexpr u32 last_root = 1;
constexpr u32 last_dot = 2;
constexpr u32 last_dotdot = 3;
constexpr u32 last_bound = 4;

// Permission masks.
constexpr int may_exec = 0x1;
constexpr int may_write = 0x2;
constexpr int may_read = 0x4;
constexpr int may_append = 0x8;
constexpr int may_access = 0x10;
constexpr int may_open = 0x20;
constexpr int may_chdir = 0x40;
constexpr int may_not_block = 0x80;

// Cached bits of an inode's operation-flags word: only ever set.
constexpr u16 inode_op_default_permission = 0x1;
constexpr u16 inode_op_lookup = 0x2;
constexpr u16 inode_op_no_follow = 0x4;

constexpr u32 max_nested_links = 8;
constexpr u32 max_total_links = 40;
constexpr u32 path_name_max = 4096;

struct open_intent {
    u32 flags;
    u32 create_mode;
    open_file* file;  // or an error value once the open failed
};

struct lookup_state {
    path_pair path;
    name_record last;
    path_pair root;  // null mount: not fetched yet
    inode_record* inode;
    u32 flags;
    u32 sequence;
    u32 last_type;
    u32 depth;
    char* saved_names[max_nested_links + 1];
    open_intent intent;
};

// Name buffers of path_name_max bytes (the caller frees them with path_name_free).
extern slab_cache_record* path_name_buffer_cache;
char* path_name_alloc();
void path_name_free(char* buffer);
char* user_name_copy(const char* user_name, u32 flags, int* empty_out);
char* user_name_fetch(const char* user_name);
// name_hash_words (direntry.h) hashes a name; the walk finds a component's end with this, a word
// at a time: the length up to the NUL or the first "/".
u32 name_component_length(const char* name);

// Permission.
int inode_mode_permission(inode_record* inode, int mask);
int inode_access_check(inode_record* inode, int mask);

// The walk.
int walk_init(int descriptor, const char* name, u32 flags, lookup_state* state, open_file** base_out);
int walk_path_components(const char* name, lookup_state* state);
int walk_lookup_component(lookup_state* state, name_record* name, path_pair* path_out, inode_record** inode_out);
direntry* lookup_or_create_entry(name_record* name, direntry* parent, lookup_state* state);
direntry* lookup_last_in_walk(lookup_state* state);
direntry* lookup_single_name(const char* name, direntry* parent, int length);
int walk_leave_lockfree(lookup_state* state, direntry* child);
int walk_complete(lookup_state* state);
void walk_terminate(lookup_state* state);
int walk_dots(lookup_state* state, u32 type);
int walk_dotdot_lockfree(lookup_state* state);
void walk_dotdot(lookup_state* state);
int walk_cross_managed(path_pair* path, u32 flags);
int path_follow_up(path_pair* path);
int path_follow_down(path_pair* path);
int path_follow_down_one(path_pair* path);
int walk_follow_link_text(lookup_state* state, const char* text);
void path_drop_unless_walk(const path_pair* path, const lookup_state* state);
// Follows the link at `link` (held, locked mode) and resolves what it names; the cores of the
// component loop, the last component and the open path share it. 0 or an error (the state's
// path dropped on failure).
int walk_follow_link(lookup_state* state, path_pair* link, bool last);
// The link's follow routine and text handling for one round (steps a-f); the cookie is
// returned through cookie_out for the put-link call. 0 or an error, state's path dropped.
int walk_link_round(lookup_state* state, path_pair* link, void** cookie_out);
void walk_put_link(lookup_state* state, path_pair* link, void* cookie);
// Whether an inode is a link the walk follows (sets the cached not-a-link bit otherwise).
bool inode_is_link_to_follow(inode_record* inode);
// Whether an inode can be searched (sets the cached bit when it has a lookup routine).
bool inode_can_lookup(inode_record* inode);

// Lookup entry points.
int walk_lookup_at(int descriptor, const char* name, u32 flags, lookup_state* state);
int walk_lookup(int descriptor, const char* name, u32 flags, lookup_state* state);
int user_path_lookup_empty_ok(int descriptor, const char* user_name, u32 flags, path_pair* out, int* empty_out);
int user_path_lookup(int descriptor, const char* user_name, u32 flags, path_pair* out);
int path_lookup_kernel(const char* name, u32 flags, path_pair* out);
int path_lookup_parent_kernel(const char* name, lookup_state* state);
int path_lookup_under_root(direntry* root_entry, mount_public* root_mount, const char* name, u32 flags,
                           path_pair* out);
int walk_user_parent(int descriptor, const char* user_name, lookup_state* state, char** name_out);

constexpr int descriptor_cwd = -100;
// -10 tells the retry logic to repeat the lookup in locked mode; -66 an automount refusal.
constexpr int walk_retry_locked = -echild;
constexpr int eremote = 66;
constexpr u32 inode_flag_dead = 0x10;

}  // namespace kern
