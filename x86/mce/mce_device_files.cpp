// The machine-check settings as files: one directory per CPU under devices/system/machine_check
// (cpu<n>) holding a control file per bank and the global settings, and the debug directory
// with the fake-panic switch and the severity table's coverage. Every directory shows the same
// global settings; a store reaches all CPUs.
#include "base/kernel_object.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "x86/interrupts/apic.h"
#include "pseudofs/debug_fs.h"
#include "pseudofs/kofs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"
#include "x86/mce/mce_log.h"

namespace kern {

namespace {

// Exposes the machine-check settings as text files and turns each read or write into a call on the
// machine-check core, which holds the values. mce_device_files_publish fills the bank attribute
// array first and then hangs the same attribute objects under every CPU directory, so a handler
// never looks at which directory it was reached through. Bank files share one pair of handlers and
// tell the banks apart by the attribute's place in the array. The debug files are separate:
// mce_debug_files_publish makes them once, and they work through open-file operations instead of
// attributes.
kernel_object machine_check_dir;
kernel_object cpu_dirs[max_cpus];

// A store's result as the file layer wants it: the whole text taken, or the error.
long stored(int err, size_t count) { return err ? long(err) : long(count); }

long bank_show(kernel_object*, kobj_attribute* attr, char* page);
long bank_store(kernel_object*, kobj_attribute* attr, const char* text, size_t count);

// The names need static storage because each bank attribute keeps a pointer to its name for as
// long as the file exists. Eight bytes hold "bank31" and its terminator with one to spare.
char bank_names[mce_max_banks][8];
kobj_attribute bank_attrs[mce_max_banks];

// The bank number is the attribute's index, so the pointer must be an element of bank_attrs:
// &bank_attrs[3] gives 3. An attribute copied elsewhere would give a meaningless number.
u32 bank_of(const kobj_attribute* attr) { return u32(attr - bank_attrs); }

long bank_show(kernel_object*, kobj_attribute* attr, char* page) {
    // Reports the control word kept in mce_banks, not a register of the CPU whose directory was
    // opened. It prints as bare hexadecimal, so 255 reads back as "ff".
    return snprintf(page, 4096, "%llx\n", (unsigned long long)mce_banks[bank_of(attr)].control);
}
long bank_store(kernel_object*, kobj_attribute* attr, const char* text, size_t count) {
    return stored(mce_bank_control_store(bank_of(attr), text), count);
}

long tolerance_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%d\n", __atomic_load_n(&mce_tolerance, __ATOMIC_ACQUIRE));
}
long tolerance_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    return stored(mce_tolerance_store(text), count);
}
long interval_show(kernel_object*, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u\n", mce_check_interval_s);
}
long interval_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    return stored(mce_check_interval_store(text), count);
}
long ignore_show(kernel_object*, kobj_attribute*, char* page) { return snprintf(page, 4096, "%u\n", mce_ignore_corrected); }
long ignore_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    return stored(mce_ignore_corrected_store(text), count);
}
long irq_off_show(kernel_object*, kobj_attribute*, char* page) { return snprintf(page, 4096, "%u\n", mce_corrected_irq_off); }
long irq_off_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    return stored(mce_corrected_irq_off_store(text), count);
}
long trigger_show(kernel_object*, kobj_attribute*, char* page) { return mce_trigger_show(page); }
// The trigger's functions already return a length or a negative error, so neither goes through
// stored().
long trigger_store(kernel_object*, kobj_attribute*, const char* text, size_t count) {
    return mce_trigger_store(text, count);
}

kobj_attribute tolerance_attr = {{"tolerance", 0644}, tolerance_show, tolerance_store};
kobj_attribute interval_attr = {{"check_interval", 0644}, interval_show, interval_store};
kobj_attribute ignore_attr = {{"ignore_corrected", 0644}, ignore_show, ignore_store};
kobj_attribute irq_off_attr = {{"corrected_irq_off", 0644}, irq_off_show, irq_off_store};
kobj_attribute trigger_attr = {{"trigger", 0644}, trigger_show, trigger_store};
// The closing null ends the list for kofs_attr_files_create; a new setting must go before it.
kofs_attribute* setting_attrs[] = {&tolerance_attr.attr, &interval_attr.attr, &ignore_attr.attr,
                                   &irq_off_attr.attr, &trigger_attr.attr, nullptr};

}  // namespace

