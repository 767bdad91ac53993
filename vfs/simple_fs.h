#pragma once
// Ready-made routines for simple file systems: attribute handling for inodes that live in
// memory, superblock set-up from a table of files, pseudo mounts, pinned internal mounts,
// directories kept entirely in the entry cache, and bounded buffer copies.
#include "base/types.h"

namespace kern {

struct direntry;
struct attr_change_request;

int memfs_setattr(direntry* entry, attr_change_request* request);

}  // namespace kern

namespace kern {

struct fs_type_record;
struct superblock_ops;
struct direntry_ops;

// A superblock of a file system that users never mount (pipes, anonymous files): its root
// entry with a new reference, or an error value.
direntry* memfs_mount_pseudo(fs_type_record* type, const char* root_name, const superblock_ops* ops,
                             const direntry_ops* entry_ops, u32 magic);

}  // namespace kern
