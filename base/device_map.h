#pragma once
// The device-number map: which device object serves a device number. Drivers add ranges with
// a match callback (returns the object) and a lock callback (takes a reference on it, 0 or
// negative); a lookup picks the narrowest range holding the number. When nothing serves a
// number the map's probe runs once (e.g. to load a module) and the lookup looks again.
//
//   slots[major % 255] -> [range 1] -> [range 16] -> [range 4096] -> ...   (narrowest first)
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct device_object;
struct module_record;

using device_map_match_fn = device_object* (*)(u32 dev, int* index, void* data);
using device_map_lock_fn = int (*)(u32 dev, void* data);
using device_map_probe_fn = void (*)(u32 dev);

struct device_map_range {
    device_map_range* next;
    u32 dev;
    u32 range;
    module_record* owner;
    device_map_match_fn match;
    device_map_lock_fn lock;
    void* data;
};

constexpr u32 device_map_slots = 255;

struct device_number_map {
    device_map_range* slots[device_map_slots];
    sleeping_mutex mutex;
    device_map_probe_fn probe;
};

void device_map_init(device_number_map* map, device_map_probe_fn probe);
// Adds [dev, dev + range): 0, -22 for an empty or wrapping range, -12.
int device_map_add(device_number_map* map, u32 dev, u32 range, module_record* owner,
                   device_map_match_fn match, device_map_lock_fn lock, void* data);
// Removes the range added with exactly these numbers (every slot it reached).
void device_map_remove(device_number_map* map, u32 dev, u32 range);
// The object serving dev (with the reference its lock callback took) and the number's index
// within its range, or null.
device_object* device_map_lookup(device_number_map* map, u32 dev, int* index);

}  // namespace kern
