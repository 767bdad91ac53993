// The IDE disks of the primary channel in programmed I/O: the master is hda (3:0), the slave
// hdb (3:64). Commands are polled, one sector at a time; a write request ends with a cache
// flush when it asks for stable data, so that what the guest wrote is in the host's image
// file when the request completes.
#include "x86/fixmap.h"
#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_request.h"

namespace kern {
namespace {

constexpr u16 ide_base = 0x1f0, ide_control = 0x3f6;
constexpr u16 reg_data = 0, reg_count = 2, reg_lba0 = 3, reg_lba1 = 4, reg_lba2 = 5, reg_drive = 6, reg_status = 7;
constexpr u8 st_busy = 0x80, st_ready = 0x40, st_fault = 0x20, st_drq = 0x08, st_error = 0x01;
constexpr u8 cmd_read = 0x20, cmd_write = 0x30, cmd_flush = 0xe7, cmd_identify = 0xec;
constexpr u32 ide_major = 3;
constexpr u32 lba28_limit = 1u << 28;

struct ide_disk {
    u8 unit;  // 0 master, 1 slave
    block_queue queue;
    block_disk disk;
};

constinit spinlock channel_lock = SPINLOCK_INIT("ide_channel");
constinit ide_disk disks[2] = {};

void drive_select(u8 unit, u32 lba) { port_out8(ide_base + reg_drive, u8(0xe0 | unit << 4 | ((lba >> 24) & 0x0f))); }

// Waits for the drive to leave busy: its status, or 0xff after the limit.
u8 wait_not_busy() {
    for (u32 i = 0; i < 10000000; ++i) {
        u8 s = port_in8(ide_base + reg_status);
        if (!(s & st_busy))
            return s;
        cpu_relax();
    }
    return 0xff;
}

// 0 when the drive wants data (or is done, for want_data false), -5 on an error.
int wait_ready(bool want_data) {
    u8 s = wait_not_busy();
    if (s == 0xff || (s & (st_error | st_fault)))
        return -eio;
    if (want_data && !(s & st_drq))
        return -eio;
    return 0;
}

void command(u8 unit, u32 lba, u8 count, u8 cmd) {
    drive_select(unit, lba);
    port_out8(ide_base + reg_count, count);
    port_out8(ide_base + reg_lba0, u8(lba));
    port_out8(ide_base + reg_lba1, u8(lba >> 8));
    port_out8(ide_base + reg_lba2, u8(lba >> 16));
    port_out8(ide_base + reg_status, cmd);
}

int sector_transfer(u8 unit, u32 lba, u16* buf, bool write) {
    command(unit, lba, 1, write ? cmd_write : cmd_read);
    if (int err = wait_ready(true))
        return err;
    for (u32 i = 0; i < 256; ++i) {
        if (write)
            port_out16(ide_base + reg_data, buf[i]);
        else
            buf[i] = port_in16(ide_base + reg_data);
    }
    return write ? wait_ready(false) : 0;
}

int cache_flush(u8 unit) {
    command(unit, 0, 0, cmd_flush);
    return wait_ready(false);
}

void transfer(block_queue* q, block_request* r) {
    ide_disk* d = static_cast<ide_disk*>(q->driver_data);
    bool write = r->mode & blk_mode_write;
    u64 sector = r->sector;
    int err = 0;
    spinlock_guard guard(&channel_lock);
    if (r->mode & blk_mode_flush)
        err = cache_flush(d->unit);
    for (u32 i = r->vector_index; i < r->vector_count && !err; ++i) {
        const block_vector* v = &r->vectors[i];
        if (v->length % 512 || v->offset % 2) {
            err = -eio;
            break;
        }
        // The page may be a high one (a direct transfer hands over user pages): map it.
        u8* base = static_cast<u8*>(temp_map_atomic(v->page));
        u8* p = base + v->offset;
        for (u32 done = 0; done < v->length && !err; done += 512, ++sector) {
            if (sector >= d->disk.capacity)
                err = -eio;
            else
                err = sector_transfer(d->unit, u32(sector), reinterpret_cast<u16*>(p + done), write);
        }
        temp_map_atomic_release(base);
    }
    if (!err && write && (r->mode & blk_mode_fua))
        err = cache_flush(d->unit);
    block_request_finish(r, err);
}

int flush(block_queue* q) {
    spinlock_guard guard(&channel_lock);
    return cache_flush(static_cast<ide_disk*>(q->driver_data)->unit);
}

constexpr block_driver_ops ide_ops = {
    .transfer = transfer,
    .flush = flush,
    .discard = nullptr,
};

// The drive's sector count from its identification, or 0 when there is no (ATA) drive.
u32 identify(u8 unit) {
    drive_select(unit, 0);
    for (int i = 0; i < 4; ++i)
        io_delay();
    if (port_in8(ide_base + reg_status) == 0xff)
        return 0;  // no channel at all
    command(unit, 0, 0, cmd_identify);
    if (port_in8(ide_base + reg_status) == 0)
        return 0;  // no drive
    u8 s = wait_not_busy();
    // A packet device (a CD drive) answers with a signature instead of data.
    if (s == 0xff || (s & st_error) || port_in8(ide_base + reg_lba1) || port_in8(ide_base + reg_lba2))
        return 0;
    if (wait_ready(true))
        return 0;
    u16 words[256];
    for (u32 i = 0; i < 256; ++i)
        words[i] = port_in16(ide_base + reg_data);
    u32 sectors = u32(words[60]) | u32(words[61]) << 16;
    return sectors < lba28_limit ? sectors : lba28_limit - 1;
}

int ide_init() {
    // Polled: the drives' interrupt stays off.
    port_out8(ide_control, 0x02);
    for (u8 unit = 0; unit < 2; ++unit) {
        u32 sectors = 0;
        {
            spinlock_guard guard(&channel_lock);
            sectors = identify(unit);
        }
        if (!sectors)
            continue;
        ide_disk* d = &disks[unit];
        d->unit = unit;
        block_queue_init(&d->queue, &ide_ops, d);
        d->queue.features = blk_queue_write_cache | blk_queue_fua;
        d->queue.max_sectors = 256;
        d->disk.device_number = ide_major << 20 | u32(unit) * 64;
        d->disk.minors = 1;
        d->disk.capacity = sectors;
        d->disk.queue = &d->queue;
        snprintf(d->disk.name, sizeof d->disk.name, "hd%c", 'a' + unit);
        if (int err = block_disk_register(&d->disk)) {
            log_printf(KERN_ERR "ide: %s not registered: %d\n", d->disk.name, err);
            continue;
        }
        log_printf(KERN_INFO "ide: %s (%u:%u) %u sectors\n", d->disk.name, ide_major, unit * 64u, sectors);
    }
    return 0;
}
KERN_INIT_CALL(ide_init);

}  // namespace
}  // namespace kern
