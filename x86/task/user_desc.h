#pragma once
// The 16-byte segment record of user space and its hardware form, shared by the TLS entries
// of the descriptor table and by local descriptor tables.
#include "base/types.h"

namespace kern {

struct user_desc_record {
    u32 entry_number;
    u32 base_addr;
    u32 limit;
    u32 flags;
};
static_assert(sizeof(user_desc_record) == 16);

constexpr u32 ud_seg_32bit = 0x1;
constexpr u32 ud_contents_shift = 1;     // two bits: 0 data, 1 data grows down, 2 code, 3 conforming code
constexpr u32 ud_read_exec_only = 0x8;
constexpr u32 ud_limit_in_pages = 0x10;
constexpr u32 ud_seg_not_present = 0x20;
constexpr u32 ud_useable = 0x40;
constexpr u32 ud_empty_flags = ud_read_exec_only | ud_seg_not_present;

inline u32 user_desc_contents(const user_desc_record& r) { return (r.flags >> ud_contents_shift) & 3; }
// Base, limit 0 and only read/execute-only and not-present set: the slot is to be cleared.
inline bool user_desc_empty(const user_desc_record& r) {
    return r.base_addr == 0 && r.limit == 0 && (r.flags & 0x7f) == ud_empty_flags;
}

// A privilege-3 code or data descriptor for the record (the 64-bit bit always clear).
u64 user_desc_encode(const user_desc_record& r);
// Back to the record form (the entry number is the caller's).
void user_desc_decode(user_desc_record* out, u32 entry, u64 d);

}  // namespace kern
