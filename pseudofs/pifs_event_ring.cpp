// The event ring and its printer.
#include "pseudofs/pifs_event_ring.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "sched/core/clock.h"

namespace kern {

// Records events in a fixed array that wraps around, and prints it to the log. Claiming bumps one
// shared atomic counter, whose remainder picks the slot, so concurrent callers get different
// counts without a lock; the printer works backwards from the same counter.
eventring_slot eventring[eventring_slots];
s32 eventring_counter;

eventring_slot* eventring_claim() {
    s32 value = __atomic_add_fetch(&eventring_counter, 1, __ATOMIC_RELAXED);
    u32 index;
    // Adding 1 to 2147483647 wraps to a negative count, which would not give a usable remainder.
    if (value < 0) {
        // Past the largest count: start over at the first slot.
        __atomic_store_n(&eventring_counter, 0, __ATOMIC_RELAXED);
        index = 0;
    } else {
        index = u32(value) % eventring_slots;
    }
    eventring_slot* slot = &eventring[index];
    slot->timestamp_ns = clock_local_ns();
    // The kind and second value keep what the slot's previous event left, so the caller must set
    // the ones it prints.
    slot->first = 0;
    return slot;
}

void eventring_print_one(const eventring_slot* slot) {
    u64 ns = slot->timestamp_ns;
    log_printf("%5llu.%06llu ", (unsigned long long)(ns / 1000000000), (unsigned long long)(ns / 1000 % 1000000));
    switch (slot->kind) {
    case 0: log_printf("mark %u\n", slot->first); break;
    case 1: log_printf("enter %#x\n", slot->first); break;
    case 2: log_printf("leave %#x = %d\n", slot->first, s32(slot->second)); break;
    case 3: log_printf("irq %u on cpu %u\n", slot->first, slot->second); break;
    case 4: log_printf("wake %u by %u\n", slot->first, slot->second); break;
    case 5: log_printf("value %u %u\n", slot->first, slot->second); break;
    default: break;
    }
}

void eventring_print_all() {
    s32 counter = __atomic_load_n(&eventring_counter, __ATOMIC_RELAXED);
    u32 newest = u32(counter) % eventring_slots;
    log_printf("event ring: newest slot %u of count %d\n", newest, counter);
    // Newest to oldest: newest .. 0, then 249 .. newest + 1.
    for (u32 n = 0; n < eventring_slots; n++) {
        // Adding eventring_slots keeps the unsigned subtraction from wrapping: with newest 3 and n
        // 4, (3 + 250 - 4) % 250 is 249.
        u32 i = (newest + eventring_slots - n) % eventring_slots;
        if (i % 10 == 0)
            voluntary_resched();
        eventring_print_one(&eventring[i]);
    }
}

int eventring_dump(char* buffer) {
    buffer[0] = 0;
    eventring_print_all();
    return 0;
}

}  // namespace kern
