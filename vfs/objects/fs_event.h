#pragma once
// File-system events for the notification groups watching an inode or a mount. Until the
// notification core exists nothing watches: events are dropped (vfs/objects/fs_event_least.cpp), and
// tests may install a recorder.
#include "base/types.h"

namespace kern {

constexpr int fs_event_data_path = 1;
constexpr int fs_event_data_inode = 2;

// Event bits of the mask.
constexpr u32 fs_event_opened = 0x20;
constexpr u32 fs_event_created = 0x100;
constexpr u32 fs_event_on_child = 0x08000000;
constexpr u32 fs_event_is_dir = 0x40000000;

struct direntry;
struct path_pair;

// Target is the inode (or mount); data of the given kind; name and cookie may be null and 0.
int fs_event_dispatch(void* target, u32 mask, const void* data, int data_kind, const char* name, u32 cookie);
// An event about an entry to the watchers of its parent directory, with the entry's name; path
// may be null (the entry is then the one given).
void fs_event_parent_notify(const path_pair* path, direntry* entry, u32 mask);
// A fresh cookie pairing a moved-from and a moved-to event.
u32 fs_event_cookie_next();

// Tests: called for every dispatched event when set.
extern void (*fs_event_recorder)(void* target, u32 mask, const char* name, u32 cookie);

}  // namespace kern
