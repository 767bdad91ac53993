#include "x86/task/user_desc.h"

namespace kern {

u64 user_desc_encode(const user_desc_record& r) {
    u32 access = (r.flags & ud_read_exec_only ? 0 : 1u << 1) | user_desc_contents(r) << 2 | 0x70 |
                 (r.flags & ud_seg_not_present ? 0 : 1u << 7);
    u32 high = (r.limit >> 16 & 0xf) | (r.flags & ud_useable ? 1u << 4 : 0) | (r.flags & ud_seg_32bit ? 1u << 6 : 0) |
               (r.flags & ud_limit_in_pages ? 1u << 7 : 0);
    return u64(r.limit & 0xffff) | u64(r.base_addr & 0xffffff) << 16 | u64(access) << 40 | u64(high) << 48 |
           u64(r.base_addr >> 24) << 56;
}

void user_desc_decode(user_desc_record* out, u32 entry, u64 d) {
    *out = {};
    out->entry_number = entry;
    out->base_addr = u32(d >> 16 & 0xffffff) | u32(d >> 56) << 24;
    out->limit = u32(d & 0xffff) | u32(d >> 48 & 0xf) << 16;
    u32 access = u32(d >> 40) & 0xff, high = u32(d >> 52) & 0xf;
    out->flags = (high & 0x4 ? ud_seg_32bit : 0) | ((access >> 2) & 3) << ud_contents_shift |
                 (access & 0x2 ? 0 : ud_read_exec_only) | (high & 0x8 ? ud_limit_in_pages : 0) |
                 (access & 0x80 ? 0 : ud_seg_not_present) | (high & 0x1 ? ud_useable : 0);
}

}  // namespace kern
