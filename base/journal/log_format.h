#pragma once
// The log's on-disk format. Every field is big-endian. Each control block starts with a
// header: the magic, a block type and the sequence of its transaction.
//
//   log: [superblock] [descriptor | tagged blocks ... | revoke ... | commit] [next transaction] ...
//   descriptor: header, tag 1 (block, flags) + 16-byte id, tag 2 (flags 0x2: same id), ..., last tag 0x8
//   revoke: header, byte count (of header, count and entries), 4-byte block numbers
//   superblock: header, block size, length, first block, sequence, start (0: empty), error;
//               version 2 adds feature words, the 16-byte id and the users table
// A logged block whose first word is the magic is stored with that word zeroed and its tag
// marked escaped. Which tag and revoke-entry sizes apply is decided by the feature words alone:
//
//   tag             plain          checksum v2                checksum v3
//   block (low)     0              0                          0
//   checksum        -              4 (16 bits)                12 (32 bits)
//   flags           6 (16 bits)    6 (16 bits)                4 (32 bits)
//   block (high)    8 (64-bit)     8 (64-bit)                 8 (64-bit)
//   size            8 / 12         10 / 14                    16
//
// Checksummed logs end descriptor and revoke blocks with a 4-byte crc32c tail and carry the
// commit block's crc32c at 0x10; every checksum is seeded with the crc32c of the log's id, and
// a tag's covers the transaction's sequence and then the logged block. The log superblock
// carries its own crc32c at 0xFC. The older form (compatible checksum bit, no checksum
// version) has only a commit checksum: the crc32_be, started from ~0, of the transaction's
// descriptors and logged blocks, with its type (1) at 0x0C and size (4) at 0x0D.
// This engine reads all of them and writes the plain forms.
#include "base/types.h"

namespace kern {

constexpr u32 log_magic = 0xC03B3998;

enum log_block_type : u32 {
    log_descriptor_block = 1,
    log_commit_block = 2,
    log_superblock_v1 = 3,
    log_superblock_v2 = 4,
    log_revoke_block = 5,
};

constexpr u32 log_tag_escaped = 0x1;
constexpr u32 log_tag_same_id = 0x2;
constexpr u32 log_tag_deleted = 0x4;
constexpr u32 log_tag_last = 0x8;

constexpr u32 log_incompat_revoke = 0x1;
constexpr u32 log_incompat_64bit = 0x2;
constexpr u32 log_incompat_async_commit = 0x4;
constexpr u32 log_incompat_csum_v2 = 0x8;
constexpr u32 log_incompat_csum_v3 = 0x10;
constexpr u32 log_incompat_csum = log_incompat_csum_v2 | log_incompat_csum_v3;
// What this engine writes, and what it can read and replay.
constexpr u32 log_known_incompat = log_incompat_revoke | log_incompat_64bit;
constexpr u32 log_readable_incompat = log_known_incompat | log_incompat_async_commit | log_incompat_csum;
constexpr u32 log_compat_checksum = 0x1;

inline u32 be32_load(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | u32(b[3]);
}
inline void be32_store(void* p, u32 v) {
    u8* b = static_cast<u8*>(p);
    b[0] = u8(v >> 24);
    b[1] = u8(v >> 16);
    b[2] = u8(v >> 8);
    b[3] = u8(v);
}
inline u16 be16_load(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return u16(u16(b[0]) << 8 | b[1]);
}
inline void be16_store(void* p, u16 v) {
    u8* b = static_cast<u8*>(p);
    b[0] = u8(v >> 8);
    b[1] = u8(v);
}

// Offsets in a control block.
constexpr u32 log_header_magic = 0x00;
constexpr u32 log_header_type = 0x04;
constexpr u32 log_header_sequence = 0x08;
constexpr u32 log_header_size = 12;

// Offsets in the log superblock.
constexpr u32 log_sb_block_size = 0x0C;
constexpr u32 log_sb_length = 0x10;
constexpr u32 log_sb_first = 0x14;
constexpr u32 log_sb_sequence = 0x18;
constexpr u32 log_sb_start = 0x1C;
constexpr u32 log_sb_error = 0x20;
constexpr u32 log_sb_compat = 0x24;
constexpr u32 log_sb_incompat = 0x28;
constexpr u32 log_sb_ro_compat = 0x2C;
constexpr u32 log_sb_uuid = 0x30;
constexpr u32 log_sb_users_count = 0x40;
constexpr u32 log_sb_dynsuper = 0x44;
constexpr u32 log_sb_max_transaction = 0x48;
constexpr u32 log_sb_max_trans_data = 0x4C;
constexpr u32 log_sb_checksum_type = 0x50;
constexpr u32 log_sb_checksum = 0xFC;
constexpr u32 log_sb_users = 0x100;  // 48 ids of 16 bytes
constexpr u32 log_sb_users_max = 48;
constexpr u32 log_sb_bytes = 1024;

// Revoke block.
constexpr u32 log_revoke_count = 0x0C;
constexpr u32 log_revoke_entries = 0x10;

// Commit block: the checksum of a checksummed log.
constexpr u32 log_commit_checksum = 0x10;
constexpr u32 log_commit_sum_type = 0x0C;
constexpr u32 log_commit_sum_size = 0x0D;
constexpr u8 log_sum_crc32 = 1;

// Sizes that follow from the feature words.
struct log_layout {
    u32 block_size;
    u32 tag_bytes;       // without the 16-byte id that follows a tag lacking log_tag_same_id
    u32 revoke_entry;    // 4, or 8 for 64-bit block numbers
    u32 csum_version;    // 0, 2 or 3
    u32 tail_bytes;      // 4 at the end of descriptor and revoke blocks of a checksummed log
};
inline log_layout log_layout_of(u32 block_size, u32 incompat) {
    bool wide = incompat & log_incompat_64bit;
    log_layout l{block_size, wide ? 12u : 8u, wide ? 8u : 4u, 0, 0};
    if (incompat & log_incompat_csum_v3) {
        l.csum_version = 3;
        l.tag_bytes = 16;
    } else if (incompat & log_incompat_csum_v2) {
        l.csum_version = 2;
        l.tag_bytes = wide ? 14 : 10;
    }
    if (l.csum_version)
        l.tail_bytes = 4;
    return l;
}
// A tag's fields at `tag` under layout `l`.
inline u64 log_tag_block(const log_layout& l, const void* tag) {
    const u8* p = static_cast<const u8*>(tag);
    u64 n = be32_load(p);
    if (l.revoke_entry == 8)
        n |= u64(be32_load(p + 8)) << 32;
    return n;
}
inline u32 log_tag_flags(const log_layout& l, const void* tag) {
    const u8* p = static_cast<const u8*>(tag);
    return l.csum_version == 3 ? be32_load(p + 4) : be16_load(p + 6);
}

inline void log_header_fill(void* block, u32 type, u32 sequence) {
    u8* p = static_cast<u8*>(block);
    be32_store(p + log_header_magic, log_magic);
    be32_store(p + log_header_type, type);
    be32_store(p + log_header_sequence, sequence);
}
inline bool log_header_is(const void* block, u32 type, u32 sequence) {
    const u8* p = static_cast<const u8*>(block);
    return be32_load(p) == log_magic && be32_load(p + log_header_type) == type &&
           be32_load(p + log_header_sequence) == sequence;
}

}  // namespace kern
