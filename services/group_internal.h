#pragma once
// What the group core's files share among themselves.
#include "services/control_group.h"

namespace kern {

struct direntry_ops;
struct inode_ops;
struct file_ops;
struct superblock_ops;

extern const superblock_ops group_super_ops;
extern const direntry_ops group_entry_ops;
extern const inode_ops group_dir_inode_ops;
extern const file_ops group_control_file_ops;

void group_init(control_group* g);
void group_hierarchy_init(group_hierarchy* h);
int group_hierarchy_id_get(group_hierarchy* h);
void group_hierarchy_id_put(group_hierarchy* h);

// A fresh inode of the group file system, owned by the caller's file-system ids.
inode_record* group_inode_new(superblock_record* sb, u16 mode);
// Removes the regular files of a group's directory and makes the core's and the bound
// subsystems' files again; the directory's inode mutex and the hierarchy mutex are held.
int group_files_populate(control_group* g);
// The group a control file belongs to, and its description.
control_group* group_of_file_entry(const direntry* entry);
const group_control_file* group_file_of_entry(const direntry* entry);
// Membership sets: the initial set (start-up), links for every set to a new hierarchy's top
// group (preallocated, then linked under membership_lock), and their removal when it goes.
int membership_init();
int membership_links_prealloc(list_node* spare);
void membership_links_free(list_node* spare);
void membership_link_all(control_group* top, list_node* spare);
void membership_unlink_all(control_group* top);
// Every set whose slot id holds `from` gets `to` there and moves to its new bucket (a
// loadable subsystem coming or going, on the dummy hierarchy).
void membership_slot_replace(int id, group_subsystem_state* from, group_subsystem_state* to);
// The thread-id and process-id listings.
extern const group_control_file group_listing_files[2];
// The core's own files.
int group_core_files_add(control_group* g);

}  // namespace kern
