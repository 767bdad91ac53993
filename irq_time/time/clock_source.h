#pragma once
// Clock sources: free-running counters that time keeping reads between ticks, kept in a list
// by rating; the best (or the one the user named) is handed to time keeping.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct clock_source_record {
    u64 (*read)(clock_source_record* cs);
    u64 last_cycle;
    u64 mask;
    u32 multiplier;
    u32 shift;
    u64 max_idle_ns;
    u32 max_adjustment;
    const char* name;
    list_node link;
    s32 rating;
    int (*enable)(clock_source_record* cs);
    void (*disable)(clock_source_record* cs);
    u32 flags;
    void (*suspend)(clock_source_record* cs);
    void (*resume)(clock_source_record* cs);
    list_node watchdog_link;
    u64 watchdog_clock_sample;
    u64 watchdog_reference_sample;
};

constexpr u32 clock_source_continuous = 0x01;
constexpr u32 clock_source_must_verify = 0x02;
constexpr u32 clock_source_watchdog_sampled = 0x10;
constexpr u32 clock_source_valid_for_hres = 0x20;
constexpr u32 clock_source_unstable = 0x40;
constexpr u32 clock_source_suspend_nonstop = 0x80;

extern clock_source_record* clock_source_current;
extern char clock_source_override_name[32];
extern u32 clock_sources_ready;
extern clock_source_record tick_clock_source;

void clock_mult_shift_compute(u32* multiplier, u32* shift, u32 from, u32 to, u32 max_seconds);
void clock_source_set_freq(clock_source_record* cs, u32 scale, u32 frequency);
u64 clock_source_max_idle_ns(const clock_source_record* cs);
int clock_source_add(clock_source_record* cs);
int clock_source_add_with_freq(clock_source_record* cs, u32 scale, u32 frequency);
void clock_source_remove(clock_source_record* cs);
void clock_source_rating_change(clock_source_record* cs, s32 rating);
void clock_source_flag_unstable(clock_source_record* cs);
void clock_sources_pause();
void clock_sources_continue();
void clock_watchdog_reset_request();
// The watchdog thread's body: unstable sources leave the watchdog, are re-rated to 0 and
// selection runs again.
void clock_watchdog_rerate();
// Allows selection (end of start-up) and selects the best source.
void clock_sources_start();

// Settings-file texts; the store returns count or -22.
int clock_source_available_show(char* buf);
int clock_source_current_show(char* buf);
long clock_source_current_store(const char* buf, u32 count);
// The files under devices/system/clock_source/source0 of the kernel-object tree.
int clock_source_files_publish();

u64 tick_clock_source_read(clock_source_record* cs);
u64 tick_count_read64();

}  // namespace kern
