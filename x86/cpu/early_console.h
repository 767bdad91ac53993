#pragma once
// The early console: writes straight to the VGA text buffer or a polled serial port, with no
// locks, no interrupts and no allocation, for start-up and for a failing system.
#include "base/types.h"
#include "core/log/console.h"

namespace kern {

extern console_driver* early_console_record;
// Boot consoles for the two outputs (console_driver_add takes them before the real ones).
extern console_driver early_serial_console;
extern console_driver early_vga_console;

extern u32 vga_max_columns;
extern u32 vga_max_rows;
extern u32 vga_row;
extern u32 vga_column;
// The text buffer: VGA memory at physical 0xb8000 through the direct map (tests point it at
// their own cells).
extern volatile u16* vga_text_buffer;
extern u16 early_serial_port;

void early_vga_output(console_driver* con, const char* text, u32 len);
int early_serial_put_char(u8 c);
void early_serial_output(console_driver* con, const char* text, u32 len);
int early_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Programs the UART at port for 115200 baud, 8N1, FIFOs on, no interrupts, and makes the
// serial console the early console.
void early_serial_setup(u16 port);
// Makes the VGA console the early console (80 x 25 unless told otherwise).
void early_vga_setup(u32 columns, u32 rows);

}  // namespace kern
