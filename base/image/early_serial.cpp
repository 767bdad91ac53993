// The early console: COM1, polled, 115200 baud 8N1. It carries the log until the kernel log
// and the real consoles exist. The level prefix of each message is stripped for the reader.
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/log.h"
#include "base/spinlock.h"

namespace kern {
namespace {

constexpr u16 com1 = 0x3f8;
constexpr u16 reg_data = 0, reg_ier = 1, reg_fcr = 2, reg_lcr = 3, reg_mcr = 4, reg_lsr = 5;
constexpr u8 lsr_thr_empty = 0x20;
constexpr u32 ready_polls = 100000;  // a missing UART must not hang the kernel

spinlock serial_lock = SPINLOCK_INIT("early_serial");

void put_raw(char c) {
    for (u32 i = 0; i < ready_polls && !(port_in8(com1 + reg_lsr) & lsr_thr_empty); i++)
        cpu_relax();
    port_out8(com1 + reg_data, u8(c));
}

void serial_sink(const char* text, size_t len) {
    if (len >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        text += 3;
        len -= 3;
    }
    early_serial_write(text, len);
}

}  // namespace

void early_serial_write(const char* text, size_t len) {
    u32 flags = spinlock_acquire_irqsave(&serial_lock);
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '\n') put_raw('\r');
        put_raw(text[i]);
    }
    spinlock_release_irqrestore(&serial_lock, flags);
}

void early_serial_init() {
    port_out8(com1 + reg_ier, 0x00);  // no interrupts: polled
    port_out8(com1 + reg_lcr, 0x80);  // divisor latch
    port_out8(com1 + reg_data, 1);    // 115200 = 115200 / 1
    port_out8(com1 + reg_ier, 0);
    port_out8(com1 + reg_lcr, 0x03);  // 8 bits, no parity, 1 stop bit
    port_out8(com1 + reg_fcr, 0xc7);  // FIFOs on and cleared
    port_out8(com1 + reg_mcr, 0x03);  // DTR, RTS
    log_set_sink(serial_sink);
}

}  // namespace kern
