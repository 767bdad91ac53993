// The run-time side of the firmware tables: GPIO names, platform timer claims, the handlers
// of controller and platform devices, the interrupt slots, and the registration and teardown
// of the devices the start-up walk collected.
#include "base/lib/string.h"
#include "base/log.h"
#include "platform_soc/sfi_tables.h"

namespace kern {

u32 sfi_irq_slots[9];
notify_chain_blocking device_list_chain = NOTIFY_CHAIN_BLOCKING_INIT(device_list_chain);

namespace {

// What every platform device of the tables points at (the controllers' drivers read nothing
// from it yet: a placeholder in the record's shape).
struct soc_controller_device_data {
    u32 flags;
} controller_data;

resource_record platform_irq_resource = {0, 0, resource_flag_irq, "irq"};

}  // namespace

int sfi_gpio_by_name(const char* name) {
    if (!name || !sfi_gpio_table.first || sfi_gpio_table.count <= 0) return -1;
    for (s32 i = 0; i < sfi_gpio_table.count; i++) {
        const sfi_gpio_entry& e = sfi_gpio_table.first[i];
        if (!strncmp(name, e.pin_name, sizeof e.pin_name)) return int(u32(e.pin));
    }
    return -1;
}

sfi_timer_entry* sfi_timer_entry_take(u32 hint) {
    if (hint < sfi_timers.count && !sfi_timers.in_use[hint]) {
        sfi_timers.in_use[hint] = 1;
        log_printf(KERN_DEBUG "sfi: timer %u (irq %u) taken\n", hint, sfi_timers.entries[hint].irq);
        return &sfi_timers.entries[hint];
    }
    for (u32 i = 0; i < sfi_timers.count; i++)
        if (!sfi_timers.in_use[i]) {
            sfi_timers.in_use[i] = 1;
            return &sfi_timers.entries[i];
        }
    return nullptr;
}

// The entry given is released; only a pointer that is none of the copies falls back to the
// first copy with the same interrupt (shared lines would otherwise free another user's timer).
void sfi_timer_entry_release(sfi_timer_entry* entry) {
    if (!entry) return;
    sfi_timer_entry* first = sfi_timers.entries;
    if (entry >= first && entry < first + sfi_timers.count) {
        sfi_timers.in_use[entry - first] = 0;
        return;
    }
    for (u32 i = 0; i < sfi_timers.count; i++)
        if (sfi_timers.entries[i].irq == entry->irq) {
            sfi_timers.in_use[i] = 0;
            return;
        }
}

void sfi_device_entry_print(const sfi_device_entry* entry, const device_builder_entry* builder) {
    if (!entry) return;
    char name[17];
    memcpy(name, entry->name, 16);
    name[16] = 0;
    log_printf(KERN_INFO "sfi: controller device %s, irq %u\n", name, entry->irq);
    if (builder && builder->handler) builder->handler(entry);
}

void sfi_platform_device_add(const sfi_device_entry* entry) {
    if (!entry) return;
    char name[17];
    memcpy(name, entry->name, 16);
    name[16] = 0;
    log_printf(KERN_INFO "sfi: platform device %s on host %u, irq %u\n", name, entry->host_number, entry->irq);
    platform_irq_resource.start = platform_irq_resource.end = entry->irq;
    board_device_info info = {};
    info.name = name;
    info.instance = -1;
    info.resources = &platform_irq_resource;
    info.resource_count = 1;
    board_device_record* dev = board_device_register_full(&info);
    if (is_err(dev)) {
        log_printf(KERN_ERR "sfi: platform device %s not registered: %ld\n", name, ptr_err(dev));
        return;
    }
    dev->platform_data = &controller_data;
    dev->data_owned = 0;
}

// A slot past the table is refused (-22): the caller learns that nothing was stored.
int sfi_irq_slot_record(const sfi_device_entry* entry, u32 n) {
    if (!entry || n >= KERN_ARRAY_SIZE(sfi_irq_slots)) return -einval;
    sfi_irq_slots[n] = entry->irq;
    return 0;
}

void soc_devices_register_arrays() {
    for (u32 i = 0; i < soc_arrays.device_count; i++) board_device_add(soc_arrays.devices[i]);
    for (u32 i = 0; i < soc_arrays.spi_count; i++) spi_board_info_register(&soc_arrays.spi[i], 1);
    for (u32 i = 0; i < soc_arrays.i2c_count; i++) {
        int bus = soc_arrays.i2c_bus[i];
        const i2c_board_record* board = &soc_arrays.i2c[i];
        if (i2c_adapter_record* adapter = i2c_adapter_get(bus)) {
            if (!i2c_device_create(adapter, board))
                log_printf(KERN_ERR "sfi: i2c bus %d: device %.20s not created\n", bus, board->type);
        } else {
            i2c_board_info_register(bus, board, 1);
        }
    }
    notify_chain_blocking_run(&device_list_chain, 1, nullptr);
}

void sfi_devices_unregister_arrays() {
    notify_chain_blocking_run(&device_list_chain, 2, nullptr);
    for (u32 i = 0; i < soc_arrays.device_count; i++) {
        board_device_remove(soc_arrays.devices[i]);
        soc_arrays.devices[i] = nullptr;
    }
    soc_arrays.device_count = 0;
}

board_device_record sfi_static_device = {.name = "soc-static", .instance = -1};

int sfi_static_device_notify(notify_block*, unsigned long event, void*) {
    if (event == 2) {
        board_device_unregister(&sfi_static_device);
        return notify_ok;
    }
    // The registration's result, as a verdict: a failure ends the walk with its error.
    return notify_from_errno(board_device_register(&sfi_static_device));
}

}  // namespace kern
