#pragma once
// The tunables tree: a directory of the process-information file system under which the
// subsystems publish their settings. A registered table becomes one file per entry, read and
// written through the entry's handler; directories on the way are made on demand and shared
// between registrants, and unregistration waits for the calls running through the table.
#include "base/lib/rbtree.h"
#include "base/percpu.h"
#include "base/types.h"
#include "core/kernel/setting.h"

namespace kern {

struct completion_record;
struct namespace_set;
struct open_file;
struct tunables_dir;
struct tunables_header_record;
struct tunables_root_record;
struct tunables_set;

struct tunables_node {
    rbtree_node tree;
    tunables_header_record* header;
};

struct tunables_header_record {
    tunable_entry* table;
    s32 used;           // uses taken under the lock, and every use once the per-CPU counts are folded
    // Uses taken and given back without the lock, by the CPU they ran on (one CPU's count may go
    // below 0 when a use ends elsewhere): only their sum means anything. Unregistration refuses
    // new uses, waits until every use that missed the refusal is counted, then folds them here.
    s32 cpu_uses[max_cpus];
    bool uses_folded;
    s32 count;          // the registration and every inode of one of its entries
    s32 registrations;  // 1, plus for a directory one per header in it and one per walk holding it
    completion_record* unregister_wait;  // null while registered
    tunable_entry* given_table;
    tunables_root_record* root;
    tunables_set* set;
    tunables_dir* parent;
    tunables_node* nodes;  // one per entry
    tunable_entry* owned_table;  // a copy made by the nested-table split, freed with the header
};

struct tunables_dir {
    tunables_header_record header;
    rbtree_root tree;
};

// A tree of its own, for settings that differ per namespace. The root set's directories carry
// link entries standing for what a set publishes, so a caller's walk of the root set lands in
// the directory of its own set.
struct tunables_set {
    int (*visible)(tunables_set* set);  // non-zero when the caller sees this set; may be null
    tunables_dir dir;
};

// Link entries point at a root: it says which of its sets a caller uses and, optionally, the
// mode a caller gets for an entry.
struct tunables_root_record {
    tunables_set* default_set;
    tunables_set* (*lookup)(tunables_root_record* root, namespace_set* ns);       // may be null
    u16 (*permissions)(tunables_root_record* root, namespace_set* ns, const tunable_entry* entry);  // may be null
};

extern tunables_set tunables_root_set;
extern tunables_root_record tunables_root;

// The core registration: a table under a slash-separated path of the set; null on failure.
tunables_header_record* tunables_table_register_core(tunables_set* set, const char* path, tunable_entry* table);
tunables_header_record* tunables_register_path(const char* path, tunable_entry* table);
tunables_header_record* tunables_table_register(tunable_entry* table);
// Registration of a table that may nest tables (entries with a child): each level's files
// become one header under the path the nesting gives. components: null-terminated names.
tunables_header_record* tunables_register_paths(tunables_set* set, const char* const* components,
                                                tunable_entry* table);
tunables_header_record* tunables_register_paths_root(const char* const* components, tunable_entry* table);
// A set of its own under a root (which must outlive it); retire it once its tables are gone.
void tunables_set_init(tunables_set* set, tunables_root_record* root, int (*visible)(tunables_set*));
void tunables_set_retire(tunables_set* set);
// Follows a link entry into the caller's set: on success the use taken on *header moves to the
// target's header and *entry becomes the target. -2 when the target is missing or going.
int tunables_link_follow(tunables_header_record** header, const tunable_entry** entry, namespace_set* ns);
// How many headers a table needs: 1 for a table without nesting.
u32 tunables_subheader_count(const tunable_entry* table);
void tunables_table_unregister(tunables_header_record* header);
// The owner of a value tells pollers it changed; a null record is accepted.
void tunables_poll_notify(tunable_poll* poll);
void tunables_poll_init(tunable_poll* poll);
// A tunable file's read (write 0) or write through its entry's handler: bytes moved, or a
// negative error.
long tunables_rw(open_file* file, char* buffer, u32 count, s64* position, int write);
// Drops an inode's reference (inode eviction).
void tunables_header_put(tunables_header_record* header);
// Caller's access to an entry: mask 2 write, 4 read, 1 execute; 0 or -13. The root's
// permissions operation, when it has one, gives the mode in place of the entry's.
int tunables_access_check(tunables_root_record* root, const tunable_entry* entry, int mask);
// Start-up: the tree's directory and the kernel's tunables.
int tunables_init();
int tunables_kernel_register();

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
// Host tests: an empty tree again (their allocator's memory is new in every test).
void tunables_reset();
#endif
}  // namespace kern
