// Fuzz target: the input is physical memory from the firmware area on; the walk searches it for
// the system table and reads every table it names, then the lookups and the registration run
// over what it kept. Nothing may read outside the input, and every view must be given back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "platform_soc/sfi_tables.h"

namespace {

using namespace kern;

constexpr u64 base = 0xe0000;
const uint8_t* input;
size_t input_size;
int views;

const u8* view(u64 address, u32 size) {
    if (address < base || address - base > input_size || size > input_size - (address - base)) return nullptr;
    views++;
    return input + (address - base);
}
void unview(const u8*, u32) { views--; }
const sfi_memory_ops memory = {view, unview};

void* builder_data(const sfi_device_entry*) {
    static u32 data;
    return &data;
}
const device_builder_entry builders[] = {{"sensor", sfi_bus_i2c, builder_data}, {"ctl", sfi_bus_controller, builder_data}};

bool world_build() { return fuzz_world_build() != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    input = data;
    input_size = size;
    u32 area = size < 0x20000 ? u32(size) : 0x20000;
    int rc = sfi_tables_walk(&memory, base, area, 0, builders, 2, 0x4a);
    if (rc != 0 && rc != -2) __builtin_trap();
    if (views != 0) __builtin_trap();
    if (rc == -2 && (soc_chip_kind || sfi_boot_value_get() || sfi_gpio_table.count)) __builtin_trap();
    if (sfi_timers.count > sfi_timer_max || soc_arrays.spi_count > soc_array_max ||
        soc_arrays.i2c_count > soc_array_max)
        __builtin_trap();
    sfi_gpio_by_name("sensor_reset");
    for (s32 i = 0; i < sfi_gpio_table.count; i++) {
        char name[17];
        memcpy(name, sfi_gpio_table.first[i].pin_name, 16);
        name[16] = 0;
        if (sfi_gpio_by_name(name) < 0) __builtin_trap();
    }
    while (sfi_timer_entry_take(0)) {
    }
    soc_devices_register_arrays();
    char line[128] = "platform.ident=................................ platform.ident_end";
    platform_ident_cmdline_patch(line, sizeof line);
    sfi_devices_unregister_arrays();
    sfi_tables_forget();
    soc_services_reset();
    return 0;
}
