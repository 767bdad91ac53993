#pragma once
// Polled early consoles of the SoC: its high-speed UART, a UART behind either of two SPI
// controller types, and its trace port. Each maps its controller's page through fixed-map
// slot 3 and polls it with interrupts off; they run before the serial drivers and when the
// system dies.
#include "base/types.h"

namespace kern {

struct early_console_record {
    const char* name;
    void (*write)(early_console_record* console, const char* text, u32 length);
};

// Consoles a, b, c (the printf routines) and d (the log dumper).
extern early_console_record early_console_hsu;
extern early_console_record early_console_ssp;
extern early_console_record early_console_dwspi;
extern early_console_record early_console_dump_target;
extern early_console_record early_console_trace_port;

constexpr u32 early_console_slot = 3, early_clock_slot = 154;
constexpr u64 early_console_page_flags = 0x17b | (u64(1) << 63);

// Configuration of ours: the SSP's FIFO-level mode switch (set: off) and the second SPI type's
// controller address on SoC kinds other than 2 and 3.
extern u8 early_ssp_fifo_level_off;
extern u64 early_dwspi_address;

void early_hsu_setup(const char* option);
void early_hsu_putc(char c);
void early_ssp_setup();
int early_ssp_putc(char c);
void early_dwspi_setup();
void early_dwspi_putc(char c);
// Up to the length or a NUL; a carriage return before each line feed.
void early_console_write(early_console_record* console, const char* text, u32 length);
int early_hsu_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int early_ssp_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int early_dwspi_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void early_console_dump(void* dumper, int reason, const char* first, u32 first_length, const char* second,
                        u32 second_length);

// The trace port: a master/channel pair selects a 256-byte window; 32-bit big-endian words go
// to offset 0, the last 1-4 bytes of a message to offset 0xc0.
struct trace_port_pair {
    u8 master, channel;
};
constexpr u64 trace_port_base = 0xfd800000;
void trace_port_write(trace_port_pair pair, const u8* data, u32 length);
void trace_port_console_write(early_console_record* console, const char* text, u32 length);
int trace_port_seq_reset();

}  // namespace kern
