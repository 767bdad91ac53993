// A PC has no SoC firmware tables: start-up registers nothing of the SoC platform, whatever
// the CPU model says, and the services answer "no device".
#include "base/image_test.h"
#include "platform_soc/camera_sensors.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_pmu.h"

namespace kern {

KERN_IMAGE_TEST(soc_platform_registers_nothing_on_a_pc) {
    image_expect_eq(soc_chip_kind, 0u);
    image_expect_eq(sfi_boot_value_get(), 0u);
    image_expect(!sfi_gpio_table.first);
    image_expect_eq(sfi_timers.count, 0u);
    image_expect_eq(soc_arrays.device_count + soc_arrays.spi_count + soc_arrays.i2c_count, 0u);
    image_expect(!board_device_find(board_variant_device_name, -1));
    image_expect_eq(spi_board_declared_count() + i2c_board_pending_count(), 0u);
    image_expect_eq(gpio_claim(0, "probe"), -enodev);
    image_expect_eq(ptr_err(supply_get(nullptr, "vcc")), -enodev);
    image_expect(!i2c_adapter_get(0));
    // No power unit: the suspend path's calls answer "no SoC", and no sensor registered.
    image_expect_eq(soc_pmu_ready, 0);
    image_expect(!soc_pmu_ctx);
    image_expect_eq(soc_pmu_state_index(31), 0);
    image_expect_eq(soc_pmu_crash_prepare(), -1);
    image_expect(!camsensor_registry_get());
}

}  // namespace kern
