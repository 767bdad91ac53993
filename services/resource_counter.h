#pragma once
// Hierarchical resource counters: the use of one resource by a group, against a limit. Every
// charge is passed up to the ancestors, so a group's usage holds its descendants' and any
// ancestor's limit can refuse it.
//
//   root    usage 12k  limit max
//    `- a   usage 12k  limit 16k     charge(b, 8k): b accepts, a refuses -> b undone,
//        `- b  usage 4k  limit max                  a's failure count + 1, failing = a
//
// Each counter has its own lock. A walk takes one lock at a time, bottom-up, with interrupts
// off, so that a charge or uncharge from interrupt context (page freeing) cannot deadlock with
// a walk on the same CPU.
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

// Unlimited.
constexpr s64 resource_max = 0x7fffffffffffffffll;

struct resource_counter {
    u64 usage;
    u64 max_usage;  // highest usage seen; only a write lowers it
    s64 limit;
    s64 soft_limit;
    u64 failcnt;  // charges refused
    spinlock lock;
    resource_counter* parent;  // null at the top
};

// Members as control files address them.
enum resource_member : int {
    resource_usage = 0,
    resource_max_usage = 1,
    resource_limit = 2,
    resource_soft_limit = 3,
    resource_failcnt = 4,
};

// Prints a value into a 64-byte buffer: the text's length.
using resource_format_fn = int (*)(u64 value, char* buffer);
// Turns a control file's text into a value: 0, or nonzero for text it refuses.
using resource_parse_fn = int (*)(const char* text, u64* value);

// The owner's record is zeroed; this sets up the lock and the parent and makes both limits
// resource_max.
void resource_counter_init(resource_counter* counter, resource_counter* parent);

// One counter, lock held: 0, or -12 (failure count + 1) when the amount does not fit.
int resource_counter_charge_locked(resource_counter* counter, unsigned long amount);
// From the counter to the top: 0, or -12 with *failing the first counter that refused and no
// counter left charged.
int resource_counter_charge(resource_counter* counter, unsigned long amount, resource_counter** failing);
// Charges every level even past its limit: -12 with *failing the first that refused, else 0.
int resource_counter_charge_nofail(resource_counter* counter, unsigned long amount, resource_counter** failing);

// One counter, lock held: more than the usage warns and takes the usage to 0.
void resource_counter_uncharge_locked(resource_counter* counter, unsigned long amount);
void resource_counter_uncharge(resource_counter* counter, unsigned long amount);

// A member's value, read under the counter's lock.
u64 resource_counter_read(resource_counter* counter, int member);
// A control file's read: the member as the formatter prints it (decimal and a newline without
// one), from *position: bytes copied, 0 at the end, -22 or -14 from the copy.
long resource_counter_read_u64(resource_counter* counter, int member, void* user_buffer, u32 count,
                               s64* position, resource_format_fn format);
// A control file's write: the text through the parser, or as an unsigned decimal number
// without one; the limits hold at most resource_max. 0 or -22.
int resource_counter_write(resource_counter* counter, int member, const char* text, resource_parse_fn parse);

// The parser of limit files: "-1" is resource_max; otherwise a size with an optional k, m or g
// suffix, rounded up to a multiple of 4096, resource_max at most. 0 or -22.
int resource_limit_parse(const char* text, u64* value);

}  // namespace kern
