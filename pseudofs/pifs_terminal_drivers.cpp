// The terminal-driver listing and the per-driver files of the process-information file system.
// The listing starts with the four built-in terminal devices, which exist whether or not any
// driver is registered, and then shows one line per major number each driver's range covers.
#include "pseudofs/terminal_driver.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "pseudofs/pifs.h"
#include "sched/waits/mutex.h"
#include "vfs/block/device_number.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

sleeping_mutex terminal_driver_list_mutex = SLEEPING_MUTEX_INIT(terminal_driver_list_mutex);
list_node terminal_driver_list = KERN_LIST_HEAD_INIT(terminal_driver_list);
pifs_entry* terminal_dir;  // the terminal directory; per-driver files go in its driver directory

const char* driver_name(const terminal_driver* d) { return d->name ? d->name : "unknown"; }

// Files are made and removed under the list mutex, so a driver's entry and its place in the
// list change together.
// "driver/<name>" below the terminal directory; false when the name does not fit.
bool info_path(const terminal_driver* d, char* path, u32 size) {
    int n = snprintf(path, size, "driver/%s", driver_name(d));
    return n > 0 && u32(n) < size;
}

}  // namespace

void pifs_terminal_drivers_register(terminal_driver* driver) {
    char path[80];
    if (!driver->info_ops || driver->info_entry || !terminal_dir || !info_path(driver, path, sizeof path))
        return;
    driver->info_entry = pifs_entry_make_with_data(path, 0, terminal_dir, driver->info_ops, driver);
    if (!driver->info_entry)
        log_printf(KERN_WARNING "terminal driver %s: no file for it\n", driver_name(driver));
}

void pifs_terminal_drivers_unregister(terminal_driver* driver) {
    char path[80];
    if (!driver->info_entry)
        return;
    if (info_path(driver, path, sizeof path))
        pifs_entry_remove(path, terminal_dir);
    driver->info_entry = nullptr;
}

void terminal_driver_list_add(terminal_driver* driver) {
    mutex_acquire(&terminal_driver_list_mutex);
    list_add_tail(&driver->link, &terminal_driver_list);
    pifs_terminal_drivers_register(driver);
    mutex_release(&terminal_driver_list_mutex);
}

void terminal_driver_list_remove(terminal_driver* driver) {
    mutex_acquire(&terminal_driver_list_mutex);
    pifs_terminal_drivers_unregister(driver);
    list_del_init(&driver->link);
    mutex_release(&terminal_driver_list_mutex);
}

namespace {

// Position 0 stands for the built-in devices (the list head is its record), position n for
// the n-th registered driver. The mutex is held from start to stop.
void* pifs_terminal_drivers_start(text_iterator*, u64* position) {
    mutex_acquire(&terminal_driver_list_mutex);
    list_node* at = &terminal_driver_list;
    for (u64 n = *position; n; n--) {
        at = at->next;
        if (at == &terminal_driver_list)
            return nullptr;
    }
    return at;
}
void* pifs_terminal_drivers_next(text_iterator*, void* record, u64* position) {
    ++*position;
    list_node* at = static_cast<list_node*>(record)->next;
    return at == &terminal_driver_list ? nullptr : at;
}
void pifs_terminal_drivers_stop(text_iterator*, void*) { mutex_release(&terminal_driver_list_mutex); }

void type_text(char* out, u32 size, const terminal_driver* d) {
    static const char* const system_subtypes[] = {nullptr, "tty", "console", "syscons"};
    switch (d->type) {
    case terminal_type_system:
        if (d->subtype < 4 && system_subtypes[d->subtype])
            snprintf(out, size, "system:%s", system_subtypes[d->subtype]);
        else
            snprintf(out, size, "system:%u", d->subtype);
        return;
    case terminal_type_console: snprintf(out, size, "console"); return;
    case terminal_type_serial: snprintf(out, size, "serial"); return;
    case terminal_type_pty:
        if (d->subtype == terminal_subtype_primary || d->subtype == terminal_subtype_secondary)
            snprintf(out, size, "pty:%s", d->subtype == terminal_subtype_primary ? "primary" : "secondary");
        else
            snprintf(out, size, "pty:%u", d->subtype);
        return;
    default: snprintf(out, size, "type:%u.%u", d->type, d->subtype);
    }
}

// One line: the minors first..first + count - 1 of one major number.
void pifs_terminal_drivers_range(text_iterator* it, const terminal_driver* d, u32 major, u32 first, u32 count) {
    char range[24], type[32];
    if (count > 1)
        snprintf(range, sizeof range, "%u-%u", first, first + count - 1);
    else
        snprintf(range, sizeof range, "%u", first);
    type_text(type, sizeof type, d);
    text_printf(it, "%-20s /dev/%-8s %3u %7s %s\n", driver_name(d), d->node_name ? d->node_name : driver_name(d),
                major, range, type);
}

int pifs_terminal_drivers_show(text_iterator* it, void* record) {
    if (record == &terminal_driver_list) {
        static const struct {
            const char* name;
            u32 major, minor;
            const char* type;
        } fixed[] = {
            {"/dev/tty", 5, 0, "system:/dev/tty"},
            {"/dev/console", 5, 1, "system:console"},
            {"/dev/ptmx", 5, 2, "system"},
            {"/dev/vc/0", 4, 0, "system:vtmaster"},
        };
        for (auto& f : fixed)
            text_printf(it, "%-20s %-20s %3u %7u %s\n", f.name, f.name, f.major, f.minor, f.type);
        return 0;
    }
    auto* d = list_entry(static_cast<list_node*>(record), terminal_driver, link);
    // The range may run across major numbers: a line for each, and never past the last number.
    u64 end = u64(device_number_of(d->major, d->minor_start)) + (d->count ? d->count : 1);
    if (end > (u64(1) << 32))
        end = u64(1) << 32;
    u32 major = d->major, first = d->minor_start;
    for (;;) {
        u64 major_end = u64(device_number_of(major, 0)) + 0x100000;
        u64 stop = end < major_end ? end : major_end;
        pifs_terminal_drivers_range(it, d, major, first, u32(stop - device_number_of(major, first)));
        if (stop == end)
            return 0;
        major++;
        first = 0;
    }
}

}  // namespace

const text_iterator_ops pifs_terminal_drivers_ops = {.start = pifs_terminal_drivers_start,
                                                     .stop = pifs_terminal_drivers_stop,
                                                     .next = pifs_terminal_drivers_next,
                                                     .show = pifs_terminal_drivers_show};

int pifs_terminal_drivers_open(inode_record*, open_file* file) { return text_open(file, &pifs_terminal_drivers_ops); }

int pifs_terminal_drivers_init() {
    static const file_ops listing_ops = {
        .seek = text_seek, .read = text_read, .open = pifs_terminal_drivers_open, .release = text_release};
    pifs_entry* tty = pifs_dir_create("tty", nullptr);
    if (!tty || !pifs_dir_create("driver", tty) || !pifs_entry_make_with_data("drivers", 0, tty, &listing_ops, nullptr))
        return -enomem;
    terminal_dir = tty;
    // Drivers listed before the file system existed get their files now.
    mutex_acquire(&terminal_driver_list_mutex);
    list_for_each_entry(d, &terminal_driver_list, terminal_driver, link) pifs_terminal_drivers_register(d);
    mutex_release(&terminal_driver_list_mutex);
    return 0;
}

}  // namespace kern
