// Fuzz target for the option-ROM parser: the first four bytes name the PCI device asked about
// (vendor, device), the rest is a ROM image exactly as large as the input. The lookup must end,
// read nothing outside the ROM (the sanitizer watches the buffer's edges) and answer with the
// ROM or nothing; the legacy-window scan over the same bytes must record only ranges inside it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/linear_map.h"
#include "base/pci/pci.h"
#include "core/kernel/range_tree.h"
#include "x86/cpu/firmware_queries.h"

using namespace kern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > 0x20000) return 0;
    pci_device_record dev{};
    dev.vendor = u16(data[0] | data[1] << 8);
    dev.device = u16(data[2] | data[3] << 8);
    std::vector<u8> rom(data + 4, data + size);
    memset(adapter_rom_ranges, 0, sizeof adapter_rom_ranges);
    range_record& r = adapter_rom_ranges[0];
    r.start = virt_to_phys(rom.data());
    r.end = r.start + rom.size() - 1;
    range_record* got = adapter_rom_find(&dev);
    if (got && got != &adapter_rom_ranges[0]) __builtin_trap();
    if (adapter_rom_size(&dev) != (got ? rom.size() : 0)) __builtin_trap();

    memset(adapter_rom_ranges, 0, sizeof adapter_rom_ranges);
    u64 base = virt_to_phys(rom.data());
    u32 n = adapter_roms_scan(base, base + rom.size() - 1);
    if (n > adapter_rom_slots) __builtin_trap();
    for (u32 i = 0; i < n; i++) {
        const range_record& e = adapter_rom_ranges[i];
        if (e.start < base || e.end < e.start || e.end > base + rom.size() - 1) __builtin_trap();
        adapter_rom_find(&dev);
    }
    memset(adapter_rom_ranges, 0, sizeof adapter_rom_ranges);
    return 0;
}
