// Built-in replacements for firmware tables a board's firmware lacks: the standard parser
// first, then a table of ours chosen by signature (and for two of them by the identification
// words). The tables and markers are placeholders in the Parts' shapes.
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/sfi_tables.h"
#include "base/lib/boot_option.h"

namespace kern {

const char* soc_command_line;

namespace {

// Signatures: the timer table (three built-in ones), the system table (never replaced), the
// device table and the GPIO table (replaced on one board only).
constexpr char sig_timers[] = "MTMR", sig_system[] = "SYST", sig_devices[] = "DEVS", sig_gpio[] = "GPIO";
constexpr char marker_first[] = "sfi.timers=a", marker_second[] = "sfi.timers=b";

struct [[gnu::packed]] timer_table {
    sfi_table_header header;
    sfi_timer_entry entries[2];
};
timer_table built_in_timers[3] = {
    {{{'M', 'T', 'M', 'R'}, sizeof(timer_table), 1, 0, {}, {}}, {{0xff11b800, 25000000, 0}, {0xff11b814, 25000000, 0}}},
    {{{'M', 'T', 'M', 'R'}, sizeof(timer_table), 1, 0, {}, {}}, {{0xff11b800, 19200000, 0}, {0xff11b814, 19200000, 0}}},
    {{{'M', 'T', 'M', 'R'}, sizeof(timer_table), 1, 0, {}, {}}, {{0xff11b800, 32768, 0}, {0xff11b814, 32768, 0}}},
};

// Two blocks of five device entries (125 bytes).
const sfi_device_entry device_blocks[2][5] = {
    {{3, 0, 0, 0xff, 400000, "board-keys"}, {1, 0, 0x36, 4, 400000, "board-sensor0"},
     {1, 1, 0x10, 5, 400000, "board-sensor1"}, {0, 1, 0, 0xff, 1000000, "board-display"},
     {2, 0, 0, 0xff, 0, "board-power"}},
    {{3, 0, 0, 0xff, 400000, "board-keys"}, {1, 0, 0x3c, 4, 400000, "board-sensor0"},
     {1, 2, 0x10, 5, 400000, "board-sensor1"}, {0, 1, 1, 0xff, 1000000, "board-display"},
     {2, 0, 0, 0xff, 0, "board-power"}},
};

bool ident_board() {
    return platform_ident.ident_w0 == 0 && platform_ident.ident_w1 == 0 && platform_ident.ident_w3 == 7;
}

int built_in_call(u32 length, const void* entries, u32 entries_length, sfi_table_handler handler) {
    auto* t = static_cast<u8*>(sized_alloc(length, alloc_kernel | alloc_zero));
    if (!t) {
        log_printf(KERN_ERR "sfi: no memory for a built-in table\n");
        return -einval;
    }
    memcpy(t + 4, &length, 4);
    if (entries_length) memcpy(t + sizeof(sfi_table_header), entries, entries_length);
    int rc = handler(reinterpret_cast<const sfi_table_header*>(t));
    object_free(t);
    return rc;
}

}  // namespace

int sfi_table_override(const char* signature, sfi_table_handler handler) {
    if (!signature || !handler) return -einval;
    int rc = sfi_table_parse(signature, handler);
    if (rc != -enoent) return rc;
    log_printf(KERN_INFO "sfi: no %.4s table from the firmware\n", signature);
    if (!memcmp(signature, sig_timers, 4)) {
        const char* line = soc_command_line ? soc_command_line : "";
        u32 which = boot_option_present(line, 4096, marker_first) ? 0 : boot_option_present(line, 4096, marker_second) ? 1 : 2;
        return handler(&built_in_timers[which].header);
    }
    if (!memcmp(signature, sig_system, 4)) return -einval;
    if (!memcmp(signature, sig_devices, 4)) {
        if (!ident_board()) return -einval;
        return built_in_call(149, device_blocks[platform_ident.ident_w5 == 4 ? 1 : 0], 125, handler);
    }
    if (!memcmp(signature, sig_gpio, 4)) {
        if (!ident_board()) return -einval;
        return built_in_call(24, nullptr, 0, handler);
    }
    return -einval;
}

}  // namespace kern
