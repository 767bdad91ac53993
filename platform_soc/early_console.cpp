// The SoC's early consoles. Fixed-map slot 3 is shared by all of them: each points it at its
// own page, with interrupts off, before it touches a register, so that a console set up later
// never leaves another writing into its page.
#include "base/delay.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/log/kernel_log.h"
#include "core/process/task_record.h"
#include "platform_soc/early_console.h"
#include "platform_soc/sfi_tables.h"
#include "x86/paging/fixmap.h"

namespace kern {

// Prints text by polling device registers, character by character on the UARTs and in 32-bit words
// on the trace port. A setup routine records its controller's address or a ready flag, and the
// matching character routine sends nothing until that is done. Text arrives through
// early_console_write, which picks the routine by the address of the console record, or through
// the printf routines, which format into a stack buffer first. The dumper that early_dwspi_setup
// registers runs that setup again on each dump. The trace port needs no setup; its two sequence
// counters pick the channels.
u8 early_ssp_fifo_level_off;
u64 early_dwspi_address;

namespace {

// The register base of a physical address through a slot (interrupts are off).
uptr slot_map(u32 slot, u64 phys) {
    // The slot takes whole pages, so the offset is added back afterwards: 0xffa28080 maps page
    // 0xffa28000 and yields the slot's address plus 0x80. The result holds only until the slot is
    // pointed elsewhere, so callers keep their irq_guard until the last register access.
    fixmap_slot_set(slot, phys & ~u64(0xfff), early_console_page_flags);
    return fixmap_slot_address(slot) + uptr(phys & 0xfff);
}

// Text through a character routine: a carriage return before each line feed.
template <typename Putc>
void text_out(const char* text, u32 length, Putc putc) {
    // The length is tested before the character is read, so a buffer without a NUL is not read
    // past its end.
    for (u32 i = 0; i < length && text[i]; i++) {
        if (text[i] == '\n') putc('\r');
        putc(text[i]);
    }
}

// ---- high-speed UART
constexpr u32 hsu_tx = 0, hsu_dlh = 1, hsu_fcr = 2, hsu_iir = 2, hsu_lcr = 3, hsu_mcr = 4, hsu_lsr = 5, hsu_msr = 6;
constexpr u32 hsu_mul = 0x24, hsu_ps = 0x30, hsu_m = 0x34, hsu_n = 0x38;
constexpr u8 lsr_thre = 0x20, lsr_temt = 0x40;
// Zero until early_hsu_setup has chosen a port; early_hsu_putc takes zero as "not set up" and
// returns.
u64 hsu_phys;

// ---- SSP
constexpr u64 ssp_phys = 0xff189000;
constexpr u32 ssp_cr0 = 0, ssp_cr1 = 4, ssp_sr = 8, ssp_dr = 0x10;
// A count of polls, not a time: how long a stuck controller holds the caller depends on the speed
// of the register reads.
constexpr u32 spi_poll_limit = 0x1fffff;
bool ssp_fifo_level;
bool ssp_ready;

// ---- second SPI type
constexpr u64 dwspi_clock_phys = 0xff11d86c;
constexpr u32 dw_ctrl0 = 0, dw_enable = 8, dw_ser = 0x10, dw_baud = 0x14, dw_sr = 0x28, dw_imr = 0x2c, dw_dr = 0x60;
u64 dwspi_phys;
bool dwspi_dumper_registered;
log_dumper dwspi_dumper;

// These adapters give the records a write pointer. They ignore the record passed in and name their
// own, by which early_console_write then chooses the character routine.
void hsu_write(early_console_record*, const char* text, u32 length) { early_console_write(&early_console_hsu, text, length); }
void ssp_write(early_console_record*, const char* text, u32 length) { early_console_write(&early_console_ssp, text, length); }
void dwspi_write(early_console_record*, const char* text, u32 length) {
    early_console_write(&early_console_dwspi, text, length);
}

// The caller has already mapped the controller's page and holds interrupts off. Bit 1 of the
// status register must be set before a frame may go to the data register.
void dwspi_frame(uptr base, u32 frame) {
    for (u32 i = 0; i < spi_poll_limit; i++) {
        if (mmio_read32(base + dw_sr) & 2) {
            mmio_write32(base + dw_dr, frame);
            return;
        }
        cpu_relax();
    }
    log_printf(KERN_WARNING "early console: SPI UART busy, character dropped\n");
}

void dumper_call(log_dumper* d, int reason, const char* first, u32 first_len, const char* second, u32 second_len) {
    early_console_dump(d, reason, first, first_len, second, second_len);
}

}  // namespace

early_console_record early_console_hsu = {"hsu", hsu_write};
early_console_record early_console_ssp = {"ssp", ssp_write};
early_console_record early_console_dwspi = {"spi-uart", dwspi_write};
// Shares the adapter of early_console_dwspi, so text for either record leaves through the same
// controller.
early_console_record early_console_dump_target = {"dump", dwspi_write};
early_console_record early_console_trace_port = {"trace-port", trace_port_console_write};

void early_hsu_setup(const char* option) {
    u32 port = 0;
    if (option && *option && parse_uint32(option, 10, &port)) port = 0;  // a bad option: port 0
    // Larger numbers are clamped, not refused: option "7" becomes port 2, at 0xffa28180 when the
    // chip kind is not 4.
    if (port > 2) port = 2;
    hsu_phys = 0xffa28080 + port * 0x80;
    u32 clock_control = 0;
    irq_guard g;
    if (soc_chip_kind == 4) {
        hsu_phys = 0xff010180 + port * 0x80;
        // The clock register is read through a slot of its own, not the consoles' slot 3.
        clock_control = mmio_read32(slot_map(early_clock_slot, 0xff00b830));
    }
    uptr b = slot_map(early_console_slot, hsu_phys);
    mmio_write8(b + hsu_fcr, 0);
    u8 lcr = mmio_read8(b + hsu_lcr);
    // While bit 7 is set, offsets 0 and 1 reach the divisor latch instead of the data and
    // interrupt-enable registers. The divisor becomes 1, and the old line control value must go
    // back before offset 0 carries data again.
    mmio_write8(b + hsu_lcr, lcr | 0x80);
    mmio_write8(b + hsu_tx, 1);
    mmio_write8(b + hsu_dlh, 0);
    mmio_write8(b + hsu_lcr, lcr);
    mmio_write32(b + hsu_mul, 16);
    mmio_write32(b + hsu_ps, 16);
    u32 m = 0x240;
    // The multiplier is the one rate value that varies. The divisor, both 16s and 0x3d09 are
    // fixed, so the ratio is 576/15625 by default, and on kind 4 it is 288/15625 or 1500/15625, as
    // bit 16 of the clock register says.
    if (soc_chip_kind == 4) m = (clock_control & (1u << 16)) ? 0x120 : 0x5dc;
    mmio_write32(b + hsu_m, m);
    mmio_write32(b + hsu_n, 0x3d09);
    mmio_write8(b + hsu_mcr, 8);
    mmio_write8(b + hsu_fcr, 7);
    mmio_write8(b + hsu_lcr, 3);
    (void)mmio_read8(b + hsu_lsr);
    (void)mmio_read8(b + hsu_tx);
    (void)mmio_read8(b + hsu_iir);
    (void)mmio_read8(b + hsu_msr);
    mmio_write8(b + hsu_fcr, 7);
}

void early_hsu_putc(char c) {
    if (!hsu_phys) return;
    irq_guard g;
    uptr b = slot_map(early_console_slot, hsu_phys);
    u8 lsr = mmio_read8(b + hsu_lsr);
    // Either status bit will do. With 1 us between polls the wait ends after about 10 ms, all of
    // it with interrupts off.
    for (u32 tries = 0; !(lsr & (lsr_thre | lsr_temt)); tries++) {
        if (tries == 9998) return;  // the transmitter never freed: the character is dropped
        delay_us(1);
        lsr = mmio_read8(b + hsu_lsr);
    }
    mmio_write8(b + hsu_tx, u8(c));
}

void early_ssp_setup() {
    irq_guard g;
    uptr b = slot_map(early_console_slot, ssp_phys);
    ssp_fifo_level = !early_ssp_fifo_level_off;
    mmio_write32(b + ssp_cr0, ssp_fifo_level ? 0xc12c0f : 0xc0000f);
    mmio_write32(b + ssp_cr1, ssp_fifo_level ? 0 : 0x10000000);
    (void)mmio_read32(b + ssp_sr);
    // Neither control value above contains bit 7. It is added last, once both control registers
    // are written.
    mmio_write32(b + ssp_cr0, mmio_read32(b + ssp_cr0) | 0x80);
    ssp_ready = true;
}

int early_ssp_putc(char c) {
    if (!ssp_ready) return -1;
    bool ok = false;
    {
        irq_guard g;
        uptr b = slot_map(early_console_slot, ssp_phys);
        for (u32 i = 0; i < spi_poll_limit && !ok; i++) {
            u32 sr = mmio_read32(b + ssp_sr);
            // In FIFO-level mode the four-bit level in bits 8-11 must be zero, so a status of
            // 0x300 (level 3) keeps polling. In the other mode bit 2 alone decides.
            ok = ssp_fifo_level ? ((sr >> 8) & 0xf) == 0 : (sr & 4) != 0;
            if (!ok) cpu_relax();
        }
        if (ok) {
            mmio_write32(b + ssp_dr, 0x8000u | u8(c));
            (void)mmio_read32(b + ssp_dr);
            delay_us(10);
        }
    }
    // The inner block has ended, so interrupts are back in their earlier state when the warning is
    // logged.
    if (!ok) {
        log_printf(KERN_WARNING "early console: SSP transmit FIFO stuck\n");
        return -1;
    }
    return 0;
}

void early_dwspi_setup() {
    u64 controller = soc_chip_kind == 2 ? 0xff128400 : soc_chip_kind == 3 ? 0xff135000 : early_dwspi_address;
    if (!controller) return;
    {
        irq_guard g;
        // The clock register and the controller lie in different pages but share slot 3, so the
        // clock must be read before the slot moves to the controller.
        u32 clock = mmio_read32(slot_map(early_console_slot, dwspi_clock_phys));
        // The divider field is stored less one. A field of 3 gives 100000000 / 4 = 25000000, and
        // the baud register below then gets 25000000 / 32 / 3125 = 250.
        u32 input = 100000000 / (((clock >> 9) & 7) + 1);
        dwspi_phys = controller;
        uptr b = slot_map(early_console_slot, controller);
        // The controller stays disabled while its frame format, rate, interrupt mask and select
        // line change, and is enabled just before the first frame.
        mmio_write32(b + dw_enable, 0);
        mmio_write32(b + dw_ctrl0, (mmio_read32(b + dw_ctrl0) & 0xfcc0) | 0x10f);
        mmio_write32(b + dw_baud, (input / 32) / 3125);
        mmio_write32(b + dw_imr, 0);
        mmio_write32(b + dw_ser, 2);
        mmio_write32(b + dw_enable, 1);
        dwspi_frame(b, 0xc001);
    }
    // Setup runs again on each dump, so this flag keeps the dumper from being registered twice.
    if (!dwspi_dumper_registered) {
        dwspi_dumper_registered = true;
        dwspi_dumper.dump = dumper_call;
        log_dumper_register(&dwspi_dumper);
    }
}

void early_dwspi_putc(char c) {
    if (!dwspi_phys) return;
    irq_guard g;
    dwspi_frame(slot_map(early_console_slot, dwspi_phys), 0x8000u | u8(c));
}

// Records are told apart by address, not by name or write pointer; text for an unknown record is
// dropped. The trace port skips text_out, so its line feeds get no carriage return.
void early_console_write(early_console_record* console, const char* text, u32 length) {
    if (!text) return;
    if (console == &early_console_hsu) text_out(text, length, early_hsu_putc);
    else if (console == &early_console_ssp) text_out(text, length, [](char c) { early_ssp_putc(c); });
    else if (console == &early_console_dwspi || console == &early_console_dump_target)
        text_out(text, length, early_dwspi_putc);
    else if (console == &early_console_trace_port) trace_port_console_write(console, text, length);
}

namespace {

int console_vprintf(early_console_record* console, const char* fmt, va_list ap) {
    char buf[512];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return n;
    // vsnprintf returns the length the full text would have had. A 600-character result is cut to
    // the 511 that fit, and 511 is also what the caller gets back.
    u32 len = n < int(sizeof buf) ? u32(n) : u32(sizeof buf - 1);
    console->write(console, buf, len);
    return int(len);
}

}  // namespace

int early_hsu_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = console_vprintf(&early_console_hsu, fmt, ap);
    va_end(ap);
    return n;
}
int early_ssp_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = console_vprintf(&early_console_ssp, fmt, ap);
    va_end(ap);
    return n;
}
int early_dwspi_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = console_vprintf(&early_console_dwspi, fmt, ap);
    va_end(ap);
    return n;
}