int mce_device_files_publish() {
    // With no machine-check support or no parent directory there is nothing to publish, and that
    // counts as success.
    if (!__atomic_load_n(&mce_available, __ATOMIC_ACQUIRE) || !kofs_system_object) return 0;
    for (u32 b = 0; b < mce_bank_count && b < mce_max_banks; b++) {
        snprintf(bank_names[b], sizeof bank_names[b], "bank%u", b);
        bank_attrs[b] = {{bank_names[b], 0644}, bank_show, bank_store};
    }
    kernel_object_init(&machine_check_dir, &kobj_plain_type);
    if (int err = kernel_object_add(&machine_check_dir, kofs_system_object, "machine_check")) return err;
    // The mask is read once, so only CPUs online at this moment get a directory. With a mask of
    // 0x5, cpu0 and cpu2 appear.
    u32 online = cpu_online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(online & (1u << cpu))) continue;
        kernel_object* d = &cpu_dirs[cpu];
        kernel_object_init(d, &kobj_plain_type);
        char name[8];
        snprintf(name, sizeof name, "cpu%d", cpu);
        if (int err = kernel_object_add(d, &machine_check_dir, name)) return err;
        if (int err = kofs_attr_files_create(d, setting_attrs)) return err;
        for (u32 b = 0; b < mce_bank_count && b < mce_max_banks; b++)
            if (int err = kofs_attr_file_create(d, &bank_attrs[b].attr)) return err;
    }
    return 0;
}

int mce_severity_coverage_show(text_iterator* it, void*) {
    // Each row's count is read on its own with no ordering against the others, so a listing taken
    // while counts change is not a single snapshot.
    for (const mce_severity_row& r : mce_severity_table)
        text_printf(it, "%d\t%s\n", __atomic_load_n(&r.covered, __ATOMIC_RELAXED), r.message);
    return 0;
}

void mce_severity_coverage_clear() {
    for (mce_severity_row& r : mce_severity_table) __atomic_store_n(&r.covered, 0, __ATOMIC_RELAXED);
}

namespace {

int coverage_open(inode_record*, open_file* file) { return text_single_open(file, mce_severity_coverage_show, nullptr); }
// The text is never read: a write of whatever content clears the coverage. Returning the full
// count tells the writer that everything was consumed, so it does not retry with a remainder.
long coverage_write(open_file*, const char*, u32 count, s64*) {
    mce_severity_coverage_clear();
    return long(count);
}
const file_ops coverage_ops = {.seek = text_seek,
                               .read = text_read,
                               .write = coverage_write,
                               .open = coverage_open,
                               .release = text_single_release};

int fake_panic_show(text_iterator* it, void*) {
    text_printf(it, "%d\n", mce_fake_panic_get());
    return 0;
}
int fake_panic_open(inode_record*, open_file* file) { return text_single_open(file, fake_panic_show, nullptr); }
long fake_panic_write(open_file*, const char* user_buffer, u32 count, s64*) {
    char text[24];
    // One byte is kept for the terminator, so at most 23 bytes are taken. Longer input is refused
    // before the copy, which keeps the user's count from overrunning the buffer.
    if (count >= sizeof text) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    text[count] = 0;
    u64 v;
    if (parse_uint64(text, 0, &v)) return -einval;
    // Only zero or nonzero matters: writing 5 turns the switch on just as 1 does.
    mce_fake_panic_set(v != 0);
    return long(count);
}
const file_ops fake_panic_ops = {.seek = text_seek,
                                 .read = text_read,
                                 .write = fake_panic_write,
                                 .open = fake_panic_open,
                                 .release = text_single_release};

}  // namespace

void mce_debug_files_publish() {
    static u32 made;
    // Readiness is tested before the exchange, so a call that comes too early does not use up the
    // single attempt. After that the exchange lets exactly one caller through, even if two arrive
    // together.
    if (!debug_fs_ready() || __atomic_exchange_n(&made, 1u, __ATOMIC_ACQ_REL)) return;
    direntry* dir = debug_fs_dir_create("machine_check", nullptr);
    if (is_err(dir)) return;
    debug_fs_file_create("fake_panic", 0600, dir, nullptr, &fake_panic_ops);
    debug_fs_file_create("severity_coverage", 0600, dir, nullptr, &coverage_ops);
}

}  // namespace kern
