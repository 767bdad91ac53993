// A root program runs real-mode code in virtual-8086 episodes entered through both calls: the
// emulated flag instructions, a reflected interrupt and its return, the service bitmap's end
// and a halt's, an alarm's, a tracked screen write, and the refusals of bad blocks. In the boot
// with a second serial port it also claims that port's line (the probe's exit code names a
// failed check).
#include "base/image_test.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(vm86_probe_runs_real_mode_code_in_episodes) {
    if (!image_booted_with("test.rootmount")) return;
    static const char* const argv[] = {"/bin/vm86_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/vm86_probe", argv, envp), 42 << 8);
}

KERN_IMAGE_TEST(vm86_probe_claims_the_second_serial_ports_line) {
    if (!image_booted_with("test.rootmount") || !image_booted_with("test.second_serial")) return;
    static const char* const argv[] = {"/bin/vm86_probe", "irq", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/vm86_probe", argv, envp), 42 << 8);
}

}  // namespace kern
