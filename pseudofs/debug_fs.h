#pragma once
// The debug file system: one instance, made at its first mount and kept from then on, whose
// root only the administrator may enter. Besides its fixed listings, subsystems add
// directories and files of their own; an entry lives until its owner removes it.
#include "base/types.h"

namespace kern {

struct direntry;
struct file_ops;
struct fs_type_record;

extern fs_type_record debug_fs_type;

// The instance exists (a mount was made): entries added now are seen.
bool debug_fs_ready();
// A directory or a file under parent (null: the root); the file's inode carries data as its
// private pointer. The entry, or an error pointer (-17 when the name exists).
direntry* debug_fs_dir_create(const char* name, direntry* parent);
direntry* debug_fs_file_create(const char* name, u16 mode, direntry* parent, void* data, const file_ops* ops);
// Removes an entry made above (a directory once its own entries are gone).
void debug_fs_remove(direntry* entry);

// Removes the entry of that name under parent, when there is one.
void debug_fs_remove_named(direntry* parent, const char* name);

#if !KERN_IMAGE
// Host tests: the instance lived in memory that is gone; the next mount makes a new one.
void debug_fs_forget();
#endif

}  // namespace kern
