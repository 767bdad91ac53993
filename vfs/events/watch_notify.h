#pragma once
// Watch-descriptor notification: an instance file whose group holds inode watches, each with a
// small identifier; reads return records of a fixed 16-byte header and a padded name.
#include "base/types.h"
#include "vfs/events/notify.h"

namespace kern {

struct file_ops;

struct watch_mark {
    notify_mark mark;  // first: the core hands back the embedded mark
    s32 id;            // -1 until assigned and again after removal
};

struct watch_event_private {
    notify_event_private base;
    s32 id;
};

// Limits: queued events per instance, instances and watches per user.
extern s32 watch_max_queued_events;
extern s32 watch_max_instances;
extern s32 watch_max_watches;

long watch_notify_init_flags_call(u32 flags);
long watch_notify_init_call();
long watch_add_call(int fd, const char* user_path, u32 mask);
long watch_remove_call(int fd, s32 id);

extern const file_ops watch_notify_file_ops;
extern const notify_group_ops watch_notify_group_ops;

// The record length of an event: 16 and the padded name.
u32 watch_record_size(const notify_event* event);
// Tests: called by an add between missing a mark and adding its own.
extern void (*watch_add_race_hook)();
// The instance's mark holding an id, with a reference (tests).
watch_mark* watch_mark_by_id(notify_group* group, s32 id);

}  // namespace kern
