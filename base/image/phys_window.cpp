// The physical-memory window: a PAE large-page entry in the kernel's directory, set to the
// 2 MB chunk of each piece of a copy (a piece never passes a page end, so never a chunk end).
//
//   phys:   ... |<------ chunk k ------>|<------ chunk k+1 ---->| ...
//                        [ | | | | | |  |  | | | )   copy, in pieces
//   window: 0xffc00000 -> chunk k ...... chunk k+1 ...
#include "base/image/phys_window.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/spinlock.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

constexpr u64 large_page_flags = 0x83;  // present, writable, page size
constexpr u64 phys_limit = 1ull << 36;
constexpr u32 small_page = 4096;

spinlock window_lock = SPINLOCK_INIT("phys_window");

// One invlpg drops every translation of the large page (and the directory caches) on this
// CPU; done on both map and unmap so that no CPU's stale entry is ever used by a holder.
// The entry is written in halves with the present bit (low half) last on the way in and
// first on the way out, so a walk never sees a torn entry marked present.
void window_set(u64 entry) {
    volatile u32* half = reinterpret_cast<volatile u32*>(&initial_pmd[phys_window_slot]);
    if (entry) {
        half[1] = u32(entry >> 32);
        half[0] = u32(entry);
    } else {
        half[0] = 0;
        half[1] = 0;
    }
    tlb_flush_one(phys_window_virtual);
}

bool window_in_use() {
    const volatile u32* half = reinterpret_cast<const volatile u32*>(&initial_pmd[phys_window_slot]);
    return half[0] | half[1];
}

int window_copy(u64 phys, void* buf, size_t len, bool to_phys) {
    if (phys >= phys_limit || len > phys_limit - phys)
        return -einval;
    char* p = static_cast<char*>(buf);
    while (len) {
        u64 base = phys & ~u64(phys_window_chunk - 1);
        u32 off = u32(phys - base);
        // At most to the end of the page: interrupts stay off for one page's copy at a time.
        size_t n = small_page - (off & (small_page - 1));
        if (n > len)
            n = len;
        {
            spinlock_irqsave_guard g(window_lock);
            if (window_in_use())
                return -ebusy;  // the page tables grew into the slot: never overwrite theirs
            window_set(base | large_page_flags);
            char* w = reinterpret_cast<char*>(phys_window_virtual + off);
            if (to_phys)
                memcpy(w, p, n);
            else
                memcpy(p, w, n);
            window_set(0);
        }
        phys += n;
        p += n;
        len -= n;
    }
    return 0;
}

}  // namespace

int phys_copy_from(void* dst, u64 phys, size_t len) { return window_copy(phys, dst, len, false); }

int phys_copy_to(u64 phys, const void* src, size_t len) {
    return window_copy(phys, const_cast<void*>(src), len, true);
}

}  // namespace kern
