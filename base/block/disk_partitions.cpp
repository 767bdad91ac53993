// A disk's partitions: read from its table through the whole-disk record, looked up by number
// and named after the disk.
#include "base/block/block_layer.h"
#include "base/block/disk_files.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {

namespace {

// One sector read into the page's start, waiting for it.
struct sector_reader {
    block_device_record* whole;
    page_record* page;
};

int read_sector(void* context, u64 sector, u8* buffer) {
    auto* c = static_cast<sector_reader*>(context);
    block_request* r = blockreq_alloc(alloc_kernel, 1);
    if (!r)
        return -enomem;
    block_sync_wait w{1, 0};
    r->device = c->whole;
    r->sector = sector;
    r->completion = block_sync_wait_done;
    r->private_data = &w;
    if (blockreq_add_page(r, c->page, partition_table_sector_size, 0) != partition_table_sector_size) {
        blockreq_put(r);
        return -eio;
    }
    blockreq_get(r);
    submit_block_io(0, r);
    int err = block_sync_wait_for(&w);
    blockreq_put(r);
    blockreq_put(r);
    if (!err)
        memcpy(buffer, page_address(c->page), partition_table_sector_size);
    return err;
}

}  // namespace

bool disk_partitionable(const block_disk* disk) {
    return (disk->minors > 1 || (disk->flags & disk_flag_extended_numbers)) &&
           !(disk->flags & disk_flag_no_partition_scan);
}

const disk_partition_record* disk_partition_find(const block_disk* disk, u32 number) {
    for (u32 i = 0; i < disk->partition_count; i++)
        if (disk->partitions[i].number == number)
            return disk->partitions[i].count ? &disk->partitions[i] : nullptr;
    return nullptr;
}

void disk_partitions_invalidate(block_disk* disk) {
    __atomic_store_n(&disk->partition_count, 0u, __ATOMIC_RELEASE);
}

namespace {

int partitions_read(block_disk* disk, block_device_record* whole) {
    disk_partitions_invalidate(disk);
    if (!disk_partitionable(disk))
        return 0;
    sector_reader c{whole, pages_alloc(alloc_kernel, 0)};
    if (!c.page)
        return -enomem;
    disk_partition_record found[disk_partitions_max];
    int n = mbr_partitions_scan(read_sector, &c, disk->capacity, found, disk_partitions_max);
    page_ref_drop(c.page);
    if (n < 0)
        return n;
    // Only numbers the disk answers to become partitions.
    u32 kept = 0;
    for (int i = 0; i < n; i++)
        if (found[i].number < disk->minors)
            disk->partitions[kept++] = found[i];
    __atomic_store_n(&disk->partition_count, kept, __ATOMIC_RELEASE);
    return int(kept);
}

}  // namespace

int disk_partitions_rescan(block_disk* disk, block_device_record* whole) {
    int n = partitions_read(disk, whole);
    // The directories follow the table, also when it could not be read (none is left then).
    block_disk_partition_files_refresh(disk);
    return n;
}

void partition_name(const char* disk, u32 number, char* out, u32 size) {
    size_t len = strlen(disk);
    bool digit = len && disk[len - 1] >= '0' && disk[len - 1] <= '9';
    snprintf(out, size, "%s%s%u", disk, digit ? "p" : "", number);
}

u32 block_device_number_by_name(const char* name) {
    if (block_disk* d = block_disk_find_by_name(name))
        return d->device_number;
    // A trailing number names a partition of the disk before it ("hda1", "ram0p1").
    size_t len = strlen(name), digits = 0;
    while (digits < len && digits < 3 && name[len - 1 - digits] >= '0' && name[len - 1 - digits] <= '9')
        digits++;
    if (!digits || digits == len)
        return 0;
    char disk[32];
    size_t base = len - digits;
    if (base >= sizeof disk)
        return 0;
    memcpy(disk, name, base);
    disk[base] = 0;
    block_disk* d = block_disk_find_by_name(disk);
    if (!d && base > 1 && disk[base - 1] == 'p') {
        disk[base - 1] = 0;
        d = block_disk_find_by_name(disk);
        if (d && !(base >= 2 && disk[base - 2] >= '0' && disk[base - 2] <= '9'))
            d = nullptr;  // the 'p' separates only after a digit
    }
    if (!d)
        return 0;
    u32 number = 0;
    for (size_t i = base; i < len; i++)
        number = number * 10 + u32(name[i] - '0');
    return number && disk_partition_find(d, number) ? d->device_number + number : 0;
}

}  // namespace kern
