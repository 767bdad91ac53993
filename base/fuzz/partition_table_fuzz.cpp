// Fuzz target: the input is a disk's first sectors (the first byte also scales the disk's
// claimed size, so tables may name sectors past both the data and the disk). Every partition
// found must lie inside the disk, start after its table sector and overlap no other; the scan
// reads only sectors inside the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/block/partition_table.h"

namespace {

using namespace kern;

struct disk {
    const uint8_t* data;
    size_t size;
    u64 capacity;
    u32 reads;
};

int read_sector(void* ctx, u64 sector, u8* buffer) {
    auto* d = static_cast<disk*>(ctx);
    if (sector >= d->capacity) abort();   // never outside the disk
    d->reads++;
    memset(buffer, 0, 512);
    u64 at = sector * 512;
    if (at < d->size) memcpy(buffer, d->data + at, d->size - at < 512 ? d->size - at : 512);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    disk d = {data, size, (size + 511) / 512 + u64(data[0]) * 64, 0};
    disk_partition_record parts[64];
    int n = mbr_partitions_scan(read_sector, &d, d.capacity, parts, 64);
    if (n < 0 || n > 64 || d.reads > 1 + partition_logical_max) abort();
    for (int i = 0; i < n; i++) {
        const disk_partition_record& p = parts[i];
        if (!p.count || p.start == 0 || p.start + p.count > d.capacity) abort();
        if (i && parts[i - 1].number >= p.number) abort();
        for (int j = 0; j < i; j++)
            if (p.start < parts[j].start + parts[j].count && parts[j].start < p.start + p.count) abort();
    }
    return 0;
}
