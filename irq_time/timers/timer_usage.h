#pragma once
// A census of timer expiries while switched on: each expiry of a wheel or precise timer is
// counted under (timer, start site, callback, starting process id), so that one can see which
// code arms timers how often. Its control file switches it on ("1") and off ("0") and shows
// the counts.
#include "base/types.h"

namespace kern {

struct open_file;
struct inode_record;
struct text_iterator;

constexpr u32 timer_usage_capacity = 1024;
constexpr u32 timer_usage_buckets = 512;

struct timer_usage_entry {
    timer_usage_entry* next;
    uptr timer;
    uptr start_site;
    uptr callback;
    s32 pid;
    u32 count;
    u32 deferrable;
    char name[16];
};

extern u32 timer_statistics_active;
extern u32 timer_usage_count;
extern u32 timer_usage_overflow;

// Counts one expiry (timers that carry a start site).
void timer_usage_note(const void* timer, s32 pid, uptr start_site, uptr callback, const char* name, u32 deferrable);
// Fills a timer's start fields from the running task when statistics are on and no start site
// is recorded yet.
void timer_usage_start_note(uptr* start_site, s32* start_pid, char* start_name, uptr site);

int timer_usage_open(inode_record* inode, open_file* file);
long timer_usage_write(open_file* file, const char* user_buffer, u32 count, s64* position);
int timer_usage_show(text_iterator* it, void* data);
int timer_usage_release(inode_record* inode, open_file* file);
// The symbol name of an address, or the address as a number when it has none.
void timer_usage_print_symbol(text_iterator* it, uptr address);

}  // namespace kern
