#pragma once
// The function profiler: per CPU, a hash of the functions the graph tracer saw entering, with
// hit counts and times, published as one statistics file per CPU, sorted by total time.
//
//   hash[1024] --> record --> record        pages: [next|used|record 0 .. record n-1] --> ...
//   (a record lives in a page of its CPU; entries take the next free one, never allocate)
#include "base/types.h"
#include "trace/trace_stat.h"

namespace kern {

struct graph_entry_info;
struct graph_return_info;

// A sum of squares of call times: 128 bits, so calls of seconds do not wrap it.
struct profile_square_sum {
    u64 low;
    u64 high;
};

struct profile_record {
    profile_record* next;
    profile_record** pprev;
    u32 function;
    u32 hits;
    u64 time;
    profile_square_sum time_squared;
};

struct profile_page {
    profile_page* next;
    u32 used;
    profile_record records[];
};
constexpr u32 profile_page_bytes = 4096;
constexpr u32 profile_records_per_page = (profile_page_bytes - sizeof(profile_page)) / sizeof(profile_record);

constexpr int profile_hash_size = 1024;

struct profile_cpu_stat {
    int recursion;
    profile_record** hash;
    profile_page* current;
    profile_page* first;
    profile_page* listed;   // the page the statistics walk is in
    stat_tracer_ops stat;
};

extern int profile_enabled;
extern int profile_hash_bits;
extern profile_cpu_stat profile_stats[];

// The switch file's two halves (user buffers); the value parsed and applied under the mutex.
long profile_enabled_write(const char* user_buffer, u32 count, s64* position);
long profile_enabled_read(char* user_buffer, u32 count, s64* position);
// Applies a new value of the switch: 0 or the allocation's or registration's error.
int profile_enable_set(unsigned long value);

int profile_graph_entry(graph_entry_info* info);
void profile_graph_return(graph_return_info* info);

int profile_stat_compare(void* a, void* b);
int profile_stat_show_record(text_iterator* it, profile_record* rec);
int profile_stat_header(text_iterator* it);
// The per-CPU statistics walk (the start and next operations of CPU `cpu`'s file).
profile_record* profile_stat_first(int cpu);
profile_record* profile_stat_following(int cpu, profile_record* rec);
// The variance column: (sum of squares - hits * average^2) / ((hits - 1) * 1000), never below 0.
u64 profile_variance(const profile_record* rec);

// The statistics files (one per CPU) and the switch file in the tracing directory.
int profile_files_create();

#if !KERN_IMAGE
void profile_forget();
#endif

}  // namespace kern
