#pragma once
// The partition table of a disk's first sector: four primary entries, and an extended entry
// whose chain of table sectors holds one logical partition each. Entries that overlap an
// earlier one, start in the table sector, or reach past the end of the disk are dropped, and a
// chain that loops or runs on ends, so that no partition ever names sectors outside the disk.
#include "base/types.h"

namespace kern {

struct disk_partition_record {
    u32 number;    // 1..4 primary, 5.. logical
    u8 type;
    u8 bootable;
    u64 start;     // sectors
    u64 count;
};

constexpr u32 partition_table_sector_size = 512;
constexpr int partition_logical_max = 60;

// Reads one 512-byte sector into buffer: 0 or a negative error.
using partition_sector_reader = int (*)(void* context, u64 sector, u8* buffer);

// The partitions found (up to max, in number order), 0 without a table, or the read error of the
// first sector.
int mbr_partitions_scan(partition_sector_reader read, void* context, u64 capacity, disk_partition_record* out,
                        int max);

}  // namespace kern
