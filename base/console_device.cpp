// The console character device on the first serial line.
#include "base/console_device.h"

#include "base/device_numbers.h"
#include "base/device_power.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/system_request.h"
#include "base/user_copy.h"
#include "core/log/console.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_action.h"
#include "vfs/files/char_device.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"
#include "x86/cpu/early_console.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Puts a character device over a serial port's registers. The receive interrupt moves bytes from
// the line into the shared input ring, then wakes sleeping readers and signals asynchronous
// listeners; a reader copies bytes out of the ring under its read mutex. Output bypasses the ring
// and goes byte by byte to the early serial routine under the console lock. Initialisation
// registers the device before it asks for the interrupt, and suspend and resume carry the port's
// registers across sleep.
constexpr u16 com1 = 0x3f8;
constexpr u16 uart_data = 0, uart_ier = 1, uart_lcr = 3, uart_mcr = 4, uart_lsr = 5;
constexpr u8 lsr_data_ready = 0x01, lsr_break = 0x10, lcr_divisor_latch = 0x80;
constexpr u8 ier_received = 0x01, ier_line_status = 0x04;
constexpr u32 serial_irq = 4;
constexpr u32 status_nonblock = 0x800;
// At most one receive FIFO's worth, and some: a line that keeps saying "data ready" cannot hold
// the interrupt handler for ever.
constexpr int receive_burst = 64;

// A read cut short by a signal restarts when the handler allows it.
constexpr long restart_signal = 512;

bool signal_pending_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

// Returns as soon as it has some bytes and never waits to fill the buffer. One call delivers at
// most one chunk: with 300 bytes queued, a read of 1000 returns 256 and the next read gets 44.
long console_read(open_file* file, char* user_buffer, u32 count, s64*) {
    if (count == 0)
        return 0;
    console_input_ring* r = &console_input;
    // Held from the peek to the consume, so that two readers cannot both copy the same bytes. The
    // interrupt side doesn't take it; the ring's own spinlock covers that.
    if (mutex_acquire_signalable(&r->read_mutex))
        return -restart_signal;
    long result;
    for (;;) {
        u8 chunk[256];
        u32 n = console_ring_peek(r, chunk, count < sizeof chunk ? count : u32(sizeof chunk));
        if (n) {
            // Consumed only once copied: a faulting buffer loses no input.
            if (copy_to_user_space(user_buffer, chunk, n)) {
                result = -efault;
            } else {
                // Bytes that arrived during the copy stay queued: only the n oldest go, and those
                // are the ones copied, since a full ring refuses new bytes rather than overwriting
                // old ones.
                console_ring_consume(r, n);
                result = long(n);
            }
            break;
        }
        if (file->status_flags & status_nonblock) {
            result = -eagain;
            break;
        }
        wait_entry_record e;
        wait_entry_init(&e, current_task(), wait_entry_default_wake);
        // Queue first, then look at the ring: a byte that lands after the check finds this entry
        // and wakes it. Checking before queueing could sleep through that wake-up.
        wait_entry_prepare(&r->readers, &e, task_interruptible);
        if (!console_ring_fill(r) && !signal_pending_here())
            run_scheduler();
        wait_entry_finish(&r->readers, &e);
        // Input wins over a signal: if bytes came in as well, the loop goes round and delivers
        // them.
        if (signal_pending_here() && !console_ring_fill(r)) {
            result = -restart_signal;
            break;
        }
    }
    mutex_release(&r->read_mutex);
    return result;
}

// A write of 600 bytes goes out as 256, 256 and 88. Each chunk is copied from user memory before
// the console lock is taken, so a fault is never handled under it. If the third copy fails, the
// caller gets 512; only a failure on the first gives the error.
long console_write(open_file*, const char* user_buffer, u32 count, s64*) {
    u32 done = 0;
    while (done < count) {
        char chunk[256];
        u32 n = count - done < sizeof chunk ? count - done : u32(sizeof chunk);
        if (copy_from_user_space(chunk, user_buffer + done, n))
            return done ? long(done) : -efault;
        // The console lock is the log's: a program's line and a log line never interleave.
        console_take();
        for (u32 i = 0; i < n; i++) {
            if (chunk[i] == '\n')
                early_serial_put_char('\r');
            early_serial_put_char(u8(chunk[i]));
        }
        console_release_and_flush();
        done += n;
    }
    return long(done);
}

u32 console_poll(open_file* file, poll_table_record* table) {
    poll_wait(file, &console_input.readers, table);
    return console_poll_mask(&console_input);
}

int console_fasync(int fd, open_file* file, int on) { return async_notify_switch(fd, file, on, &console_input.async_list); }

// No terminal layer: terminal control requests are not understood.
long console_ioctl(open_file*, u32, uptr) { return -enotty; }

int console_open(inode_record*, open_file*) { return 0; }

}  // namespace

console_input_ring console_input = {
    .lock = SPINLOCK_INIT("console_input"),
    .head = 0,
    .tail = 0,
    .dropped = 0,
    .bytes = {},
    .readers = WAIT_HEAD_INIT(console_input.readers),
    .read_mutex = SLEEPING_MUTEX_INIT(console_input.read_mutex),
    .async_list = nullptr,
};

const file_ops console_file_ops = {
    .read = console_read,
    .write = console_write,
    .poll = console_poll,
    .ioctl = console_ioctl,
    .open = console_open,
    .fasync = console_fasync,
};

