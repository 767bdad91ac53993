#pragma once
// Wake-up sources: while a source is active the system must not suspend. A source is held
// until released, or active for a while after a timed event. Every event counts, so a sleep
// can be refused when events came after the count it was started from. Every routine accepts
// a null source.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {

struct wake_source {
    char name[32];
    u32 active;            // atomic: 1 while held or inside a timed event
    u32 hold_count;        // atomic: times it went active
    spinlock lock;         // over the fields below and the active flag's changes
    s64 last_activity_ns;  // monotonic time of the last hold, event or release
    wheel_timer timer;     // the end of a timed event
    u32 timed_until;       // tick the timed event ends at (while timed)
    bool timed;
    bool timer_used;       // armed at least once: unregistering must wait for it
    bool registered;
    list_node link;        // on the registered sources
};

// Fills in a caller's record (not registered).
void wake_source_init(wake_source* source, const char* name);
// A named, registered source, or null without memory; destroy unregisters and frees it.
wake_source* wake_source_create(const char* name);
void wake_source_destroy(wake_source* source);
void wake_source_register(wake_source* source);
// Ends any timed event and takes the source off the list; it no longer holds anything.
void wake_source_unregister(wake_source* source);

void wakeup_hold(wake_source* source);
void wakeup_release(wake_source* source);
// Active for ms milliseconds from now (or until a later end already set); a hold outlasts it.
void wakeup_event_timed(wake_source* source, u32 ms);
inline bool wake_source_active(const wake_source* s) { return s && __atomic_load_n(&s->active, __ATOMIC_ACQUIRE); }
// Sources active now, over all of them.
u32 wake_sources_active();

// The event count: false while an event is in progress (a source active), else true with the
// count. Saving a count fails (false) when events came since it was read or one is in progress.
bool wakeup_events_read(u32* count);
bool wakeup_events_save(u32 count);
// Reads the count once no event is in progress (sleeping meanwhile): 0, or -4 when a signal
// ends the wait.
int wakeup_events_read_wait(u32* count);
// Set by a successful save: a suspend then checks, at its last step, whether events came since.
extern u8 wakeup_events_check_enabled;
// With the check enabled: whether an event is in progress or came after the saved count.
bool wakeup_pending();
// The sleep worker's test before each attempt: nonzero when no wake-up source is active.
int sleep_readiness_check();

}  // namespace kern
