// The board's device data builders and board hooks. Records are static, one per device kind:
// a builder overwrites its record on every call and returns it. Line names, tables and the
// builder table's names are ours (placeholders: no board of ours ships them).
#include "platform_soc/board_builders.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/time/tick.h"
#include "platform_soc/camera_sensors.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/soc_controller.h"
#include "platform_soc/soc_pmu.h"
#include "trace/events/power_events.h"
#include "x86/paging/io_map.h"

namespace kern {

bool board_kind_b() { return platform_ident.ident_w3 == 4 || platform_ident.ident_w3 == 5; }
bool board_ident_zero() { return platform_ident.ident_w0 == 0 && platform_ident.ident_w1 == 0; }

// ---- I2C bus recovery
//
// A device holding data low mid-byte is clocked out (up to 9 pulses), then a stop is sent;
// the pins go back to their bus function with the clock high, so the bus sees no start.

namespace {

// By bus number: {clock, its function, data, its function}; a zero line means no recovery.
constexpr i2c_recovery_lines recovery_common[3] = {{27, 1, 26, 1}, {29, 1, 28, 1}, {31, 1, 30, 1}};
constexpr i2c_recovery_lines recovery_kind3[3] = {{125, 1, 124, 1}, {127, 1, 126, 1}, {0, 0, 0, 0}};
constexpr i2c_recovery_lines recovery_kind4[3] = {{78, 2, 77, 2}, {80, 2, 79, 2}, {82, 2, 81, 2}};

void short_sleep() { soc_sleep_us(10); }

}  // namespace

int i2c_bus_recover(int bus) {
    if (bus < 0 || bus > 2) return 0;
    const i2c_recovery_lines& e = soc_chip_kind == 3   ? recovery_kind3[bus]
                                  : soc_chip_kind == 4 ? recovery_kind4[bus]
                                                       : recovery_common[bus];
    if (!e.clock || !e.data) {
        log_printf(KERN_INFO "i2c %d: no recovery lines\n", bus);
        return 0;
    }
    gpio_claim(e.clock, "i2c-recover-scl");
    gpio_claim(e.data, "i2c-recover-sda");
    gpio_set_alt_function(e.clock, 0);
    gpio_set_alt_function(e.data, 0);
    gpio_set_input(e.clock);
    gpio_set_input(e.data);
    soc_delay_us(10);
    log_printf(KERN_INFO "i2c %d: clock %d data %d\n", bus, gpio_read(e.clock), gpio_read(e.data));
    gpio_set_output(e.clock, 1);
    for (int pulse = 1; pulse <= 9; pulse++) {
        const int data = gpio_read(e.data), clock = gpio_read(e.clock);
        if (data == 1 && clock == 1) break;  // free
        // Data low, or data high with the clock held low: clock it through a pulse.
        gpio_write(e.clock, 0);
        short_sleep();
        gpio_write(e.clock, 1);
        short_sleep();
        log_printf(KERN_DEBUG "i2c %d: pulse %d\n", bus, pulse);
    }
    // Stop.
    gpio_write(e.clock, 1);
    gpio_set_output(e.data, 0);
    gpio_write(e.clock, 0);
    short_sleep();
    gpio_write(e.clock, 1);
    short_sleep();
    gpio_write(e.data, 0);
    gpio_set_alt_function(e.clock, int(e.clock_function));
    gpio_set_alt_function(e.data, int(e.data_function));
    soc_delay_us(10);
    gpio_release(e.clock);
    gpio_release(e.data);
    return 0;
}

// ---- port control

port_ctl_record port_ctl_records[port_ctl_ports] = {
    {0, 40, {41, 42, 43, 44}, {1, 1, 1, 1}, nullptr, nullptr},
    {0, -1, {45, 46, 47, 48}, {1, 1, 1, 1}, nullptr, nullptr},
    {1, 50, {51, 52, 53, 54}, {2, 2, 2, 2}, nullptr, nullptr},
    {2, -1, {55, 56, 57, -1}, {2, 2, 2, 0}, nullptr, nullptr},
};
device_record* port_ctl_owner[port_ctl_ports];

namespace {

const char* const port_names[port_ctl_ports] = {"port0", "port1", "port2", "port3"};

int port_wake_irq_handler(u32, void* cookie) {
    port_ctl_record* r = static_cast<port_ctl_record*>(cookie);
    return r->handler ? r->handler(u32(r->wake_line), r->dev) : 0;
}

void line_function_input(int line, int function) {
    if (line < 0) return;
    gpio_set_alt_function(u32(line), function);
    gpio_set_input(u32(line));
}
void line_pulse(int line, int function) {
    if (line < 0) return;
    gpio_set_output(u32(line), 1);
    gpio_set_alt_function(u32(line), function);
    soc_delay_us(10);
    gpio_write(u32(line), 0);
}

}  // namespace

int port_ctl_claim(int port, device_record* dev) {
    if (port < 0 || port >= port_ctl_ports) return -enodev;
    port_ctl_owner[port] = dev;
    for (int line : port_ctl_records[port].lines)
        if (line >= 0) gpio_claim(u32(line), port_names[port]);
    return 1;
}

int port_ctl_power(int port, int on) {
    if (port < 0 || port >= port_ctl_ports) return -enodev;
    port_ctl_record& r = port_ctl_records[port];
    if (on) {
        if (r.wake_line >= 0) {
            int irq = gpio_line_to_irq(u32(r.wake_line));
            if (irq >= 0) irq_handler_request(u32(irq), port_wake_irq_handler, nullptr, 0, port_names[port], &r);
        }
        line_function_input(r.lines[0], r.functions[0]);
        line_pulse(r.lines[1], r.functions[1]);
        line_function_input(r.lines[2], r.functions[2]);
        return 0;
    }
    // Another port of the same group gets its lines back, then this port's line 4 goes low.
    for (int other = 0; other < port_ctl_ports; other++) {
        if (other == port || port_ctl_records[other].group != r.group) continue;
        const port_ctl_record& o = port_ctl_records[other];
        line_function_input(o.lines[0], o.functions[0]);
        line_pulse(o.lines[1], o.functions[1]);
        line_function_input(o.lines[2], o.functions[2]);
    }
    if (r.lines[3] >= 0) {
        gpio_set_output(u32(r.lines[3]), 0);
        gpio_set_alt_function(u32(r.lines[3]), 0);
    }
    return 0;
}

int port_ctl_wake_irq(int port, device_record* dev, irq_handler_fn handler) {
    if (port < 0 || port >= port_ctl_ports) return -enodev;
    port_ctl_record& r = port_ctl_records[port];
    r.dev = dev;
    r.handler = handler;
    if (r.wake_line < 0) return 0;
    gpio_set_alt_function(u32(r.wake_line), 0);
    gpio_set_input(u32(r.wake_line));
    soc_delay_us(10);
    int irq = gpio_line_to_irq(u32(r.wake_line));
    int rc = irq < 0 ? irq
                     : irq_handler_request(u32(irq), port_wake_irq_handler, nullptr, irq_type_edge_rising | irq_type_edge_falling,
                                           port_names[port], &r);
    if (rc) log_printf(KERN_ERR "%s: wake interrupt not requested (%d)\n", port_names[port], rc);
    return rc;
}

int port_ctl_line4(int port, int on) {
    if (port < 0 || port >= port_ctl_ports) return -enodev;
    const port_ctl_record& r = port_ctl_records[port];
    if (r.lines[3] < 0) return 0;
    if (on) {
        gpio_set_output(u32(r.lines[3]), 1);
        gpio_set_alt_function(u32(r.lines[3]), 0);
    } else {
        gpio_set_alt_function(u32(r.lines[3]), r.functions[3]);
    }
    return 0;
}

// ---- power-up stamp and wait

namespace {
// The tick count at boot: a stamp equal to it was never really taken.
constexpr u64 boot_tick_value = 0;
}

void board_power_stamp(power_up_record* r) { r->stamp = tick_count; }

void board_power_up_wait(const power_up_record* r) {
    if (!r || r->stamp == 0 || r->stamp == boot_tick_value) return;
    const u64 ready = r->stamp + (u64(r->delay_ms) * ticks_per_second + 999) / 1000;
    while (tick_count < ready) soc_sleep_ms(1);
}

// ---- wake-port hooks: each fires the wake-port event with the port's new wake value

void wake_port_hold(wake_port_record* port) {
    spinlock_irqsave_guard g(port->lock);
    port->usage++;
    port->source_held = 1;
    tracepoint_fire(tracepoint_wake_port_event, port->device, u32(port->source_held));
}

void wake_port_release(wake_port_record* port) {
    for (u32 i = 0; i < port->hook_count && i < 4; i++)
        if (port->hooks[i]) port->hooks[i](port);
    spinlock_irqsave_guard g(port->lock);
    s32 usage = __atomic_load_n(&port->usage, __ATOMIC_RELAXED);
    while (usage > 0 && !__atomic_compare_exchange_n(&port->usage, &usage, usage - 1, false, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_RELAXED)) {
    }
    if (!port->idle_forbidden) port->idle_requests++;
    port->source_held = 0;
    tracepoint_fire(tracepoint_wake_port_event, port->device, u32(port->source_held));
}

// ---- builders and hooks

namespace {

gpio_triple_record triple;
spi_chip_record spi_chip;
calibration_record calibration;
spi_controller_record spi_controller;
three_line_record three_line;
fixed_record fixed;
panel_record panel;
single_line_record single_line;
void (*callback_slots[2])();
int (*pair_callback)(void*);
void* pair_arg;
int output_line = -1, lazy_line = -1;

int three_line_power(three_line_record* r) {
    if (gpio_claim(u32(r->lines[0]), "three-line-1") || gpio_set_input(u32(r->lines[0]))) goto failed;
    for (int i = 1; i < 3; i++)
        if (gpio_claim(u32(r->lines[i]), "three-line") || gpio_set_output(u32(r->lines[i]), 0)) goto failed;
    return 0;
failed:
    log_printf(KERN_ERR "three-line device: lines not claimed\n");
    for (int line : r->lines) gpio_release(u32(line));
    return -1;
}

}  // namespace

void* board_gpio_triple_build(const sfi_device_entry*) {
    triple = {{sfi_gpio_by_name("triple_a"), sfi_gpio_by_name("triple_b"), sfi_gpio_by_name("triple_c")}};
    return &triple;
}

void board_hook_none() {}
int board_hook_zero() { return 0; }

int board_revision_quirk(u32* flags) {
    const u8 revision = soc_revision_get();
    if (revision == 1 || revision == 2) *flags |= 0x4;
    return 0;
}

int board_controller_quirk(u32* flags) {
    u8 value = 0;
    if (soc_controller_register_read(0xd5, &value) == 0 && (value & 7) == 4) *flags |= 0x8;
    return 0;
}

int board_display_power_on() {
    int rc = soc_pmu_device_power_on();
    if (rc) log_printf(KERN_ERR "display: not powered on (%d)\n", rc);
    return rc;
}

int board_callback_store(int slot, void (*callback)()) {
    if (slot < 0 || slot > 1) return -einval;
    KERN_WARN_IF_FMT(callback_slots[slot] != nullptr, "board: callback %d replaced\n", slot);
    callback_slots[slot] = callback;
    return 0;
}

void board_field_set(u32* field) { *field = 10; }

void* board_spi_chip_build(const sfi_device_entry*) {
    spi_chip = {{5, 200, 8, 1, 0, 0}, sfi_gpio_by_name("spi_chip_int")};
    return &spi_chip;
}

void* board_calibration_build(const sfi_device_entry*) {
    calibration = {};
    const platform_ident_record& id = platform_ident;
    if (id.ident_w3 == 2 && (id.ident_w4 & 0x7fff) == 1) {
        if (id.ident_w5 == 0x25) calibration = {{6204, 42573, 111851, 9393, 16956}, 1432, 1, -1};
        else calibration = {{11239, 6539, 25202, 3390, 6112}, 676, 4, -1};
    } else if (id.ident_w3 == 0 && id.ident_w4 == 0x8004) {
        calibration = {{id.ident_w5 < 3 ? 1474 : 11796, 8602, 6552, 1064, 860}, 0, 0, -1};
    }
    calibration.line = sfi_gpio_by_name("calibration_int");
    return &calibration;
}

void* board_spi_controller_build(const sfi_device_entry*) {
    spi_controller = {200, {2, 0, 1, 2}, {1, 0, 0}, {60, 61}};
    return &spi_controller;
}

void* board_spi_controller_named_build(const sfi_device_entry*) {
    spi_controller = {200, {2, 0, 1, 2}, {1, 0, 0}, {sfi_gpio_by_name("spi_cs0"), sfi_gpio_by_name("spi_cs1")}};
    return &spi_controller;
}

void* board_three_line_build(const sfi_device_entry*) {
    three_line = {{sfi_gpio_by_name("three_1"), sfi_gpio_by_name("three_2"), sfi_gpio_by_name("three_3")}, 0, 0,
                  three_line_power};
    for (int line : three_line.lines)
        if (line < 0) return nullptr;
    three_line.irq = three_line.lines[0] + 256;
    three_line.mask = soc_chip_kind == 2 ? 31 : soc_chip_kind == 3 ? 255 : 0;
    return &three_line;
}

int board_output_line_set(int level) {
    if (output_line < 0) return -enodev;
    gpio_write(u32(output_line), level);
    return 0;
}

int board_lazy_line_set(int level) {
    if (lazy_line < 0) {
        int line = sfi_gpio_by_name("lazy_line");
        if (line < 0 || gpio_claim(u32(line), "lazy") || gpio_set_output(u32(line), 0)) return -enodev;
        lazy_line = line;
    }
    gpio_write(u32(lazy_line), level);
    return 0;
}

// The board's name: from the board values, else the given one; then the first table name
// that occurs in it gives the value.
u32 board_name_choice(const char* given) {
    static const struct {
        const char* name;
        u32 value;
    } names[] = {{"board-p", 1}, {"board-q", 2}, {"board-r", 3}};
    const char* name = given;
    const u32 v6 = board_value_get(6), v7 = board_value_get(7);
    if (v7 == 7 || v6 == 6) name = "board-p";
    else if (v7 == 5) name = "board-q";
    else if (v7 == 6) name = board_value_get(2) & 0x40 ? "board-q" : "board-r";
    if (!name) return 0;
    for (auto& n : names)
        if (strstr(name, n.name)) return n.value;
    return 0;
}

u32 board_soc_name(const char** name) {
    switch (soc_chip_kind) {
    case 2: *name = "soc-2"; return 1;
    case 4: *name = "soc-4"; return 3;
    case 3: *name = "soc-3"; return 2;
    default: *name = "soc-unknown"; return 0;
    }
}

int board_refusing_hook(int which) {
    log_printf(KERN_INFO "%s\n", which ? "board: no such line here" : "board: not supported here");
    return -enodev;
}

void board_strobe_write(uptr base, u32 a, u32 b) {
    const u32 v = b << 16 | a << 1 | 1;
    mmio_write32(base + 0x800, v);
    mmio_write32(base + 0x800, v | 0x80000000u);
    mmio_write32(base + 0x800, v);
    mmio_write32(base + 0x804, 0);
    mmio_write32(base + 0x804, 3);
}

int board_soc_kind_lookup(u32 key) {
    struct pair {
        u32 key;
        int value;
    };
    static const pair kind2[4] = {{1, 10}, {2, 11}, {3, 12}, {4, 13}};
    static const pair kind3[4] = {{1, 20}, {2, 21}, {3, 22}, {4, 23}};
    static const pair kind4[4] = {{1, 30}, {2, 31}, {3, 32}, {4, 33}};
    const pair* t = soc_chip_kind == 2 ? kind2 : soc_chip_kind == 3 ? kind3 : soc_chip_kind == 4 ? kind4 : nullptr;
    if (!t) return -1;
    for (int i = 0; i < 4; i++)
        if (t[i].key == key) return t[i].value;
    return -1;
}

int board_line_irq_request(int line, irq_handler_fn handler, void* cookie) {
    if (line < 0 || line > 255) return -einval;
    if (line == 0) log_printf(KERN_INFO "board: interrupt line 0\n");
    int rc = gpio_claim(u32(line), "board-irq");
    if (!rc) rc = gpio_set_input(u32(line));
    int irq = rc ? rc : gpio_line_to_irq(u32(line));
    if (irq < 0) {
        log_printf(KERN_ERR "board: line %d interrupt not set up (%d)\n", line, irq);
        return irq;
    }
    rc = irq_handler_request(u32(irq), handler, nullptr, 0, "board-irq", cookie);
    if (rc) log_printf(KERN_ERR "board: line %d interrupt not requested (%d)\n", line, rc);
    board_post_register_hook();
    return rc;
}

void board_line_irq_free(int line, void* cookie) {
    if (line < 0 || line > 255) return;
    int irq = gpio_line_to_irq(u32(line));
    if (irq >= 0) irq_handler_release(u32(irq), cookie);
    gpio_release(u32(line));
}

void board_callback_pair_set(int (*callback)(void*), void* arg) {
    pair_callback = callback;
    pair_arg = arg;
}
int board_callback_pair_call() { return pair_callback ? pair_callback(pair_arg) : -1; }

void board_reset_pulse(int line) {
    gpio_write(u32(line), 1);
    soc_sleep_ms(250);
}

void* board_fixed_build(const sfi_device_entry*) {
    fixed = {44, 158};
    return &fixed;
}

void* board_panel_build(const sfi_device_entry*) {
    if (board_value_get(6)) panel = {600, 1024, {sfi_gpio_by_name("panel_reset"), sfi_gpio_by_name("panel_power")}};
    else panel = {800, 1280, {-1, -1}};
    return &panel;
}

void* board_single_line_build(const sfi_device_entry*) {
    single_line = {sfi_gpio_by_name("single_line")};
    return &single_line;
}

void* board_camera_build(const sfi_device_entry* entry) {
    char name[17] = {};
    memcpy(name, entry->name, 16);
    int member = 0;
    for (int k = 0; k < 6; k++)
        if (!strcmp(name, camsensor_kind_names[k])) member = k + 1;
    void* (*builder)(const sfi_device_entry*) = nullptr;
    static void* (*const builders[6])(const sfi_device_entry*) = {
        [](const sfi_device_entry*) { return camsensor_pdata_build(1); },
        [](const sfi_device_entry*) { return camsensor_pdata_build(2); },
        [](const sfi_device_entry*) { return camsensor_pdata_build(3); },
        [](const sfi_device_entry*) { return camsensor_pdata_build(4); },
        [](const sfi_device_entry*) { return camsensor_pdata_build(5); },
        [](const sfi_device_entry*) { return camsensor_pdata_build(6); },
    };
    if (member) builder = builders[member - 1];
    camsensor_i2c_register(entry, builder);
    return builder ? builder(entry) : nullptr;
}

int board_controller_registers_clear(const controller_register_pair* r) {
    int rc = soc_controller_register_write(r->first, 0);
    int rc2 = soc_controller_register_write(r->second, 0);
    if (rc || rc2) log_printf(KERN_ERR "board: controller registers not cleared\n");
    return rc ? rc : rc2;
}

namespace {
// Registers 16 and 17 of the controller's block 8, and the values they hold while saved.
constexpr u32 saved_block = 8, saved_first = 16;
constexpr u32 saved_program[2] = {0x55555557, 0x5555};
u32 saved_values[2];
u32 saved_address(u32 i) { return saved_block << 8 | (saved_first + i); }
}  // namespace

int board_controller_registers_save() {
    for (u32 i = 0; i < 2; i++) {
        int rc = soc_controller_word_read(saved_address(i), &saved_values[i]);
        if (!rc) rc = soc_controller_word_write(saved_address(i), saved_program[i]);
        if (rc) {
            log_printf(KERN_ERR "board: controller register %u not saved (%d)\n", saved_first + i, rc);
            return rc;
        }
    }
    return 0;
}

int board_controller_registers_restore() {
    int result = 0;
    for (u32 i = 0; i < 2; i++) {
        int rc = soc_controller_word_write(saved_address(i), saved_values[i]);
        if (rc) {
            log_printf(KERN_ERR "board: controller register %u not restored (%d)\n", saved_first + i, rc);
            result = rc;
        }
    }
    return result;
}

board_device_record* board_fixed_lines_device() {
    fixed_lines_record r = {};
    const bool alternate = board_ident_zero() && platform_ident.ident_w2 == 0 && board_kind_b();
    r.lines[0] = alternate ? 0x12 : 0x84;
    r.lines[1] = alternate ? 0x11 : 0x83;
    board_device_record* dev = board_device_create("fixed-lines", 10);
    if (!dev) return nullptr;
    if (board_device_add_data(dev, &r, sizeof r)) {
        board_device_put(dev);
        return nullptr;
    }
    gpio_set_alt_function(r.lines[0], 0);
    gpio_set_alt_function(r.lines[1], 0);
    if (board_device_add(dev)) {
        board_device_put(dev);
        return nullptr;
    }
    return dev;
}

int board_pad_quirk(u8 pci_revision) {
    if (pci_revision != 1) return 0;
    void* pads = io_map_uncached(0xff0c0900, 64);
    if (!pads) return -enomem;
    const uptr base = uptr(pads);
    for (u32 i = 0; i < 10; i++) mmio_write32(base + 4 * i, mmio_read32(base + 4 * i) | 1u << 10);
    mmio_write32(base, mmio_read32(base) & ~(1u << 9));
    io_unmap(pads);
    return 0;
}

// The builder table (names ours, in the firmware's 16-character form).
const device_builder_entry soc_device_builders[] = {
    {"triple", sfi_bus_platform, board_gpio_triple_build},
    {"spi-chip", sfi_bus_spi, board_spi_chip_build},
    {"calibration", sfi_bus_i2c, board_calibration_build},
    {"spi-ctl", sfi_bus_spi, board_spi_controller_build},
    {"three-line", sfi_bus_i2c, board_three_line_build},
    {"fixed", sfi_bus_i2c, board_fixed_build},
    {"panel", sfi_bus_platform, board_panel_build},
    {"single-line", sfi_bus_i2c, board_single_line_build},
    {"camsens-m1", sfi_bus_i2c, board_camera_build},
    {"camsens-m2", sfi_bus_i2c, board_camera_build},
    {"camsens-m3", sfi_bus_i2c, board_camera_build},
    {"camsens-m4", sfi_bus_i2c, board_camera_build},
    {"camsens-m5", sfi_bus_i2c, board_camera_build},
    {"camsens-m6", sfi_bus_i2c, board_camera_build},
};
const u32 soc_device_builder_count = sizeof soc_device_builders / sizeof soc_device_builders[0];

void board_builders_reset() {
    callback_slots[0] = callback_slots[1] = nullptr;
    pair_callback = nullptr;
    pair_arg = nullptr;
    output_line = lazy_line = -1;
    for (auto& o : port_ctl_owner) o = nullptr;
    for (auto& r : port_ctl_records) {
        r.dev = nullptr;
        r.handler = nullptr;
    }
}

}  // namespace kern
