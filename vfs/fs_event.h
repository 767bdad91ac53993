#pragma once
// File-system events for the notification groups watching an inode or a mount. Until the
// notification core exists nothing watches: events are dropped (vfs/fs_event_least.cpp), and
// tests may install a recorder.
#include "base/types.h"

namespace kern {

constexpr int fs_event_data_path = 1;
constexpr int fs_event_data_inode = 2;

// Target is the inode (or mount); data of the given kind; name and cookie may be null and 0.
int fs_event_dispatch(void* target, u32 mask, const void* data, int data_kind, const char* name, u32 cookie);
// A fresh cookie pairing a moved-from and a moved-to event.
u32 fs_event_cookie_next();

// Tests: called for every dispatched event when set.
extern void (*fs_event_recorder)(void* target, u32 mask, const char* name, u32 cookie);

}  // namespace kern
