// The platform identification record: its seven files, the board-variant device chosen by its
// words, and the command-line placeholder it is written into.
#include "base/kernel_object.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "pseudofs/kofs.h"
#include "platform_soc/sfi_tables.h"

namespace kern {

// Placeholders in the shapes the variant device's consumer reads: no board of ours ships
// their contents.
const char board_variant_device_name[] = "board-variant";
const char platform_ident_marker_first[] = "platform.ident=";
const char platform_ident_marker_second[] = "platform.ident_end";

namespace {

struct variant_entry {
    u16 key;
    u16 value;
};
const variant_entry variant_table_1[4] = {};
const variant_entry variant_table_2[26] = {};
const variant_entry variant_table_3[6] = {};
const variant_entry variant_table_4[6] = {};

board_variant_pdata variant_data;

}  // namespace

int board_variant_device_register() {
    const platform_ident_record& id = platform_ident;
    board_variant_pdata d = {&platform_ident, nullptr, 0};
    u16 variant = id.ident_w4 & 0x7fff;
    if (id.ident_w0 || id.ident_w1) {
        log_printf(KERN_INFO "board variant: no table for this platform\n");
    } else {
        switch (id.ident_w3) {
        case 7:
            d.table = variant_table_1, d.count = 4;
            break;
        case 4:
        case 5:
            d.table = variant_table_2, d.count = 26;
            break;
        case 2:
        case 3:
            if (id.ident_w3 == 2 && variant == 1) d.table = variant_table_3, d.count = 6;
            else if (variant == 0) d.table = variant_table_4, d.count = 6;
            log_printf(KERN_DEBUG "board variant: %u entries\n", d.count);
            break;
        default:
            log_printf(KERN_INFO "board variant: no table for this platform\n");
        }
    }
    board_device_record* dev = board_device_create(board_variant_device_name, -1);
    if (!dev) {
        log_printf(KERN_ERR "board variant: no device\n");
        return -einval;
    }
    variant_data = d;
    if (board_device_add_data(dev, &variant_data, sizeof variant_data) < 0) {
        log_printf(KERN_ERR "board variant: no data\n");
        board_device_put(dev);
        return -einval;
    }
    if (board_device_add(dev) < 0) {
        log_printf(KERN_ERR "board variant: not added\n");
        board_device_put(dev);
        return -einval;
    }
    return 0;
}

long platform_ident_show(u32 which, char* page) {
    const platform_ident_record& id = platform_ident;
    const u16 words[6] = {id.ident_w0, id.ident_w1, id.ident_w2, id.ident_w3, id.ident_w4, id.ident_w5};
    if (which < 6) return snprintf(page, 4096, "%u\n", words[which]);
    if (which != 6) return -einval;
    int n = 0;
    for (u32 i = 0; i < sizeof id.ident_tail; i++)
        n += snprintf(page + n, 4096 - n, i ? " %02x" : "%02x", id.ident_tail[i]);
    n += snprintf(page + n, 4096 - n, "\n");
    return n;
}

int platform_ident_cmdline_patch(char* line, u32 size) {
    if (!line || !size) return -einval;
    const platform_ident_record& id = platform_ident;
    char text[47];
    int len = snprintf(text, sizeof text, "%04x.%04x.%04x.%04x.%04x.%04x", id.ident_w1, id.ident_w0, id.ident_w2,
                       id.ident_w3, id.ident_w4, id.ident_w5);
    u32 line_len = strnlen(line, size);
    auto find = [&](const char* marker) -> char* {
        u32 m = strlen(marker);
        for (u32 i = 0; i + m <= line_len; i++)
            if (!memcmp(line + i, marker, m)) return line + i;
        return nullptr;
    };
    char* first = find(platform_ident_marker_first);
    if (!first) {
        log_printf(KERN_INFO "platform ident: no placeholder on the command line\n");
        return -enoent;
    }
    if (!find(platform_ident_marker_second)) {
        log_printf(KERN_INFO "platform ident: placeholder without its end marker\n");
        return -enoent;
    }
    char* place = first + strlen(platform_ident_marker_first);
    u32 room = 0;
    while (place + room < line + line_len && place[room] != ' ') room++;
    if (room <= u32(len)) {
        log_printf(KERN_INFO "platform ident: placeholder of %u characters too short\n", room);
        return -enospc;
    }
    memcpy(place, text, len);  // without its terminator: the rest of the line stays
    return 0;
}

namespace {

struct ident_attribute {
    kobj_attribute attr;
    u32 which;
};

long ident_file_show(kernel_object*, kobj_attribute* attr, char* page) {
    return platform_ident_show(container_of(attr, ident_attribute, attr)->which, page);
}

#define IDENT_FILE(n, file_name) {{{file_name, 0444}, ident_file_show, nullptr}, n}
ident_attribute ident_files[7] = {
    IDENT_FILE(0, "ident_w0"), IDENT_FILE(1, "ident_w1"), IDENT_FILE(2, "ident_w2"), IDENT_FILE(3, "ident_w3"),
    IDENT_FILE(4, "ident_w4"), IDENT_FILE(5, "ident_w5"), IDENT_FILE(6, "ident_tail"),
};
#undef IDENT_FILE

}  // namespace

int platform_ident_files_add() {
    kernel_object* firmware = kernel_object_create_and_add("firmware", nullptr);
    if (!firmware) return -enomem;
    kernel_object* dir = kernel_object_create_and_add("soc_ident", firmware);
    if (!dir) return -enomem;
    for (ident_attribute& f : ident_files) {
        int rc = kofs_attr_file_create(dir, &f.attr.attr);
        if (rc < 0) return rc;
    }
    return 0;
}

}  // namespace kern
