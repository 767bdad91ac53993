// The early console's two outputs: the VGA text buffer and a polled 8250-compatible UART.
#include "x86/cpu/early_console.h"

#include <cstdarg>

#include "base/hw.h"
#include "base/lib/format.h"

namespace kern {

console_driver early_serial_console = {
    .name = "early_serial", .write = early_serial_output, .flags = con_boot | con_replay, .index = -1};
console_driver early_vga_console = {
    .name = "early_vga", .write = early_vga_output, .flags = con_boot | con_replay, .index = -1};
// Null until a setup routine runs; early_print then outputs nothing but still returns the
// formatted length.
console_driver* early_console_record;

u32 vga_max_columns = 80;
u32 vga_max_rows = 25;
u32 vga_row;
u32 vga_column;
volatile u16* vga_text_buffer = reinterpret_cast<volatile u16*>(0xc00b8000);
u16 early_serial_port = 0x3f8;

namespace {
constexpr u16 blank_cell = 0x0720;
constexpr u16 attribute = 7 << 8;
constexpr u16 reg_ier = 1, reg_fcr = 2, reg_lcr = 3, reg_mcr = 4, reg_lsr = 5;
constexpr u8 lsr_thr_empty = 0x20;
// Bounds the wait, so that a missing or stuck UART can't hang the caller.
constexpr u32 ready_polls = 0xfffe;

// With 80 x 25, cells 80 to 1999 move down by 80 and cells 1920 to 1999 are blanked. Copying
// upwards is right because each source lies above its destination.
void vga_scroll() {
    const u32 cols = vga_max_columns, rows = vga_max_rows;
    for (u32 i = 0; i < (rows - 1) * cols; i++) vga_text_buffer[i] = vga_text_buffer[i + cols];
    for (u32 i = 0; i < cols; i++) vga_text_buffer[(rows - 1) * cols + i] = blank_cell;
    vga_row = rows - 1;
}
}  // namespace

void early_vga_output(console_driver*, const char* text, u32 len) {
    if (!vga_max_rows || !vga_max_columns) return;
    for (u32 i = 0; i < len && text[i]; i++) {
        const u8 c = u8(text[i]);
        // Scrolling waits for the next character, so a final newline leaves vga_row equal to
        // vga_max_rows and the last line still visible.
        if (vga_row >= vga_max_rows) vga_scroll();
        if (c == '\n') {
            vga_column = 0;
            vga_row++;
        } else if (c != '\r') {
            vga_text_buffer[vga_row * vga_max_columns + vga_column] = u16(attribute | c);
            if (++vga_column >= vga_max_columns) {
                vga_column = 0;
                vga_row++;
            }
        }
    }
}

// Returns -1 when the transmitter never reported empty; the byte is written even then.
int early_serial_put_char(u8 c) {
    u32 left = ready_polls;
    bool ready = port_in8(u16(early_serial_port + reg_lsr)) & lsr_thr_empty;
    while (!ready && left) {
        cpu_relax();
        left--;
        ready = port_in8(u16(early_serial_port + reg_lsr)) & lsr_thr_empty;
    }
    port_out8(early_serial_port, c);
    return ready ? 0 : -1;
}

void early_serial_output(console_driver*, const char* text, u32 len) {
    for (u32 i = 0; i < len && text[i]; i++) {
        if (text[i] == '\n') early_serial_put_char('\r');
        early_serial_put_char(u8(text[i]));
    }
}

// Output is cut to 511 characters, yet the return value is the full length: a 600-character
// message returns 600.
int early_print(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    u32 len = u32(n) < sizeof(buf) ? u32(n) : u32(sizeof(buf) - 1);
    if (early_console_record && early_console_record->write)
        early_console_record->write(early_console_record, buf, len);
    return n;
}

void early_serial_setup(u16 port) {
    early_serial_port = port;
    port_out8(u16(port + reg_ier), 0x00);  // polled: no interrupts
    port_out8(u16(port + reg_lcr), 0x80);  // divisor latch
    port_out8(port, 1);                    // 115200 / 1
    // With the divisor latch open, offsets 0 and 1 hold the divisor's low and high bytes, so this
    // clears the high byte rather than the interrupt enables. The next write closes the latch and
    // gives both offsets their normal meaning back.
    port_out8(u16(port + reg_ier), 0x00);
    port_out8(u16(port + reg_lcr), 0x03);  // 8 bits, no parity, 1 stop bit
    port_out8(u16(port + reg_fcr), 0xc7);  // FIFOs on and cleared
    port_out8(u16(port + reg_mcr), 0x03);  // DTR, RTS
    early_console_record = &early_serial_console;
}

// Restarts at the top left without clearing the screen. A zero dimension silences the output.
void early_vga_setup(u32 columns, u32 rows) {
    vga_max_columns = columns;
    vga_max_rows = rows;
    vga_row = vga_column = 0;
    early_console_record = &early_vga_console;
}

}  // namespace kern
