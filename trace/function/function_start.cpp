// Start-up of function tracing: the kernel's own call sites become no-ops, modules' sites are
// taken in and out as they come and go, and the commands, the tracer and the setting appear.
#include "base/init_calls.h"
#include "pseudofs/tunables.h"
#include "sched/waits/notifier.h"
#include "services/module.h"
#include "trace/function/fnhook.h"
#include "trace/function/function_tracer.h"

namespace kern {


#if KERN_IMAGE
extern "C" const uptr fnhook_sites_start[], fnhook_sites_end[];
#endif

#if KERN_IMAGE
// Called by start-up while the boot CPU runs alone, before anything else may run a site.
void fnhook_boot_sites_convert() {
    if (fnhook_sites_convert_new(nullptr, fnhook_sites_start, fnhook_sites_end)) fnhook_kill();
}
#endif

namespace {

notify_block fnhook_module_coming_block = {fnhook_module_coming, nullptr, 0};
notify_block fnhook_module_going_block = {fnhook_module_going, nullptr, 0};

int fnhook_init() {
    module_notifier_register(&fnhook_module_coming_block);
    module_notifier_register(&fnhook_module_going_block);
    int e = fnhook_filter_init();
    if (!e) e = fn_tracer_commands_register();
    if (!e && !tunables_register_path("kernel", fnhook_setting_table)) e = -enomem;
    return e;
}

}  // namespace

KERN_INIT_CALL(fnhook_init);

}  // namespace kern
