/*
 * Files device-number ranges in hash chains by major number and finds the narrowest one that will
 * serve a number. A range reaching several majors has an entry in the chain of each, all cut from
 * one allocation. Lookup picks an entry under the map's mutex, pins its module and runs its lock
 * callback, then calls match with the mutex released. The mutex can sleep, so callers must be able
 * to.
 */
#include "base/device_map.h"

#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"
#include "services/module.h"

namespace kern {

namespace {

// A range can cross a major boundary: dev 0x8ffff0 with range 0x20 ends at 0x90000f, so majors 8
// and 9 give 2. Past 255 majors the slots repeat, and a further entry would only double one
// already there.
u32 majors_spanned(u32 dev, u32 range) {
    u32 n = ((dev + range - 1) >> 20) - (dev >> 20) + 1;
    return n > device_map_slots ? device_map_slots : n;
}

}  // namespace

void device_map_init(device_number_map* map, device_map_probe_fn probe) {
    for (auto& s : map->slots) s = nullptr;
    mutex_init(&map->mutex);
    map->probe = probe;
}

int device_map_add(device_number_map* map, u32 dev, u32 range, module_record* owner,
                   device_map_match_fn match, device_map_lock_fn lock, void* data) {
    // Zero needs its own test: with dev 0 the sum would be 0xffffffff and pass as no wrap.
    if (range == 0 || dev + range - 1 < dev)
        return -einval;
    u32 n = majors_spanned(dev, range);
    auto* p = static_cast<device_map_range*>(sized_alloc(sizeof(device_map_range) * n, alloc_kernel));
    if (!p)
        return -enomem;
    // One entry per major reached; the first carries the allocation.
    for (u32 i = 0; i < n; i++) p[i] = {nullptr, dev, range, owner, match, lock, data};
    mutex_acquire(&map->mutex);
    for (u32 i = 0; i < n; i++) {
        // Majors 1 and 256 share slot 1, so lookup must compare whole numbers. Of equally wide
        // ranges the newest goes in front and is tried first.
        device_map_range** s = &map->slots[((dev >> 20) + i) % device_map_slots];
        while (*s && (*s)->range < range) s = &(*s)->next;
        p[i].next = *s;
        *s = &p[i];
    }
    mutex_release(&map->mutex);
    return 0;
}

void device_map_remove(device_number_map* map, u32 dev, u32 range) {
    if (range == 0 || dev + range - 1 < dev)
        return;
    u32 n = majors_spanned(dev, range);
    device_map_range* found = nullptr;
    mutex_acquire(&map->mutex);
    for (u32 i = 0; i < n; i++) {
        for (device_map_range** s = &map->slots[((dev >> 20) + i) % device_map_slots]; *s; s = &(*s)->next) {
            device_map_range* p = *s;
            // Of two identical adds the newest stands first in each chain, so every slot gives up
            // an entry of the same allocation, which can then be freed whole.
            if (p->dev == dev && p->range == range) {
                *s = p->next;
                if (i == 0)
                    found = p;
                break;
            }
        }
    }
    mutex_release(&map->mutex);
    object_free(found);
}

device_object* device_map_lookup(device_number_map* map, u32 dev, int* index) {
    // best: width of the narrowest range tried so far whose match gave nothing; a retry only
    // considers narrower ones, so a match that keeps failing cannot loop.
    u32 best = ~0u;
    bool probed = false;
    for (;;) {
        mutex_acquire(&map->mutex);
        device_map_range* hit = nullptr;
        for (device_map_range* p = map->slots[(dev >> 20) % device_map_slots]; p; p = p->next) {
            if (p->dev > dev || p->dev + p->range - 1 < dev)
                continue;
            // After a 16-wide range fails, best is 15 and the walk ends at the next entry of 16 or
            // more, as the rest of the chain is no narrower.
            if (p->range - 1 >= best)
                break;
            if (!module_ref_try_get(p->owner))
                continue;
            // Runs with the map's mutex held, so a lock callback must not call back into the map.
            if (p->lock && p->lock(dev, p->data) < 0) {
                module_ref_put(p->owner);
                continue;
            }
            hit = p;
            break;
        }
        if (hit) {
            best = hit->range - 1;
            *index = int(dev - hit->dev);
            // Copied out because the entry may be removed and freed once the mutex is released.
            device_map_match_fn match = hit->match;
            void* data = hit->data;
            module_record* owner = hit->owner;
            mutex_release(&map->mutex);
            device_object* obj = match(dev, index, data);
            module_ref_put(owner);
            if (obj)
                return obj;
            continue;
        }
        mutex_release(&map->mutex);
        if (probed || !map->probe)
            return nullptr;
        // The probe runs without the mutex, so it can add ranges to this map.
        probed = true;
        map->probe(dev);
    }
}

}  // namespace kern
