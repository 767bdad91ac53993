#include "base/boot_memory_map.h"

namespace kern {
namespace {

// Of two types claiming the same bytes: anything beats usable; else the higher number.
u32 stronger_type(u32 a, u32 b) {
    if (a == firmware_map_usable) return b;
    if (b == firmware_map_usable) return a;
    return a > b ? a : b;
}

u64 entry_end(const firmware_map_entry& e) {
    u64 end = e.base + e.length;
    return end < e.base ? ~u64(0) : end;  // wraps past 2^64: clip
}

}  // namespace

// Walk the line from cut to cut (every entry's start and end is a cut); each piece between two
// cuts gets the strongest type of the entries covering it, and equal neighbours merge:
//
//   usable   |=========|                  pieces: |usable|resv|resv|
//   reserved      |=========|             result: |usable|reserved |
//
// No scratch arrays (this runs on the boot stack): each step scans the entries for the next cut.
u32 boot_memory_map_sanitize(const firmware_map_entry* entries, u32 count, boot_memory_map* map) {
    map->count = 0;
    map->given = count;
    map->dropped = 0;
    if (count > firmware_map_max) {
        map->dropped = count - firmware_map_max;
        count = firmware_map_max;
    }
    bool any = false;
    u64 pos = ~u64(0);
    for (u32 i = 0; i < count; i++) {
        if (entries[i].length == 0) {
            map->dropped++;
            continue;
        }
        any = true;
        if (entries[i].base < pos) pos = entries[i].base;
    }
    while (any) {
        u64 next = pos;
        for (u32 i = 0; i < count; i++) {
            if (entries[i].length == 0) continue;
            u64 a = entries[i].base, b = entry_end(entries[i]);
            if (a > pos && (next == pos || a < next)) next = a;
            if (b > pos && (next == pos || b < next)) next = b;
        }
        if (next == pos) break;  // no cut beyond pos: done
        u32 type = 0;
        bool covered = false;
        for (u32 i = 0; i < count; i++) {
            if (entries[i].length && entries[i].base <= pos && entry_end(entries[i]) >= next) {
                type = covered ? stronger_type(type, entries[i].type) : entries[i].type;
                covered = true;
            }
        }
        if (covered) {  // else a hole
            memory_range* last = map->count ? &map->ranges[map->count - 1] : nullptr;
            if (last && last->end == pos && last->type == type)
                last->end = next;
            else
                map->ranges[map->count++] = {pos, next, type};
        }
        pos = next;
    }
    return map->count;
}
u32 boot_memory_map_read(const boot_param_block* block, boot_memory_map* map) {
    return boot_memory_map_sanitize(block->firmware_map, block->firmware_map_count, map);
}

u64 boot_memory_map_total(const boot_memory_map* map, u32 type) {
    u64 sum = 0;
    for (u32 i = 0; i < map->count; i++)
        if (map->ranges[i].type == type) sum += map->ranges[i].end - map->ranges[i].start;
    return sum;
}

const char* boot_memory_type_name(u32 type) {
    switch (type) {
    case 1: return "usable";
    case 2: return "reserved";
    case 3: return "ACPI data";
    case 4: return "ACPI NVS";
    case 5: return "unusable";
    default: return "other";
    }
}

}  // namespace kern
