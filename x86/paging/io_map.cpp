// Device memory mappings and the memory device's policy.
//
//   io_map_core: check the range -> legacy window? direct map -> no ordinary RAM -> reserve the
//   type (maybe given another) -> area -> direct-map alias in that type -> map -> address.
//   Every failure undoes the steps before it.
#include "x86/paging/io_map.h"

#include "base/assertion.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "core/kernel/range_tree.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/kvirt_range.h"
#include "memory/pages/page_flags.h"
#include "memory/pages/page_record.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/fixmap.h"
#include "x86/paging/memtype.h"

namespace kern {

namespace {

// Gives the kernel addresses for device memory and decides what the memory device may reach. The
// wrappers around io_map_core differ only in the cache type they ask for; io_unmap later finds the
// area by its address to learn which physical range to release. The memdev functions reach low RAM
// through the direct map and other frames through a one-page mapping. The last two functions
// choose cache bits according to whether PAT is active.
constexpr u64 isa_start = 0xa0000, isa_end = 0x100000;

u32 physical_width() {
    u32 w = boot_cpu_info.physical_address_bits;
    return w ? w : 36;
}

// Frames of RAM in the range: an ordinary low-memory page refuses the mapping; reserved or
// high pages are allowed with a warning.
bool ram_frames_allow(u64 first, u64 last) {
    for (u64 f = first; f <= last; f++) {
        if (!page_frame_is_ram(u32(f))) continue;
        if (f < lowmem_frame_limit && !(pfn_to_page(u32(f))->flags & page_flag(pg_reserved))) return false;
        KERN_WARN_ONCE_IF_FMT(true, "device mapping of RAM frame %#llx\n", f);
    }
    return true;
}

}  // namespace

void* io_map_core(u64 address, u64 size, u32 type, const void* caller) {
    u64 last = address + size - 1;
    if (!size || last < address) return nullptr;
    // A shift by 64 would be undefined, hence the first test. With 36 bits a last byte of
    // 0xfffffffff passes and 0x1000000000 is refused.
    if (physical_width() < 64 && (last >> physical_width())) {
        log_printf(KERN_ERR "device mapping of %#llx: beyond the physical address width\n", address);
        KERN_WARN_ONCE_IF(true);
        return nullptr;
    }
    // This window already has addresses in the direct map (0xa0000 is at 0xc00a0000), so no area
    // or reservation is made, and io_unmap returns early for such addresses.
    if (address >= isa_start && last <= isa_end) return phys_to_virt(uptr(address));
    if (!ram_frames_allow(address >> 12, last >> 12)) return nullptr;
    u64 offset = address & 0xfff, base = address & ~u64(0xfff);
    // For address 0xfebf0010 and size 0x1000 the last byte is 0xfebf100f, which gives offset 0x10,
    // base 0xfebf0000 and length 0x2000, since the range touches two pages.
    u64 length = ((last + 4096) & ~u64(0xfff)) - base;
    if (length > 0x40000000) return nullptr;  // far beyond the kernel's virtual space
    u32 got = type;
    if (int err = memtype_reserve(base, base + length, type, &got)) {
        log_printf(KERN_ERR "device mapping of %#llx-%#llx: type reservation failed (%d)\n", base, base + length - 1, err);
        return nullptr;
    }
    if (got != type && !memtype_change_allowed(base, base + length, type, got)) {
        log_printf(KERN_ERR "device mapping of %#llx-%#llx: asked for %s, got %s\n", base, base + length - 1,
                   memtype_name(type), memtype_name(got));
        memtype_free(base, base + length);
        return nullptr;
    }
    kernel_virtual_area_record* area = kvirt_area_reserve(uptr(length), kvirt_area_io_remap, caller);
    if (!area) {
        memtype_free(base, base + length);
        return nullptr;
    }
    area->phys_addr = base;
    // The direct-map alias changes first, so that the new mapping does not coexist with an alias
    // of another cache type. Both use got, the type actually reserved, not the one asked for.
    if (direct_map_sync_type(base, length, got) ||
        kvirt_map_physical_range(area->address, area->address + uptr(length), base, io_map_prot_of_type(got))) {
        kvirt_area_free(area);
        memtype_free(base, base + length);
        return nullptr;
    }
    if (mapping_sanity_check(base, length) < 0)
        KERN_WARN_ONCE_IF_FMT(true, "device mapping of %#llx overlaps busy memory\n", base);
    return reinterpret_cast<void*>(area->address + uptr(offset));
}

// Only the cache-type bits of protection count; the rest is dropped, because io_map_core builds
// the entry's protection from the type.
void* io_map_prot(u64 address, u64 size, u64 protection) {
    return io_map_core(address, size, u32(protection) & memtype_mask, __builtin_return_address(0));
}
void* io_map_cached(u64 address, u64 size) {
    return io_map_core(address, size, memtype_write_back, __builtin_return_address(0));
}
void* io_map_uncached(u64 address, u64 size) {
    return io_map_core(address, size, memtype_uncached_minus, __builtin_return_address(0));
}
void* io_map_write_combining(u64 address, u64 size) {
    if (!pat_active) return io_map_core(address, size, memtype_uncached_minus, __builtin_return_address(0));
    return io_map_core(address, size, memtype_write_combining, __builtin_return_address(0));
}

void io_unmap(const void* address) {
    uptr a = uptr(address);
    if (a <= high_memory_limit || (a > 0xc009ffff && a < 0xc0100000)) return;
    uptr page = a & ~uptr(0xfff);
    u64 physical = 0;
    u32 size = 0;
    {
        rwlock_read_guard g(kvirt_list_lock);
        kernel_virtual_area_record* area = kvirt_list_head;
        while (area && area->address != page) area = area->next;
        if (area) {
            physical = area->phys_addr;
            size = area->size;
        }
    }
    if (!size) {
        log_printf(KERN_ERR "device unmap of %p: no such mapping\n", address);
        dump_call_stack();
        return;
    }
    // An area made for length 0x2000 has size 0x3000 with its guard page, so 0x2000 bytes are
    // released, the same range that io_map_core reserved.
    memtype_free(physical, physical + size - 4096);  // the guard page was never reserved
    kernel_virtual_area_record* area = kvirt_area_remove(reinterpret_cast<void*>(page));
    KERN_ASSERT(area && area->phys_addr == physical);
    object_free(area);
}

void* memdev_map_address(u64 address) {
    u64 frame = address >> 12;
    if (frame < lowmem_frame_limit && page_frame_is_ram(u32(frame))) return phys_to_virt(uptr(address));
    void* page = io_map_cached(address & ~u64(0xfff), 4096);
    return page ? static_cast<char*>(page) + (address & 0xfff) : nullptr;
}

// Repeats the test of memdev_map_address, so that only a mapping made there is undone and
// direct-map addresses are left alone.
void memdev_unmap_address(u64 address, void* mapped) {
    u64 frame = address >> 12;
    if (frame < lowmem_frame_limit && page_frame_is_ram(u32(frame))) return;
    io_unmap(reinterpret_cast<void*>(uptr(mapped) & ~uptr(0xfff)));
}

int memdev_frame_allowed(u64 frame) {
    // Frames 0 to 256 pass whether they are RAM or not, which covers every address below 0x101000.
    if (frame <= 256) return 1;
    if (busy_region_is_exclusive(frame << 12)) return 0;
    if (frame > 0xffffffffull) return 1;  // past every frame number the RAM test takes
    return page_frame_is_ram(u32(frame)) ? 0 : 1;
}

int memdev_mmap_prot_allowed(const open_file* file, u64 frame, u64 size, u64* protection) {
    if (pat_active) {
        // A partial last page counts: 5000 bytes give (5000 + 4095) / 4096 = 2 frames. One refused
        // frame refuses the whole request and leaves *protection unchanged.
        for (u64 f = frame; f < frame + (size + 4095) / 4096; f++) {
            if (memdev_frame_allowed(f)) continue;
            log_printf(KERN_INFO "%s: mapping of %#llx-%#llx through the memory device refused\n",
                       current_task()->command_name, frame << 12, (frame << 12) + size - 1);
            return 0;
        }
    }
    u32 type = (file && (file->status_flags & open_data_sync)) ? memtype_uncached_minus : memtype_write_back;
    const cpu_descriptor* c = &boot_cpu_info;
    bool mtrr = cpu_has(c, feature_bit(0, 12)) || cpu_has(c, feature_bit(3, 1)) || cpu_has(c, feature_bit(3, 2)) ||
                cpu_has(c, feature_bit(3, 3));
    // With neither PAT nor range registers to set a type for device memory, the page entry must do
    // it, so everything from the end of low memory upwards is mapped uncached.
    if (!pat_active && !mtrr && (frame << 12) >= u64(virt_to_phys(reinterpret_cast<void*>(high_memory_limit))))
        type = memtype_uncached;
    *protection = (*protection & ~u64(memtype_mask)) | type;
    return 1;
}

// Type bits are added and none are cleared, so protection must arrive with its type bits zero or
// the two types mix. Family 3 has no cache bits in its page entries and gets the value back
// unchanged.
u64 prot_write_combining(u64 protection) {
    if (pat_active) return protection | memtype_write_combining;
    if (boot_cpu_info.family > 3) return protection | memtype_uncached_minus;
    return protection;
}

void* io_map_atomic_pfn_prot(u64 frame, u64 protection) {
    constexpr u64 nx = u64(1) << 63;
    // Without PAT, bit 3 alone means write-through, so it is exchanged for bit 4, cache disable:
    // 0x16b becomes 0x173. The match is exact, and any other protection goes through as given.
    if (!pat_active && (protection & ~nx) == 0x16b && (protection & nx)) protection = 0x173 | nx;
    // Preemption stays off and the slot stays taken until temp_map_atomic_release is called with
    // this address.
    return temp_map_frame_prot(frame, protection);
}

}  // namespace kern
