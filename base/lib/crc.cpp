// The CRC tables are computed by the compiler.
#include "base/lib/crc.h"

namespace kern {

namespace {

// One table per CRC; an entry holds the effect of eight single-bit steps on one byte value, so the
// routines below need one lookup per byte.
struct crc_tables {
    u16 t16[256];
    u32 t32c[256];
    u32 t32be[256];
    u32 t32le[256];
    constexpr crc_tables() : t16{}, t32c{}, t32be{}, t32le{} {
        for (u32 i = 0; i < 256; ++i) {
            u32 a = i, b = i, d = i;
            for (int k = 0; k < 8; ++k) {
                // The reflected forms shift right and test bit 0. For i = 128 seven plain shifts
                // leave 1 and the eighth step yields the polynomial, so t32le[128] is 0xEDB88320.
                a = (a & 1) ? (a >> 1) ^ 0xA001u : a >> 1;
                b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
                d = (d & 1) ? (d >> 1) ^ 0xEDB88320u : d >> 1;
            }
            t16[i] = u16(a);
            t32c[i] = b;
            t32le[i] = d;
            // Here the byte starts at the top and moves left: i = 1 reaches 0x80000000 after seven
            // steps and ends as 0x04C11DB7.
            u32 c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t32be[i] = c;
        }
    }
};

constexpr crc_tables tables_data;
const crc_tables& tables() { return tables_data; }

}  // namespace
u16 crc16(u16 crc, const void* data, size_t length) {
    const u16* t = tables().t16;
    const u8* p = static_cast<const u8*>(data);
    while (length--)
        crc = u16((crc >> 8) ^ t[(crc ^ *p++) & 0xff]);
    return crc;
}

u32 crc32c(u32 crc, const void* data, size_t length) {
    const u32* t = tables().t32c;
    const u8* p = static_cast<const u8*>(data);
    while (length--)
        crc = (crc >> 8) ^ t[(crc ^ *p++) & 0xff];
    return crc;
}

u32 crc32_le(u32 crc, const void* data, size_t length) {
    const u32* t = tables().t32le;
    const u8* p = static_cast<const u8*>(data);
    while (length--)
        crc = (crc >> 8) ^ t[(crc ^ *p++) & 0xff];
    return crc;
}

// The top byte of crc selects the entry, mirroring the right-shifting routines; length 0 returns
// crc unchanged.
u32 crc32_be(u32 crc, const void* data, size_t length) {
    const u32* t = tables().t32be;
    const u8* p = static_cast<const u8*>(data);
    while (length--)
        crc = (crc << 8) ^ t[((crc >> 24) ^ *p++) & 0xff];
    return crc;
}

}  // namespace kern
