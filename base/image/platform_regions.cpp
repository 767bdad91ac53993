// What start-up puts in the range trees beside the boot map: the kernel image's sections, as
// children of the RAM that holds them, and the claims of our drivers on the fixed PC ports
// (the IDE channel and the APIC windows are claimed where those drivers start).
#include "base/init_calls.h"
#include "x86/cpu/boot_params.h"
#include "base/log.h"
#include "core/kernel/range_tree.h"

extern "C" char kernel_text_start[], kernel_text_end[], init_text_start[], zeroed_data_start[], zeroed_data_end[];

namespace kern {

namespace {

range_record image_records[] = {
    {.name = "kernel code", .flags = range_flags_system_ram},
    {.name = "kernel data", .flags = range_flags_system_ram},
    {.name = "kernel bss", .flags = range_flags_system_ram},
};

struct port_claim {
    u16 start;
    u16 count;
    const char* name;
};

constexpr port_claim driver_ports[] = {
    {0x20, 2, "pic1"},     {0x40, 4, "timer0"},  {0x60, 1, "keyboard"}, {0x64, 1, "keyboard"},
    {0x70, 2, "rtc0"},     {0xa0, 2, "pic2"},    {0x3f8, 8, "serial"},  {0xcf8, 8, "PCI conf1"},
};

u64 phys(const char* p) { return u64(uptr(p) - kernel_virtual_base); }

int platform_regions_fill() {
    const char* bounds[][2] = {{kernel_text_start, kernel_text_end},
                               {kernel_text_end, init_text_start},
                               {zeroed_data_start, zeroed_data_end}};
    for (u32 i = 0; i < sizeof image_records / sizeof image_records[0]; i++) {
        image_records[i].start = phys(bounds[i][0]);
        image_records[i].end = phys(bounds[i][1]) - 1;
        if (range_insert(&memory_resource_root, &image_records[i]))
            log_printf(KERN_ERR "regions: %s not inside RAM\n", image_records[i].name);
    }
    for (const port_claim& c : driver_ports)
        if (!busy_region_claim(&port_resource_root, c.start, c.count, c.name, 0))
            log_printf(KERN_ERR "regions: %s ports %#x-%#x already claimed\n", c.name, c.start,
                       c.start + c.count - 1);
    return 0;
}
KERN_INIT_CALL(platform_regions_fill);

}  // namespace

}  // namespace kern