// Head and tail count bytes and are reduced to a slot only on access, so equal counters mean empty
// and a full ring uses every slot. When full, the new byte is counted as dropped and the old ones
// are kept.
bool console_ring_put(console_input_ring* r, u8 byte) {
    spinlock_irqsave_guard g(&r->lock);
    if (r->head - r->tail >= console_ring_size) {
        r->dropped++;
        return false;
    }
    r->bytes[r->head % console_ring_size] = byte;
    r->head++;
    return true;
}

// Leaves the tail alone, so the caller can copy to user memory without the spinlock and consume
// afterwards.
u32 console_ring_peek(console_input_ring* r, u8* out, u32 max) {
    spinlock_irqsave_guard g(&r->lock);
    u32 n = r->head - r->tail;
    if (n > max)
        n = max;
    for (u32 i = 0; i < n; i++) out[i] = r->bytes[(r->tail + i) % console_ring_size];
    return n;
}

void console_ring_consume(console_input_ring* r, u32 n) {
    spinlock_irqsave_guard g(&r->lock);
    u32 fill = r->head - r->tail;
    // Clamped so that the tail cannot pass the head: after a reset between peek and consume, fill
    // is 0 and nothing moves.
    r->tail += n < fill ? n : fill;
}

u32 console_ring_fill(console_input_ring* r) {
    spinlock_irqsave_guard g(&r->lock);
    return r->head - r->tail;
}

void console_ring_reset(console_input_ring* r) {
    spinlock_irqsave_guard g(&r->lock);
    r->head = r->tail = r->dropped = 0;
}

// An empty ring gives 0x104, a filled one 0x145: the second group of bits doesn't depend on input.
u32 console_poll_mask(console_input_ring* r) { return (console_ring_fill(r) ? 0x41u : 0u) | 0x104u; }

// A break on the line makes the next byte a system-request key instead of input.
bool console_break_seen;

int console_serial_receive(u32, void* cookie) {
    auto* r = static_cast<console_input_ring*>(cookie);
    int got = 0;
    for (int i = 0; i < receive_burst; i++) {
        // Status is read before the data, because taking the byte moves the port on to the next
        // one.
        const u8 lsr = port_in8(com1 + uart_lsr);
        if (!(lsr & (lsr_data_ready | lsr_break)))
            break;
        const u8 byte = port_in8(com1 + uart_data);   // a break comes with a zero byte
        if (lsr & lsr_break) {
            console_break_seen = true;
        } else if (console_break_seen) {
            // The flag outlives the interrupt, so the key may arrive in a later one; clearing it
            // here limits the break to a single byte.
            console_break_seen = false;
            system_request_run(byte);
        } else {
            console_ring_put(r, byte);
            got++;
        }
    }
    // Without new input there is nobody to wake. Bytes refused by a full ring still count as
    // received.
    if (!got)
        return console_break_seen ? irq_handled : irq_none;
    wait_queue_wake(&r->readers, task_interruptible, 0, nullptr);
    async_notify_signal_all(&r->async_list, io_signal, io_reason_in);
    return irq_handled;
}

// The line's settings across system sleep: divisor, format, interrupts and modem control.
u8 console_uart_saved[5];

int console_uart_suspend(device_power_record*) {
    u8* s = console_uart_saved;
    s[2] = port_in8(com1 + uart_lcr);
    s[3] = port_in8(com1 + uart_ier);
    s[4] = port_in8(com1 + uart_mcr);
    // With the latch bit set, the first two registers hold the divisor instead of data and
    // interrupt enable, so the interrupt setting had to be saved before this.
    port_out8(com1 + uart_lcr, u8(s[2] | lcr_divisor_latch));
    s[0] = port_in8(com1 + uart_data);
    s[1] = port_in8(com1 + uart_ier);
    port_out8(com1 + uart_lcr, s[2]);
    return 0;
}

int console_uart_resume(device_power_record*) {
    const u8* s = console_uart_saved;
    port_out8(com1 + uart_lcr, u8(s[2] | lcr_divisor_latch));
    port_out8(com1 + uart_data, s[0]);
    port_out8(com1 + uart_ier, s[1]);
    port_out8(com1 + uart_lcr, s[2]);
    port_out8(com1 + uart_mcr, s[4]);
    // Last, so that the port raises no interrupt until speed, format and modem control are back.
    port_out8(com1 + uart_ier, s[3]);
    return 0;
}

namespace {

constexpr device_power_ops uart_power_ops = {.prepare = nullptr, .suspend = console_uart_suspend,
                                             .suspend_late = nullptr, .suspend_noirq = nullptr,
                                             .resume_noirq = nullptr, .resume_early = nullptr,
                                             .resume = console_uart_resume, .complete = nullptr};
device_power_record uart_power = {"serial0", &uart_power_ops, {}, 0};

int console_device_init() {
    int r = chardev_register_whole(devnum::terminal_major, devnum::tty_minor, 2, "console", &console_file_ops);
    if (r < 0)
        return r;
    // Receive interrupts on; the line stays polled for output.
    if (irq_handler_request_any(serial_irq, console_serial_receive, 0, "serial", &console_input) >= 0) {
        // Enabled only once the handler is installed; the other modem control bits keep their
        // values.
        port_out8(com1 + uart_mcr, u8(port_in8(com1 + uart_mcr) | 0x08));  // OUT2 gates the line
        port_out8(com1 + uart_ier, ier_received | ier_line_status);       // data, and breaks
    } else {
        log_printf(KERN_DEBUG "console: no receive interrupt, input stays empty\n");
    }
    // Registered even without the interrupt, since output needs the divisor and format restored
    // too.
    device_power_register(&uart_power);
    return 0;
}
KERN_INIT_CALL(console_device_init);

}  // namespace

}  // namespace kern
