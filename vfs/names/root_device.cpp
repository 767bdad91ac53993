// Root-device naming at start-up: the root name of the command line to a device number.
#include "vfs/names/root_device.h"

#include "base/block/block_layer.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"

namespace kern {

// Turns the text of a root name into a packed device number, with 0 standing for failure.
// root_name_to_device picks one of three resolvers by prefix, and these end in pack, a fixed
// number or a block-layer lookup. The identifier resolver hands partition_uuid_match to the block
// layer as the test for a wanted partition. This flag is shared with the mount code, which sets it
// before resolving, because a malformed partition suffix clears it here.
bool root_wait_flag = false;

namespace {

constexpr u32 uuid_text_length = 36;

// Major takes the top 12 bits and minor the low 20, so 8:1 becomes 0x00800001. A major above 4095
// loses bits in the shift, which shifting back reveals; either part out of range gives 0.
u32 pack(u32 major, u32 minor) {
    u32 v = major << 20;
    if ((v >> 20) != major || minor > 0xfffff)
        return 0;
    return v | minor;
}

// 8-4-4-4-12 hexadecimal digits into 16 bytes in text order: 1, or 0 for a bad digit.
int uuid_parse(const char* text, u8 out[16]) {
    const char* p = text;
    for (u32 i = 0; i < 16; ++i) {
        int hi = hex_digit_value(p[0]), lo = hex_digit_value(p[1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[i] = u8(hi << 4 | lo);
        p += 2;
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            if (*p != '-')
                return 0;
            ++p;
        }
    }
    return 1;
}

u32 by_partition_id(const char* text) {
    if (strlen(text) < uuid_text_length)
        return 0;
    long offset = 0;
    const char* rest = text + uuid_text_length;
    if (*rest) {
        size_t n = strlen(root_offset_suffix);
        char tail;
        // The %c catches trailing text: "/offset=2" converts one item and passes, while
        // "/offset=2x" converts two and is refused.
        if (strncmp(rest, root_offset_suffix, n) != 0 || sscanf(rest + n, "%ld%c", &offset, &tail) != 1) {
            log_printf(KERN_ERR "root: invalid partition name \"%s\"\n", text);
            if (root_wait_flag) {
                log_printf(KERN_ERR "root: waiting for the root device disabled\n");
                root_wait_flag = false;
            }
            return 0;
        }
    }
    u8 uuid[16];
    if (!uuid_parse(text, uuid))
        return 0;
    u32 dev = block_partition_find(partition_uuid_match, uuid);
    if (!dev || !offset)
        return dev;
    u32 partition = 0;
    if (!block_disk_lookup(dev, &partition))
        return 0;
    // The offset may be negative: partition 3 with offset -1 gives 2. The sum stays signed until
    // it is known not to be below 0, as the cast to u32 would turn -1 into a huge number.
    long target = long(partition) + offset;
    return target < 0 ? 0 : disk_partition_get(dev, u32(target));
}

u32 by_number(const char* name) {
    u32 major = 0, minor = 0;
    char tail;
    if (sscanf(name, "%u:%u%c", &major, &minor, &tail) == 2)
        return pack(major, minor);
    // No sign, no blanks: a whole hexadecimal number.
    if (!*name || hex_digit_value(*name) < 0)
        return 0;
    u32 v = 0;
    if (parse_uint32(name, 16, &v) || name[strlen(name) - 1] == '\n')
        return 0;
    // Major sits in bits 8-19, between the low 8 bits of minor and its upper 12 in bits 20-31:
    // 0x100801 gives major 8 and minor 0x101.
    minor = (v & 0xff) | ((v >> 12) & 0xfff00);
    major = (v & 0xfff00) >> 8;
    return pack(major, minor);
}

u32 by_disk_name(const char* name) {
    if (strcmp(name, root_net_name) == 0)
        return root_net_device;
    if (strcmp(name, root_ram_name) == 0)
        return root_ram_device;
    size_t len = strlen(name);
    if (len > 31)
        return 0;
    char s[32];
    for (size_t i = 0; i <= len; ++i)
        s[i] = name[i] == '/' ? '!' : name[i];
    // The whole name is tried before any digits are split off, so a disk whose own name ends in a
    // digit is found as itself.
    if (u32 dev = disk_lookup_by_name(s, 0))
        return dev;
    // A trailing partition number: "abc2" is partition 2 of "abc".
    size_t p = len;
    while (p > 0 && s[p - 1] >= '0' && s[p - 1] <= '9')
        --p;
    if (p == 0 || p == len || s[p] == '0')
        return 0;
    u32 partition = 0;
    if (parse_uint32(s + p, 10, &partition))
        return 0;
    s[p] = 0;
    if (u32 dev = disk_lookup_by_name(s, partition))
        return dev;
    // "abc7p2": the disk "abc7", partition 2.
    if (p >= 2 && s[p - 1] == 'p' && s[p - 2] >= '0' && s[p - 2] <= '9') {
        s[p - 1] = 0;
        return disk_lookup_by_name(s, partition);
    }
    return 0;
}

}  // namespace

int partition_uuid_match(u32 device, const void* uuid) {
    u32 partition = 0;
    block_disk* d = block_disk_lookup(device, &partition);
    if (!d || !partition || !d->partition_uuids)
        return 0;
    return memcmp(d->partition_uuids + 16 * partition, uuid, 16) == 0;
}

u32 root_name_to_device(const char* name) {
    size_t pp = strlen(root_partition_prefix), dp = strlen(root_dev_prefix);
    if (strncmp(name, root_partition_prefix, pp) == 0)
        return by_partition_id(name + pp);
    if (strncmp(name, root_dev_prefix, dp) != 0)
        return by_number(name);
    return by_disk_name(name + dp);
}

}  // namespace kern
