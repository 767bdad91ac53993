// Programs executed from the root file system: the boot with "test.rootmount" has the root
// image (user programs, a script, a magic file, a readable file, a set-user-id program) as its
// RAM disk. The test runner runs as a helper program; its exit code says which case failed.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "core/kernel/user_helper.h"
#include "vfs/exec/exec_init.h"
#include "vfs/exec/script_line.h"

namespace kern {
namespace {

// The runner reports each case on the console.
int console_for_runner(user_helper_request*, credentials*) {
    console_descriptors_open();
    return 0;
}

}  // namespace

KERN_IMAGE_TEST(test_runner_from_the_root_checks_exec_cases) {
    if (!image_booted_with("test.rootmount")) return;
    const char rule[] = ":probe:M:0:PROBE::/bin/arg_probe:";
    misc_format_entry* e = misc_format_parse_line(rule, sizeof rule - 1);
    image_expect(!is_err(e));
    if (is_err(e)) return;
    image_expect_eq(misc_format_add(e), 0);
    static const char* const argv[] = {"/bin/test_runner", nullptr};
    static const char* const envp[] = {nullptr};
    user_helper_request* r = user_helper_prepare("/bin/test_runner", argv, envp, 0xd0);
    image_expect(r != nullptr);
    if (r) user_helper_set_hooks(r, console_for_runner, nullptr, nullptr);
    if (r) image_expect_eq(user_helper_run(r, user_helper_mode_exit), 42 << 8);
    misc_format_entry_remove(e);
}

}  // namespace kern
