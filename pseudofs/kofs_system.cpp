// The directories every boot publishes in the kernel-object file system: devices (with the
// system devices and the CPUs), bus, kernel, module and block; and the CPU directory's lists of
// online, possible and present CPUs.
#include "memory/huge/huge_pages.h"
#include "base/block/disk_files.h"
#include "base/init_calls.h"
#include "base/lib/bitmap_format.h"
#include "base/lib/format.h"
#include "base/percpu.h"
#include "core/identity/capability.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/kernel_attrs.h"
#include "core/kernel/params.h"
#include "irq_time/time/clock_source.h"
#include "memory/merging/merge.h"
#include "memory/objects/slab.h"
#include "pseudofs/kofs.h"
#include "vfs/objects/fs_type.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/cache_info.h"
#include "x86/cpu/cpu_teardown.h"
#include "x86/mce/mce_log.h"
#include "x86/mce/mce_corrected_irq.h"
#include "sched/core/run_queue.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

// The top-level pointers are null until kofs_init fills them; kofs_system_files_init passes
// kofs_kernel_object to several publishers, so it has to run second.
kernel_object* kofs_devices_object;
kernel_object* kofs_kernel_object;
kernel_object* kofs_module_object;
kernel_object* kofs_system_object;
kernel_object* kofs_bus_object;

namespace {

// Set late in kofs_init. While it is null, kofs_cpu_dirs_publish returns -enoent.
kernel_object* cpu_dir_object;
// Indexed by CPU number. The handlers work the number out from an object's address, so a CPU's
// object must live in this array.
kernel_object cpu_objects[max_cpus];
// The CPUs brought up at start: also the possible and present ones (a CPU taken down stays
// present and may come back).
u32 cpus_started;

long cpu_list_show(char* page, u32 bits) {
    unsigned long word = bits;
    // The limit of 4094 leaves two bytes of the 4096-byte page for the newline and the terminating
    // null. The returned length counts the newline but not the null.
    int n = bitmap_format_list(page, 4094, &word, max_cpus);
    page[n++] = '\n';
    page[n] = 0;
    return n;
}

// Reads the mask anew at each call, so it follows CPUs going down and coming back, while
// possible_show reports the mask saved in cpus_started.
long online_show(kernel_object*, kobj_attribute*, char* page) { return cpu_list_show(page, cpu_online_mask()); }
long possible_show(kernel_object*, kobj_attribute*, char* page) { return cpu_list_show(page, cpus_started); }

kobj_attribute online_attr = {{"online", 0444}, online_show, nullptr};
kobj_attribute possible_attr = {{"possible", 0444}, possible_show, nullptr};
kobj_attribute present_attr = {{"present", 0444}, possible_show, nullptr};
kofs_attribute* cpu_dir_attrs[] = {&online_attr.attr, &possible_attr.attr, &present_attr.attr, nullptr};

long cpu_online_show(kernel_object* obj, kobj_attribute*, char* page) {
    // Subtracting the array's start gives the index: for &cpu_objects[2] it is 2, and an online
    // mask of binary 101 then shifts to 1, so the file reads "1".
    int cpu = int(obj - cpu_objects);
    return snprintf(page, 4096, "%d\n", (cpu_online_mask() >> cpu) & 1);
}
// Writing 0 takes the CPU down, 1 brings it back (the administrator only); one request at a
// time, under the probe lock.
long cpu_online_store(kernel_object* obj, kobj_attribute*, const char* text, size_t count) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    // One trailing newline is dropped, so "1\n" has length 1 and passes, while "10" has length 2
    // and gets -einval. Testing count first keeps an empty write from reading text[-1].
    size_t len = count && text[count - 1] == '\n' ? count - 1 : count;
    if (len != 1 || (text[0] != '0' && text[0] != '1')) return -einval;
    int cpu = int(obj - cpu_objects);
    cpu_probe_lock_take();
    // The result is kept until the lock is given back, so success and failure both release it.
    int err = cpu_online_write(cpu, text[0] == '1');
    cpu_probe_lock_give();
    // Success reports the whole count, newline included, so the writer sees nothing left to write.
    return err ? err : long(count);
}
kobj_attribute cpu_online_attr = {{"online", 0644}, cpu_online_show, cpu_online_store};
kofs_attribute* cpu_attrs[] = {&cpu_online_attr.attr, nullptr};

}  // namespace

