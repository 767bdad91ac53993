#pragma once
// The firmware memory map as the kernel uses it: read from the boot block without trusting it
// (count capped at the table, zero-length entries dropped), sorted, overlaps clipped (where a
// usable and a non-usable range overlap the non-usable one wins; of two non-usable types the
// higher number), and adjacent ranges of one type merged.
#include "base/types.h"
#include "x86/cpu/boot_params.h"

namespace kern {

struct memory_range {
    u64 start;
    u64 end;  // exclusive; a range reaching 2^64 ends at the last representable byte
    u32 type;
};

// Each entry adds at most two boundaries, so the clipped map never exceeds this.
constexpr u32 boot_memory_map_max = 2 * firmware_map_max;

struct boot_memory_map {
    u32 count;
    u32 given;    // entries the block claimed
    u32 dropped;  // entries ignored: beyond the table or empty
    memory_range ranges[boot_memory_map_max];
};

// Builds the sanitised map from raw entries; returns the number of ranges.
u32 boot_memory_map_sanitize(const firmware_map_entry* entries, u32 count, boot_memory_map* map);
// Reads the map of a boot block (its count may claim more than the table holds).
u32 boot_memory_map_read(const boot_param_block* block, boot_memory_map* map);
// Bytes of the given type in a sanitised map.
u64 boot_memory_map_total(const boot_memory_map* map, u32 type);
const char* boot_memory_type_name(u32 type);

}  // namespace kern