// Setup is repeated here, so a dump does not depend on the state the controller was left in. Both
// pieces go out raw: a NUL does not end them, line feeds get no carriage return, and a null piece
// is skipped.
void early_console_dump(void*, int, const char* first, u32 first_length, const char* second, u32 second_length) {
    early_dwspi_setup();
    for (u32 i = 0; first && i < first_length; i++) early_dwspi_putc(first[i]);
    for (u32 i = 0; second && i < second_length; i++) early_dwspi_putc(second[i]);
}

// ---- trace port

namespace {

u32 header_sequence, text_sequence;
// Masters of the two channel pairs (ours: placeholders of the board's numbering).
constexpr u8 header_master = 5, text_master = 6;

// Bytes fill the word from the top and absent ones are zero: 0x61 0x62 with n = 2 gives
// 0x61620000.
u32 big_endian_word(const u8* p, u32 n) {
    u32 w = 0;
    for (u32 i = 0; i < 4; i++) w |= u32(i < n ? p[i] : 0) << (24 - 8 * i);
    return w;
}

}  // namespace

void trace_port_write(trace_port_pair pair, const u8* data, u32 length) {
    if (!data || !length) return;
    irq_guard g;
    // Master 6, channel 2 lands at 0xfd800000 + 0x30000 + 0x200 = 0xfd830200.
    uptr b = slot_map(early_console_slot, trace_port_base + u64(pair.master) * 0x8000 + u64(pair.channel) * 0x100);
    // Length 8 gives 4 and length 9 gives 8, so the closing write has at least one byte. Length 0
    // would wrap here, hence the early return.
    u32 last = (length - 1) / 4 * 4;  // where the last 1-4 bytes start
    for (u32 i = 0; i < last; i += 4) mmio_write32(b, big_endian_word(data + i, 4));
    mmio_write32(b + 0xc0, big_endian_word(data + last, length - last));
}

