// The IDE disks of the primary channel in programmed I/O: the master is hda (3:0), the slave
// hdb (3:64). One command moves a whole request (up to 256 sectors), in blocks of as many
// sectors as the drive takes per data phase. The drive interrupts on IRQ 14 for each block and
// the request completes from the interrupt, so the submitter runs on meanwhile; booted with
// "ide.poll" (or when the line cannot be had) the submitter polls the channel instead, which
// under emulation can be cheaper than an interrupt per block. A write request ends with
// a cache flush when it asks for stable data, so that what the guest wrote is in the host's
// image file when the request completes.
#include "x86/paging/fixmap.h"
#include "base/block/block_layer.h"
#include "base/device_power.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/kernel/range_tree.h"
#include "core/kernel/reboot.h"
#include "irq_time/irq/irq_action.h"
#include "sched/waits/notifier.h"
#include "x86/cpu/boot_params.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_request.h"
#include "base/image/ide_disk.h"

namespace kern {
namespace {

constexpr u16 ide_base = 0x1f0, ide_control = 0x3f6;
constexpr u16 reg_data = 0, reg_count = 2, reg_lba0 = 3, reg_lba1 = 4, reg_lba2 = 5, reg_drive = 6, reg_status = 7;
constexpr u8 st_busy = 0x80, st_ready = 0x40, st_fault = 0x20, st_drq = 0x08, st_error = 0x01;
constexpr u8 cmd_read = 0x20, cmd_write = 0x30, cmd_flush = 0xe7, cmd_identify = 0xec;
// Multiple mode: one data phase (and one interrupt) per block of up to `multiple` sectors.
constexpr u8 cmd_read_multiple = 0xc4, cmd_write_multiple = 0xc5, cmd_set_multiple = 0xc6;
constexpr u32 ide_major = 3;
constexpr u32 lba28_limit = 1u << 28;
constexpr u32 ide_irq = 14;

struct ide_disk {
    u8 unit;  // 0 master, 1 slave
    u8 multiple;  // sectors per data phase (1: single-sector commands)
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

void sector_data(u16* buf, bool write) {
    for (u32 i = 0; i < 256; ++i) {
        if (write)
            port_out16(ide_base + reg_data, buf[i]);
        else
            buf[i] = port_in16(ide_base + reg_data);
    }
}

int cache_flush(u8 unit) {
    command(unit, 0, 0, cmd_flush);
    return wait_ready(false);
}

// Where a request's transfer stands: the vector and byte in it of the next sector.
struct transfer_cursor {
    u32 vector;
    u32 offset;
};

// Moves the sector at the cursor between the drive and its page and steps the cursor.
void cursor_sector(block_request* r, transfer_cursor* c, bool write);
// One data phase: up to `multiple` sectors, fewer at the end. The sectors moved.
u32 cursor_block(block_request* r, transfer_cursor* c, bool write, u32 multiple, u32 left) {
    u32 n = left < multiple ? left : multiple;
    for (u32 i = 0; i < n; ++i)
        cursor_sector(r, c, write);
    return n;
}

void cursor_sector(block_request* r, transfer_cursor* c, bool write) {
    const block_vector* v = &r->vectors[c->vector];
    // The page may be a high one (a direct transfer hands over user pages): map it.
    u8* base = static_cast<u8*>(temp_map_atomic(v->page));
    sector_data(reinterpret_cast<u16*>(base + v->offset + c->offset), write);
    temp_map_atomic_release(base);
    c->offset += 512;
    if (c->offset == v->length) {
        c->vector++;
        c->offset = 0;
    }
}

// The sectors of the request from its vector index on, or 0 when a vector cannot be moved
// in whole sectors.
u32 request_sectors(const block_request* r) {
    u32 n = 0;
    for (u32 i = r->vector_index; i < r->vector_count; ++i) {
        const block_vector* v = &r->vectors[i];
        if (v->length % 512 || v->offset % 2)
            return 0;
        n += v->length / 512;
    }
    return n;
}

u8 command_for(const ide_disk* d, bool write) {
    if (d->multiple > 1)
        return write ? cmd_write_multiple : cmd_read_multiple;
    return write ? cmd_write : cmd_read;
}

ide_disk* disk_of(block_request* r) { return static_cast<ide_disk*>(blockreq_queue(r)->driver_data); }

// The polled form: one command per request, each sector waited for.
void transfer_polled(block_queue* q, block_request* r) {
    ide_disk* d = static_cast<ide_disk*>(q->driver_data);
    bool write = r->mode & blk_mode_write;
    int err = 0;
    spinlock_guard guard(&channel_lock);
    if (r->mode & blk_mode_flush)
        err = cache_flush(d->unit);
    u32 sectors = request_sectors(r);
    if (!sectors || r->sector + sectors > d->disk.capacity || sectors > 256)
        err = -eio;
    if (!err) {
        command(d->unit, u32(r->sector), u8(sectors), command_for(d, write));
        transfer_cursor c = {r->vector_index, 0};
        for (u32 i = 0; i < sectors && !err;) {
            if ((err = wait_ready(true)))
                break;
            i += cursor_block(r, &c, write, d->multiple, sectors - i);
        }
        if (!err && write)
            err = wait_ready(false);
    }
    if (!err && write && (r->mode & blk_mode_fua))
        err = cache_flush(d->unit);
    block_request_finish(r, err);
}

// The interrupt-driven form: requests wait on the channel's list; the one the drive works on
// advances a sector per interrupt and is finished from the handler.
bool interrupt_mode;
bool channel_present;
struct channel_state {
    block_request* active;
    block_request* pending;
    block_request* pending_last;
    transfer_cursor cursor;
    u32 sectors;
    u32 done;  // sectors moved
    u32 multiple;
    bool write;
};
constinit channel_state channel = {};

void finish_active(int err) {
    block_request* r = channel.active;
    channel.active = nullptr;
    if (!err && channel.write && (r->mode & blk_mode_fua))
        err = cache_flush(disk_of(r)->unit);
    r->next = nullptr;
    block_request_finish(r, err);
}

// Channel lock held: starts the next waiting request the drive can take.
void start_next() {
    while (!channel.active && channel.pending) {
        block_request* r = channel.pending;
        channel.pending = r->next;
        if (!channel.pending)
            channel.pending_last = nullptr;
        r->next = nullptr;
        ide_disk* d = disk_of(r);
        u32 sectors = request_sectors(r);
        int err = 0;
        if (!sectors || r->sector + sectors > d->disk.capacity || sectors > 256)
            err = -eio;
        if (!err && (r->mode & blk_mode_flush))
            err = cache_flush(d->unit);
        if (err) {
            block_request_finish(r, err);
            continue;
        }
        channel.active = r;
        channel.sectors = sectors;
        channel.done = 0;
        channel.write = r->mode & blk_mode_write;
        channel.cursor = {r->vector_index, 0};
        channel.multiple = d->multiple;
        command(d->unit, u32(r->sector), u8(sectors), command_for(d, channel.write));
        if (channel.write) {
            // The first block goes out at once; each interrupt then asks for the next.
            if ((err = wait_ready(true))) {
                finish_active(err);
                continue;
            }
            channel.done = cursor_block(r, &channel.cursor, true, channel.multiple, sectors);
        }
    }
}

// Moves the active request on as far as the drive's status allows (channel lock held). The
// status says what the drive wants, so a call that comes late (an interrupt a polled flush
// raised, say) or early (a flush driving the channel itself) is harmless: a busy drive or one
// without a sector ready is left alone.
void channel_progress() {
    u8 status = port_in8(ide_base + reg_status);
    if (!channel.active || (status & st_busy))
        return;
    block_request* r = channel.active;
    if (status & (st_error | st_fault)) {
        finish_active(-eio);
    } else if (!channel.write) {
        if (status & st_drq) {
            channel.done += cursor_block(r, &channel.cursor, false, channel.multiple, channel.sectors - channel.done);
            if (channel.done == channel.sectors)
                finish_active(0);
        }
    } else if (channel.done < channel.sectors) {
        if (status & st_drq)
            channel.done += cursor_block(r, &channel.cursor, true, channel.multiple, channel.sectors - channel.done);
    } else if (!(status & st_drq)) {
        finish_active(0);
    }
    start_next();
}

int channel_interrupt(u32, void*) {
    u32 irq = spinlock_acquire_irqsave(&channel_lock);
    channel_progress();
    spinlock_release_irqrestore(&channel_lock, irq);
    return irq_handled;
}

void transfer(block_queue* q, block_request* r) {
    if (!interrupt_mode) {
        transfer_polled(q, r);
        return;
    }
    u32 irq = spinlock_acquire_irqsave(&channel_lock);
    r->next = nullptr;
    if (channel.pending_last)
        channel.pending_last->next = r;
    else
        channel.pending = r;
    channel.pending_last = r;
    start_next();
    spinlock_release_irqrestore(&channel_lock, irq);
}

// A flush may come with interrupts off on the CPU the drive interrupts (a plug emptied by
// the scheduler): it drives the channel itself until the drive is free, then flushes.
int flush(block_queue* q) {
    u8 unit = static_cast<ide_disk*>(q->driver_data)->unit;
    if (!interrupt_mode) {
        // Polled, nothing takes the lock from an interrupt: the flush need not hold them off.
        spinlock_guard guard(&channel_lock);
        return cache_flush(unit);
    }
    u32 irq = spinlock_acquire_irqsave(&channel_lock);
    while (channel.active) {
        channel_progress();
        cpu_relax();
    }
    int err = cache_flush(unit);
    spinlock_release_irqrestore(&channel_lock, irq);
    return err;
}

constexpr block_driver_ops ide_ops = {
    .transfer = transfer,
    .flush = flush,
    .discard = nullptr,
};

// The drive's sector count from its identification, or 0 when there is no (ATA) drive; the
// most sectors it moves per data phase in *multiple.
u32 identify(u8 unit, u8* multiple) {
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
    *multiple = u8(words[47]);
    u32 sectors = u32(words[60]) | u32(words[61]) << 16;
    return sectors < lba28_limit ? sectors : lba28_limit - 1;
}

// Before the machine restarts or goes off, what the drives hold in their write caches goes
// to the medium.
int flush_before_shutdown(notify_block*, unsigned long, void*) {
    for (ide_disk& d : disks)
        if (d.disk.capacity)
            flush(&d.queue);
    return notify_done;
}
notify_block shutdown_flush = {.callback = flush_before_shutdown, .next = nullptr, .priority = 0};

// Around system sleep: the write caches go to the medium first, and a drive that lost its
// settings is identified and set up again, and must still be the drive it was.
int suspend_flush(device_power_record*) {
    int err = 0;
    for (ide_disk& d : disks)
        if (d.disk.capacity)
            if (int e = flush(&d.queue))
                err = e;
    return err;
}

int resume_identify(device_power_record*) {
    int err = 0;
    u32 irq = spinlock_acquire_irqsave(&channel_lock);
    while (interrupt_mode && channel.active) {
        channel_progress();
        cpu_relax();
    }
    port_out8(ide_control, 0x02);   // identified polled, as at start-up
    for (ide_disk& d : disks) {
        if (!d.disk.capacity)
            continue;
        u8 multiple = 0;
        if (identify(d.unit, &multiple) != d.disk.capacity) {
            err = -eio;
            continue;
        }
        if (d.multiple > 1) {
            command(d.unit, 0, d.multiple, cmd_set_multiple);
            if (wait_ready(false))
                err = -eio;
        }
    }
    if (interrupt_mode) {
        port_in8(ide_base + reg_status);
        port_out8(ide_control, 0x00);
    }
    spinlock_release_irqrestore(&channel_lock, irq);
    return err;
}

constexpr device_power_ops ide_power_ops = {.prepare = nullptr, .suspend = suspend_flush, .suspend_late = nullptr,
                                            .suspend_noirq = nullptr, .resume_noirq = nullptr,
                                            .resume_early = nullptr, .resume = resume_identify, .complete = nullptr};
device_power_record ide_power = {"ide0", &ide_power_ops, {}, 0};

int ide_init() {
    // The channel's registers are ours alone, or the driver stays away from them.
    if (!busy_region_claim(&port_resource_root, ide_base, 8, "ide0", 0))
        return -ebusy;
    if (!busy_region_claim(&port_resource_root, ide_control, 1, "ide0", 0)) {
        busy_region_release(&port_resource_root, ide_base, 8);
        return -ebusy;
    }
    // Polled while the drives are identified and their tables read: the interrupt stays off.
    port_out8(ide_control, 0x02);
    bool any = false;
    for (u8 unit = 0; unit < 2; ++unit) {
        u32 sectors = 0;
        u8 multiple = 0;
        {
            spinlock_guard guard(&channel_lock);
            sectors = identify(unit, &multiple);
            // Multiple mode when the drive has it and takes the setting.
            if (sectors && multiple > 1) {
                command(unit, 0, multiple, cmd_set_multiple);
                if (wait_ready(false))
                    multiple = 1;
            }
        }
        if (!sectors)
            continue;
        ide_disk* d = &disks[unit];
        d->unit = unit;
        d->multiple = multiple > 1 ? multiple : 1;
        block_queue_init(&d->queue, &ide_ops, d);
        d->queue.features = blk_queue_write_cache | blk_queue_fua;
        d->queue.max_sectors = 256;
        d->disk.device_number = ide_major << 20 | u32(unit) * 64;
        d->disk.minors = 64;  // the disk and its partitions
        d->disk.capacity = sectors;
        d->disk.queue = &d->queue;
        snprintf(d->disk.name, sizeof d->disk.name, "hd%c", 'a' + unit);
        if (int err = block_disk_register(&d->disk)) {
            log_printf(KERN_ERR "ide: %s not registered: %d\n", d->disk.name, err);
            continue;
        }
        log_printf(KERN_INFO "ide: %s (%u:%u) %u sectors, %u per data phase\n", d->disk.name, ide_major, unit * 64u,
                   sectors, u32(d->multiple));
        any = true;
    }
    channel_present = any;
    if (any) {
        reboot_notifier_add(&shutdown_flush);
        device_power_register(&ide_power);
    }
    return 0;
}
KERN_INIT_CALL(ide_init);

}  // namespace

int ide_interrupt_mode_start() {
    if (!channel_present)
        return 0;
    if (boot_command_line_has("ide.poll")) {
        log_printf(KERN_INFO "ide: transfers polled (ide.poll)\n");
        return 0;
    }
    int line = irq_handler_request_any(ide_irq, channel_interrupt, 0, "ide", &channel);
    if (line < 0) {
        log_printf(KERN_INFO "ide: no interrupt line (%d), transfers stay polled\n", line);
        return 0;
    }
    u32 irq = spinlock_acquire_irqsave(&channel_lock);
    interrupt_mode = true;
    port_in8(ide_base + reg_status);
    port_out8(ide_control, 0x00);
    spinlock_release_irqrestore(&channel_lock, irq);
    log_printf(KERN_INFO "ide: requests complete from IRQ %u\n", ide_irq);
    return 0;
}
}  // namespace kern
