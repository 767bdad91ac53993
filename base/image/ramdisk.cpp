// The RAM disk over the boot module.
#include "x86/paging/fixmap.h"
#include "base/image/ramdisk.h"

#include "base/image/phys_window.h"
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_request.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

constinit ram_disk boot_ramdisk = {};
ram_disk* registered;

ram_disk* disk_of(block_queue* q) { return static_cast<ram_disk*>(q->driver_data); }

// The layer has already refused requests past the end; the check here keeps a wrong request
// from ever touching memory beyond the module.
void transfer(block_queue* q, block_request* r) {
    ram_disk* rd = disk_of(q);
    bool write = r->mode & blk_mode_write;
    u64 pos = r->sector * 512;
    u64 end = rd->disk.capacity * 512;
    int err = 0;
    for (u32 i = r->vector_index; i < r->vector_count && !err; ++i) {
        const block_vector* v = &r->vectors[i];
        if (pos > end || v->length > end - pos) {
            err = -eio;
            break;
        }
        // The page may be a high one (a direct transfer hands over user pages): map it.
        char* base = static_cast<char*>(temp_map_atomic(v->page));
        char* p = base + v->offset;
        err = write ? phys_copy_to(rd->phys + pos, p, v->length) : phys_copy_from(p, rd->phys + pos, v->length);
        temp_map_atomic_release(base);
        if (err)
            err = -eio;
        pos += v->length;
    }
    block_request_finish(r, err);
}

constexpr block_driver_ops ramdisk_ops = {
    .transfer = transfer,
    .flush = nullptr,    // no cache: a write is in memory when it completes
    .discard = nullptr,
};

int ramdisk_init() {
    u32 phys = boot_block_copy.ramdisk_phys, bytes = boot_block_copy.ramdisk_size;
    if (!bytes)
        return 0;  // booted without a module
    int err = ramdisk_setup(&boot_ramdisk, phys, bytes);
    if (err) {
        log_printf(KERN_WARNING "ramdisk: module at %#010x (%u bytes) not usable: %d\n", phys, bytes, err);
        return err;
    }
    log_printf(KERN_INFO "ramdisk: %s (%u:%u) %llu sectors at %#010x\n", boot_ramdisk.disk.name, ramdisk_major,
               0u, boot_ramdisk.disk.capacity, phys);
    if (bytes % 512)
        log_printf(KERN_INFO "ramdisk: last %u bytes of the module are not a whole sector\n", bytes % 512);
    return 0;
}
KERN_INIT_CALL(ramdisk_init);

}  // namespace

ram_disk* ramdisk_get() { return __atomic_load_n(&registered, __ATOMIC_ACQUIRE); }

int ramdisk_setup(ram_disk* rd, u64 phys, u32 bytes) {
    // The boot block is outside input: an empty, sub-sector or wrapping range is refused.
    if (!phys || bytes < 512 || phys + bytes > (1ull << 32))
        return -einval;
    // Checked before the record is touched: it may be the live disk itself.
    if (block_disk_lookup(ramdisk_device_number, nullptr))
        return -eexist;
    rd->phys = phys;
    rd->bytes = bytes;
    block_queue_init(&rd->queue, &ramdisk_ops, rd);
    rd->queue.features = 0;
    rd->disk.device_number = ramdisk_device_number;
    rd->disk.minors = 1;
    rd->disk.capacity = bytes / 512;
    rd->disk.queue = &rd->queue;
    snprintf(rd->disk.name, sizeof rd->disk.name, "ram0");
    int err = block_disk_register(&rd->disk);
    if (err)
        return err;
    __atomic_store_n(&registered, rd, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace kern