void trace_port_console_write(early_console_record*, const char* text, u32 length) {
    if (!text) return;
    char name[17];
    if (in_hardirq()) strlcpy(name, "interrupt", sizeof name);
    else if (in_serving_softirq()) strlcpy(name, "soft interrupt", sizeof name);
    else if (task_record* t = current_task()) strlcpy(name, t->command_name, sizeof name);
    else strlcpy(name, "boot", sizeof name);
    // The atomic increments hand concurrent writers different channels until the numbers wrap at
    // 128, which also keeps a channel inside its master's 0x8000 bytes. The counters advance
    // separately, so the header text names the body's master and channel, as in "6:2 boot".
    trace_port_pair header = {header_master, u8(__atomic_fetch_add(&header_sequence, 1u, __ATOMIC_RELAXED) % 128)};
    trace_port_pair body = {text_master, u8(__atomic_fetch_add(&text_sequence, 1u, __ATOMIC_RELAXED) % 128)};
    char head[32];
    int n = snprintf(head, sizeof head, "%u:%u %s", body.master, body.channel, name);
    trace_port_write(header, reinterpret_cast<const u8*>(head), u32(n < int(sizeof head) ? n : sizeof head - 1));
    // Empty text still sends its header; trace_port_write then ignores the zero-length body.
    trace_port_write(body, reinterpret_cast<const u8*>(text), u32(strnlen(text, length)));
}

int trace_port_seq_reset() {
    __atomic_store_n(&header_sequence, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&text_sequence, 0u, __ATOMIC_RELAXED);
    return 0;
}

}  // namespace kern
