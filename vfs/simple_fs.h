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
