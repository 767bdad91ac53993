#pragma once
// The console character device (/dev/console, and /dev/tty while there is no terminal layer):
// writes go to the serial line under the console lock, so they never interleave with the
// kernel log; serial receive interrupts fill an input ring that reads drain.
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"

namespace kern {

struct file_ops;
struct open_file;
struct async_notify_entry;

constexpr u32 console_ring_size = 1024;  // a power of two

// Bytes received and not yet read. head and tail only grow; head - tail is the fill, never
// above the size: a byte that finds the ring full is dropped and counted.
struct console_input_ring {
    spinlock lock;  // taken with interrupts off
    u32 head;
    u32 tail;
    u32 dropped;
    u8 bytes[console_ring_size];
    wait_head_record readers;
    sleeping_mutex read_mutex;
    async_notify_entry* async_list;  // open files that asked for signal 29 on input
};

extern console_input_ring console_input;
extern const file_ops console_file_ops;

// Ring operations (interrupts are disabled inside).
bool console_ring_put(console_input_ring* r, u8 byte);   // false: full, the byte dropped
u32 console_ring_peek(console_input_ring* r, u8* out, u32 max);
void console_ring_consume(console_input_ring* r, u32 n);
u32 console_ring_fill(console_input_ring* r);
void console_ring_reset(console_input_ring* r);

// The receive interrupt: drains the UART's receive buffer into the ring and wakes readers. A
// break makes the byte after it a system-request key, which never reaches the ring.
int console_serial_receive(u32 irq, void* cookie);
extern bool console_break_seen;
// The line's settings kept across system sleep (the device's suspend and resume steps).
struct device_power_record;
int console_uart_suspend(device_power_record* dev);
int console_uart_resume(device_power_record* dev);
// Readiness as poll reports it: 0x41 with input waiting, 0x104 always (writes never block).
u32 console_poll_mask(console_input_ring* r);

}  // namespace kern
