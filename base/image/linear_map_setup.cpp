// Low memory in the linear window: the entry's 4 KB tables cover the image and a little more;
// the rest, up to the end of usable RAM below the cap, gets one large-page directory entry per
// 2 MB. The last chunk is mapped whole even where RAM ends inside it (the allocator only ever
// hands out usable frames).
//
//   directory:  0 .. n-1        n .. m-1             m .. 509   510      511
//               early tables    2 MB large pages     empty      window   fixed map
#include "base/image/linear_map_setup.h"

#include "base/hw.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "x86/cpu/boot_params.h"
#include "x86/paging/page_attr.h"

namespace kern {

u32 linear_map_pfn_limit = 0;

namespace {
constexpr u32 chunk = 0x200000;
constexpr u32 frame = 4096;
constexpr u64 large_page_flags = 0x83;  // present, writable, page size
static_assert(linear_map_cap % chunk == 0);
static_assert(linear_map_cap / chunk < 510, "the cap must stay below the window and fixed-map entries");
}  // namespace

void linear_map_extend(const boot_memory_map& map) {
    u64 top = 0;
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type != firmware_map_usable || r.start >= linear_map_cap) continue;
        u64 e = r.end < linear_map_cap ? r.end : linear_map_cap;
        if (e > top) top = e;
    }
    u32 first = (mapped_pfn_limit * frame + chunk - 1) / chunk;
    u32 last = u32((top + chunk - 1) / chunk);  // exclusive; <= cap / chunk
    u32 added = 0;
    for (u32 i = first; i < last; i++) {
        if (initial_pmd[i]) panic_halt("linear map: directory entry %u already in use", i);
        initial_pmd[i] = u64(i) * chunk | large_page_flags;
        added++;
    }
    linear_map_pfn_limit = added ? last * (chunk / frame) : mapped_pfn_limit;
    direct_map_page_counts[1] = first * (chunk / frame);  // the early tables' 4 KB entries
    direct_map_page_counts[2] = added;
    tlb_flush_all();
    log_printf(KERN_INFO "linear map: %u MB of low memory (%u large pages added)\n",
               linear_map_pfn_limit >> 8, added);
}

}  // namespace kern
