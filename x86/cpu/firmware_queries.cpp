// Option ROMs and the firmware memory map. The ROMs' bytes come from the adapters and are read
// as untrusted data: through the direct map, and only inside the range the scan recorded.
#include "x86/cpu/firmware_queries.h"

#include "base/init_calls.h"
#include "base/linear_map.h"
#include "base/pci/pci.h"
#include "core/kernel/range_tree.h"
#include "x86/cpu/setup_data.h"
#include "x86/paging/io_map.h"

namespace kern {

range_record adapter_rom_ranges[adapter_rom_slots];
firmware_memory_map_record firmware_memory_map;

namespace {

constexpr u64 rom_window_start = 0xc0000, rom_window_end = 0xdffff;
constexpr u64 rom_step = 2048;

// A 16-bit little-endian word of the ROM at `offset`, when both bytes lie inside it.
bool rom_word(const range_record* rom, u64 offset, u16* out) {
    u64 size = rom->end - rom->start + 1;
    if (offset > size || size - offset < 2) return false;
    auto* p = static_cast<const volatile u8*>(phys_to_virt(uptr(rom->start + offset)));
    *out = u16(p[0] | p[1] << 8);
    return true;
}

bool rom_names(const range_record* rom, const pci_device_record* dev) {
    u16 data = 0, vendor = 0, device = 0;
    if (!rom_word(rom, 0x18, &data) || !rom_word(rom, u64(data) + 4, &vendor) ||
        !rom_word(rom, u64(data) + 6, &device))
        return false;
    if (adapter_rom_id_match(dev, vendor, device)) return true;
    u16 list = 0, revision = 0;
    if (!rom_word(rom, u64(data) + 8, &list) || !rom_word(rom, u64(data) + 0xc, &revision)) return false;
    if (revision < 3 || !list) return false;
    for (u64 at = u64(data) + list;; at += 2) {
        u16 id = 0;
        if (!rom_word(rom, at, &id) || !id) return false;  // a read outside the ROM ends the list
        if (adapter_rom_id_match(dev, vendor, id)) return true;
    }
}

// Clip of the window against [s, e]: keeps the larger side; a tie keeps the upper part.
void clip(range_record* w, u64 s, u64 e) {
    if (w->end < s || w->start > e) return;
    u64 low = w->start < s ? s - w->start : 0;
    u64 high = w->end > e ? w->end - e : 0;
    if (low > high) w->end = s - 1;
    else w->start = e + 1;
}

}  // namespace

bool adapter_rom_id_match(const pci_device_record* dev, u32 vendor, u32 device) {
    if (dev->vendor == vendor && dev->device == device) return true;
    for (const pci_device_id* id = dev->driver_ids; id && id->vendor; id++)
        if (id->vendor == vendor && id->device == device) return true;
    return false;
}

range_record* adapter_rom_find(const pci_device_record* dev) {
    for (u32 i = 0; i < adapter_rom_slots && adapter_rom_ranges[i].end; i++)
        if (rom_names(&adapter_rom_ranges[i], dev)) return &adapter_rom_ranges[i];
    return nullptr;
}

u64 adapter_rom_size(const pci_device_record* dev) {
    const range_record* r = adapter_rom_find(dev);
    return r ? r->end - r->start + 1 : 0;
}

void* adapter_rom_map(const pci_device_record* dev) {
    const range_record* r = adapter_rom_find(dev);
    return r ? io_map_uncached(r->start, r->end - r->start + 1) : nullptr;
}

void adapter_rom_unmap(void* mapping) { io_unmap(mapping); }

int firmware_map_range_any(u64 start, u64 end, u32 type) {
    for (u32 i = 0; i < firmware_memory_map.count; i++) {
        const firmware_map_entry& e = firmware_memory_map.entries[i];
        if (type && e.type != type) continue;
        if (e.base < end && e.base + e.length > start) return 1;
    }
    return 0;
}

void resource_range_avoid_firmware_map(range_record* w) {
    if (!(w->flags & range_flag_memory)) return;
    if (w->start < 0x100000) w->start = 0x100000;
    clip(w, 0xffe00000, 0xffffffff);
    for (u32 i = 0; i < firmware_memory_map.count; i++) {
        const firmware_map_entry& e = firmware_memory_map.entries[i];
        clip(w, e.base, e.base + e.length - 1);
    }
}

void firmware_memory_map_load(const boot_param_block* block) {
    u32 n = block->firmware_map_count < firmware_map_max ? block->firmware_map_count : firmware_map_max;
    u32 kept = 0;
    for (u32 i = 0; i < n; i++) {
        firmware_map_entry e = block->firmware_map[i];
        if (!e.length || e.base + e.length < e.base) continue;  // empty, or its end wraps
        firmware_memory_map.entries[kept++] = e;
    }
    firmware_memory_map.count = kept;
}

u32 adapter_roms_scan(u64 window_start, u64 window_end) {
    u32 found = 0;
    for (u64 at = window_start; at + 3 <= window_end + 1 && found < adapter_rom_slots;) {
        auto* p = static_cast<const volatile u8*>(phys_to_virt(uptr(at)));
        if (p[0] != 0x55 || p[1] != 0xaa || !p[2]) {
            at += rom_step;
            continue;
        }
        // The length byte counts 512-byte blocks; a ROM may not reach past the window.
        u64 size = u64(p[2]) * 512;
        if (size > window_end + 1 - at) size = window_end + 1 - at;
        range_record* r = &adapter_rom_ranges[found++];
        r->start = at;
        r->end = at + size - 1;
        r->name = found == 1 && at == 0xc0000 ? "video ROM" : "adapter ROM";
        r->flags = range_flag_memory | range_flag_busy;
        at += (size + rom_step - 1) / rom_step * rom_step;
    }
    return found;
}

#if KERN_IMAGE
namespace {
// Early, before any allocation of device memory asks for a window.
int firmware_queries_setup() {
    firmware_memory_map_load(&boot_block_copy);
    setup_data_list_load(boot_block_copy.setup_data_phys);  // checked against the map just loaded
    u32 n = adapter_roms_scan(rom_window_start, rom_window_end);
    for (u32 i = 0; i < n; i++) range_insert(&memory_resource_root, &adapter_rom_ranges[i]);
    return 0;
}
}  // namespace
KERN_INIT_CALL(firmware_queries_setup);
#endif

}  // namespace kern
