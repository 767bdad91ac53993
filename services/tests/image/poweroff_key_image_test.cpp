// The power-off key through the system-request table: the machine powers off, which ends QEMU
// (the runner checks that it ended so, after the power-down line).
#include "base/image_test.h"
#include "base/sched_api.h"
#include "base/system_request.h"

namespace kern {

KERN_IMAGE_TEST(poweroff_key_powers_the_machine_off) {
    if (!image_booted_with("test.poweroff_key")) return;
    system_request_run('o');
    sleep_timeout_uninterruptible(1000);
    image_test_fail(__FILE__, __LINE__, "still running ten seconds after the power-off key");
}

}  // namespace kern
