// The backend dispatch of the board services, and the absent backend a PC runs with: no GPIO
// controller, supply or SoC clock exists there, so every call answers -19 or null.
#include "platform_soc/soc_services.h"

#include "base/delay.h"
#include "base/sched_api.h"
#include "irq_time/time/tick.h"

namespace kern {

namespace {

int absent_int_line(u32) { return -enodev; }
void absent_void_line(u32) {}
int absent_claim(u32, const char*) { return -enodev; }
int absent_output(u32, int) { return -enodev; }
void absent_write(u32, int) {}
supply_record* absent_supply_get(device_record*, const char*) { return err_ptr<supply_record>(-enodev); }
int absent_voltage(supply_record*, int, int) { return -enodev; }
int absent_supply(supply_record*) { return -enodev; }
void absent_supply_put(supply_record*) {}
int absent_osc(u32, u32) { return -enodev; }
int absent_switch(int) { return -enodev; }
i2c_adapter_record* absent_adapter(int) { return nullptr; }
i2c_client_record* absent_client(i2c_adapter_record*, const i2c_board_record*) { return nullptr; }
int absent_bus(i2c_adapter_record*) { return -enodev; }

const soc_backend_ops absent_backend = {
    .gpio_claim = absent_claim,
    .gpio_release = absent_void_line,
    .gpio_set_input = absent_int_line,
    .gpio_set_output = absent_output,
    .gpio_write = absent_write,
    .gpio_read = absent_int_line,
    .gpio_read_sleepable = absent_int_line,
    .gpio_set_alt_function = absent_output,
    .gpio_line_to_irq = absent_int_line,
    .supply_get = absent_supply_get,
    .supply_set_voltage = absent_voltage,
    .supply_enable = absent_supply,
    .supply_disable = absent_supply,
    .supply_put = absent_supply_put,
    .osc_clock_set = absent_osc,
    .power_switch = absent_switch,
    .i2c_adapter_get = absent_adapter,
    .i2c_device_create = absent_client,
    .i2c_adapter_bus = absent_bus,
    .board_device_event = nullptr,
};

const soc_backend_ops* installed = &absent_backend;

}  // namespace

void soc_backend_install(const soc_backend_ops* ops) { installed = ops ? ops : &absent_backend; }
const soc_backend_ops* soc_backend() { return installed; }

int gpio_claim(u32 line, const char* label) { return installed->gpio_claim(line, label); }
void gpio_release(u32 line) { installed->gpio_release(line); }
int gpio_set_input(u32 line) { return installed->gpio_set_input(line); }
int gpio_set_output(u32 line, int level) { return installed->gpio_set_output(line, level ? 1 : 0); }
void gpio_write(u32 line, int level) { installed->gpio_write(line, level ? 1 : 0); }
int gpio_read(u32 line) { return installed->gpio_read(line); }
int gpio_read_sleepable(u32 line) { return installed->gpio_read_sleepable(line); }
int gpio_set_alt_function(u32 line, int function) { return installed->gpio_set_alt_function(line, function); }
int gpio_line_to_irq(u32 line) { return installed->gpio_line_to_irq(line); }

supply_record* supply_get(device_record* dev, const char* name) {
    if (!name) return err_ptr<supply_record>(-einval);
    return installed->supply_get(dev, name);
}
int supply_set_voltage(supply_record* supply, int min_uv, int max_uv) {
    if (is_err_or_null(supply) || min_uv > max_uv) return -einval;
    return installed->supply_set_voltage(supply, min_uv, max_uv);
}
int supply_enable(supply_record* supply) {
    return is_err_or_null(supply) ? -einval : installed->supply_enable(supply);
}
int supply_disable(supply_record* supply) {
    return is_err_or_null(supply) ? -einval : installed->supply_disable(supply);
}
void supply_put(supply_record* supply) {
    if (!is_err_or_null(supply)) installed->supply_put(supply);
}

int soc_osc_clock_set(u32 output, u32 khz) { return installed->osc_clock_set(output, khz); }
int soc_power_switch(int on) { return installed->power_switch(on ? 1 : 0); }

void soc_delay_us(u32 us) {
    if (installed->delay_us) installed->delay_us(us);
    else delay_us(us);
}
void soc_sleep_us(u32 us) {
    if (installed->sleep_us) {
        installed->sleep_us(us);
        return;
    }
    // Whole ticks, rounded up, and at least one: a sleep is never shorter than asked.
    long ticks = long((u64(us) * ticks_per_second + 999999) / 1000000);
    sleep_timeout_uninterruptible(ticks ? ticks : 1);
}

i2c_adapter_record* i2c_adapter_get(int bus) { return bus < 0 ? nullptr : installed->i2c_adapter_get(bus); }
i2c_client_record* i2c_device_create(i2c_adapter_record* adapter, const i2c_board_record* board) {
    if (!adapter || !board) return nullptr;
    return installed->i2c_device_create(adapter, board);
}

}  // namespace kern
