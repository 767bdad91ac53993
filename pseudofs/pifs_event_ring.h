#pragma once
// A ring of 250 time-stamped events for tracing by hand: a caller claims a slot, fills in its
// kind and values, and the ring is printed newest first when asked.
#include "base/types.h"

namespace kern {

struct eventring_slot {
    u64 timestamp_ns;
    u32 kind;  // 0..5
    u32 first;
    u32 second;
} __attribute__((packed));
static_assert(sizeof(eventring_slot) == 20);

constexpr u32 eventring_slots = 250;
extern eventring_slot eventring[eventring_slots];
extern s32 eventring_counter;

// The next slot, stamped with this CPU's clock and its first value cleared.
eventring_slot* eventring_claim();
void eventring_print_one(const eventring_slot* slot);
void eventring_print_all();
// Clears the first byte of the buffer and prints the ring; 0.
int eventring_dump(char* buffer);

}  // namespace kern
