#pragma once
// Device numbers: the kernel's internal form (major << 20 | minor) and the encodings user
// programs see in stat records and pass to mknod, which on-disk formats record too.
#include "base/types.h"

namespace kern {

constexpr u32 device_major(u32 number) { return number >> 20; }
constexpr u32 device_minor(u32 number) { return number & 0xfffff; }
constexpr u32 device_number_of(u32 major, u32 minor) { return major << 20 | minor; }

constexpr u16 device_encode_old(u32 d) { return u16((device_major(d) << 8) | device_minor(d)); }
constexpr u32 device_encode_new(u32 d) {
    return (device_minor(d) & 0xff) | (device_major(d) << 8) | ((device_minor(d) & ~0xffu) << 12);
}
// The internal number of a user encoding (what mke2fs records for an external journal and
// mount options name).
constexpr u32 device_decode_new(u32 v) { return device_number_of((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00)); }
static_assert(device_decode_new(device_encode_new(device_number_of(3, 321))) == device_number_of(3, 321));

}  // namespace kern
