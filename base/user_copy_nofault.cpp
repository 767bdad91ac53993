// The user copy for contexts that must not fault: the page tables are read the way the
// processor would, and each page found present and user-readable is copied through the linear
// window (low memory) or its user address (high memory). The first page that is not mapped ends
// the copy, so no fault and no wait for the region semaphore can come of it.
//
// With interrupts off this processor cannot acknowledge the shoot-down that precedes freeing a
// page or a table, so what the walk found stays in place while it is copied.
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/pagetable.h"
#include "x86/paging/page_table.h"

namespace kern {

namespace {

// The kernel address of the user byte `a` when its page is mapped for user reads, else null;
// high-memory pages give their user address back (`*linear` false).
const u8* nofault_source(address_space_record* space, uptr a, bool* linear) {
    u64 top = pte_read(top_entry_of(space, a));
    if (!(top & pte_present) || (top & pte_large)) return nullptr;
    u64 middle = pte_read(middle_entry_of(top, a));
    if (!(middle & pte_present)) return nullptr;
    u64 frame_address;
    if (middle & pte_large) {
        if (!(middle & pte_user)) return nullptr;
        frame_address = (middle & pte_frame_mask & ~u64(span_2m - 1)) + (a & (span_2m - 1) & ~uptr(user_page - 1));
    } else {
        u64 e = pte_read(last_entry_of(middle, a));
        if ((e & (pte_present | pte_user)) != (pte_present | pte_user)) return nullptr;
        frame_address = e & pte_frame_mask;
    }
    u64 frame = frame_address >> page_shift;
    *linear = frame < lowmem_frame_limit;
    if (*linear) return static_cast<const u8*>(phys_to_virt(uptr(frame_address))) + (a & (user_page - 1));
    return reinterpret_cast<const u8*>(a);
}

}  // namespace

u32 copy_from_user_space_nofault(void* dst, const void* user_src, u32 len) {
    uptr a = reinterpret_cast<uptr>(user_src);
    // Against the user split, not the thread's limit: a raised limit must not open kernel
    // memory to a walk that runs under whatever task was interrupted.
    if (!len) return 0;
    if (a >= user_space_end || len > user_space_end - a) return len;
    address_space_record* space = current_address_space();
    if (!space) return len;
    u8* out = static_cast<u8*>(dst);
    u32 done = 0;
    u32 flags = irq_save();
    while (done < len) {
        u32 chunk = user_page - u32((a + done) & (user_page - 1));
        if (chunk > len - done) chunk = len - done;
        bool linear = false;
        const u8* from = nofault_source(space, a + done, &linear);
        if (!from) break;
        if (linear) memcpy(out + done, from, chunk);
        else if (user_copy_raw(out + done, from, chunk)) break;  // lost a race with an unmap
        done += chunk;
    }
    irq_restore(flags);
    return len - done;
}

}  // namespace kern
