#pragma once
// Table-driven CRCs over byte strings. Each takes the running value and returns the
// next, with no inversion at either end, so a checksum can be carried over several pieces;
// formats that want the inverted form invert around the calls themselves.
//   crc16: polynomial 0x8005 (reflected 0xA001), as block-group descriptor checksums use it
//   crc32c: Castagnoli polynomial 0x1EDC6F41 (reflected 0x82F63B78), as journal and metadata
//           checksums use it
//   crc32_le: polynomial 0x04C11DB7 reflected (0xEDB88320), the common CRC-32 (inverted at
//           both ends by the formats that use it that way)
//   crc32_be: polynomial 0x04C11DB7 unreflected (most significant bit first), as the older
//           journal commit checksums use it
#include "base/types.h"

namespace kern {

u16 crc16(u16 crc, const void* data, size_t length);
u32 crc32c(u32 crc, const void* data, size_t length);
u32 crc32_le(u32 crc, const void* data, size_t length);
u32 crc32_be(u32 crc, const void* data, size_t length);

}  // namespace kern
