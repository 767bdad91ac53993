#pragma once
// The tunables tree: a directory of the process-information file system under which the
// subsystems publish their settings. A registered table becomes one file per entry, read and
// written through the entry's handler; directories on the way are made on demand and shared
// between registrants, and unregistration waits for the calls running through the table.
#include "base/lib/rbtree.h"
#include "base/types.h"
#include "core/kernel/setting.h"

namespace kern {

struct completion_record;
struct tunables_dir;
struct tunables_header_record;

struct tunables_node {
    rbtree_node tree;
    tunables_header_record* header;
};

struct tunables_header_record {
    tunable_entry* table;
    s32 used;           // calls running outside the lock
    s32 count;          // the registration and every inode of one of its entries
    s32 registrations;  // 1, plus for a directory one per header in it and one per walk holding it
    completion_record* unregister_wait;  // null while registered
    tunable_entry* given_table;
    tunables_dir* parent;
    tunables_node* nodes;  // one per entry
    tunable_entry* owned_table;  // a copy made by the nested-table split, freed with the header
};

struct tunables_dir {
    tunables_header_record header;
    rbtree_root tree;
};

tunables_header_record* tunables_register_path(const char* path, tunable_entry* table);
tunables_header_record* tunables_table_register(tunable_entry* table);
// Registration of a table that may nest tables (entries with a child): each level's files
// become one header under the path the nesting gives. components: null-terminated names.
tunables_header_record* tunables_register_paths(const char* const* components, tunable_entry* table);
// How many headers a table needs: 1 for a table without nesting.
u32 tunables_subheader_count(const tunable_entry* table);
void tunables_table_unregister(tunables_header_record* header);
// The owner of a value tells pollers it changed; a null record is accepted.
void tunables_poll_notify(tunable_poll* poll);
void tunables_poll_init(tunable_poll* poll);
// Drops an inode's reference (inode eviction).
void tunables_header_put(tunables_header_record* header);
// Caller's access to an entry: mask 2 write, 4 read, 1 execute; 0 or -13.
int tunables_access_check(const tunable_entry* entry, int mask);
// Start-up: the tree's directory and the kernel's tunables.
int tunables_init();
int tunables_kernel_register();
extern tunables_dir tunables_root_dir;

}  // namespace kern

namespace kern {
#if !KERN_IMAGE
// Host tests: an empty tree again (their allocator's memory is new in every test).
void tunables_reset();
#endif
}  // namespace kern
