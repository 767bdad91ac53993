// The clock-source device's settings files: the registered sources, the current one, and a
// write that names the source selection should prefer.
#include "base/kernel_object.h"
#include "core/identity/capability.h"
#include "irq_time/time/clock_source.h"
#include "pseudofs/kofs.h"

namespace kern {

namespace {

long available_show(kernel_object*, kobj_attribute*, char* page) { return clock_source_available_show(page); }
long current_show(kernel_object*, kobj_attribute*, char* page) { return clock_source_current_show(page); }

long current_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    // The time base of the whole machine is the administrator's to change.
    if (!capability_check(capability_sys_admin)) return -eperm;
    return clock_source_current_store(text, u32(count));
}

kobj_attribute available_attr = {{"available", 0444}, available_show, nullptr};
kobj_attribute current_attr = {{"current", 0644}, current_show, current_store};
kofs_attribute* source_attrs[] = {&available_attr.attr, &current_attr.attr, nullptr};

}  // namespace

int clock_source_files_publish() {
    kernel_object* dir = kernel_object_create_and_add("clock_source", kofs_system_object);
    if (!dir) return -enomem;
    kernel_object* device = kernel_object_create_and_add("source0", dir);
    if (!device) return -enomem;
    return kofs_attr_files_create(device, source_attrs);
}

}  // namespace kern