// After bring-up: one directory per CPU that came up.
int kofs_cpu_dirs_publish() {
    if (!cpu_dir_object) return -enoent;
    cpus_started = cpu_online_mask();
    // An empty online mask is taken as CPU 0 alone, so cpu0 still gets its directory.
    if (!cpus_started) cpus_started = 1;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(cpus_started & (1u << cpu))) continue;
        kernel_object_init(&cpu_objects[cpu], &kobj_plain_type);
        char name[8];
        snprintf(name, sizeof(name), "cpu%d", cpu);
        // The object must be added before its files, which go into its directory. The first error
        // ends the loop, and directories made before it stay published.
        if (int err = kernel_object_add(&cpu_objects[cpu], cpu_dir_object, name)) return err;
        if (int err = kofs_attr_files_create(&cpu_objects[cpu], cpu_attrs)) return err;
        if (int err = cache_info_files_publish(cpu, &cpu_objects[cpu])) return err;
        if (int err = thermal_count_files_publish(cpu, &cpu_objects[cpu])) return err;
    }
    return mce_device_files_publish();
}

kernel_object* kofs_cpu_object(int cpu) {
    // The range test comes first so that a bad number never indexes the array. A null dirent means
    // that CPU has no directory, and the caller gets null.
    return cpu >= 0 && cpu < max_cpus && cpu_objects[cpu].dirent ? &cpu_objects[cpu] : nullptr;
}

int kofs_init() {
    // Registers the type only if the name is not taken yet, since a second call would find it
    // there.
    if (!fstype_find("sysfs"))
        if (int err = fstype_register(&kofs_fs_type)) return err;
    kofs_devices_object = kernel_object_create_and_add("devices", nullptr);
    // Checked before it serves as a parent: kofs_object_dir_create puts an object without a parent
    // directly under the root.
    if (!kofs_devices_object) return -enomem;
    kofs_system_object = kernel_object_create_and_add("system", kofs_devices_object);
    kofs_kernel_object = kernel_object_create_and_add("kernel", nullptr);
    kofs_module_object = kernel_object_create_and_add("module", nullptr);
    kofs_bus_object = kernel_object_create_and_add("bus", nullptr);
    // None of these four is the parent of another, so one test covers them; the kernel directory
    // is needed as a parent just below.
    if (!kofs_system_object || !kofs_kernel_object || !kofs_module_object || !kofs_bus_object) return -enomem;
    // The debug file system's usual mount point.
    if (!kernel_object_create_and_add("debug", kofs_kernel_object)) return -enomem;
    cpu_dir_object = kernel_object_create_and_add("cpu", kofs_system_object);
    if (!cpu_dir_object) return -enomem;
    return kofs_attr_files_create(cpu_dir_object, cpu_dir_attrs);
}

int kofs_system_files_init() {
    // Runs after kofs_init, as these publishers need its directories. The first failure skips all
    // the later steps.
    if (int err = kernel_attrs_publish()) return err;
    if (int err = clock_source_files_publish()) return err;
    if (int err = slab_files_publish(kofs_kernel_object)) return err;
    if (int err = huge_pool_files_publish(kofs_kernel_object)) return err;
    if (int err = merge_files_publish(kofs_kernel_object)) return err;
    if (int err = block_disk_files_publish()) return err;
    if (int err = backing_devices_files_publish()) return err;
    return builtin_params_start();
}

namespace {

int kofs_start() {
    // The tree must stand before files go into it, so an error here stops the start.
    if (int err = kofs_init()) return err;
    return kofs_system_files_init();
}
KERN_INIT_CALL(kofs_start);

}  // namespace

}  // namespace kern
