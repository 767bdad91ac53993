// Each registered backing device's debug directory (named after the device, under
// backing_devices in the debug file system) and its statistics file: the device's page
// counters, its share of the limit and its write bandwidth, the global dirty limits,
// the device's share settings and readahead, its dirty inodes on each write-back list, and
// whether it is on the device list with its state word.
#include "base/lib/list.h"
#include "memory/cache/dirty_limits.h"
#include "pseudofs/debug_fs.h"
#include "sched/waits/mutex.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

namespace {

// Orders additions and removals against the publication at the first mount.
sleeping_mutex debug_mutex = SLEEPING_MUTEX_INIT(debug_mutex);
direntry* debug_root;

u32 list_length(const list_node* head) {
    u32 n = 0;
    for (const list_node* l = head->next; l != head; l = l->next) n++;
    return n;
}

int stats_open(inode_record* inode, open_file* file) {
    return text_single_open(file, backing_device_stats_show, inode->private_data);
}

const file_ops stats_file_ops = {
    .seek = text_seek, .read = text_read, .open = stats_open, .release = text_single_release};

void add_locked(backing_device_record* d) {
    if (d->debug_dir || !d->name) return;
    if (!debug_root) {
        direntry* r = debug_fs_dir_create("backing_devices", nullptr);
        if (is_err(r)) return;
        debug_root = r;
    }
    direntry* dir = debug_fs_dir_create(d->name, debug_root);
    if (is_err(dir)) return;
    direntry* stats = debug_fs_file_create("stats", 0444, dir, d, &stats_file_ops);
    if (is_err(stats)) {
        debug_fs_remove(dir);
        return;
    }
    d->debug_dir = dir;
    d->debug_stats = stats;
}

}  // namespace

int backing_device_stats_show(text_iterator* it, void*) {
    auto* d = static_cast<backing_device_record*>(it->private_data);
    u32 dirty, io, more_io;
    {
        spinlock_guard g(&d->wb.list_lock);
        dirty = list_length(&d->wb.dirty);
        io = list_length(&d->wb.io);
        more_io = list_length(&d->wb.more_io);
    }
    u32 background = 0, hard = 0;
    dirty_thresholds_global(&background, &hard);
    bool listed = backing_device_state_test(d, backing_state_registered);
    text_printf(it,
                "under write-back:    %10u kB\n"
                "reclaimable:         %10u kB\n"
                "device limit:        %10u kB\n"
                "pages dirtied:       %10u kB\n"
                "pages written:       %10u kB\n"
                "write bandwidth:     %10u kBps\n",
                backing_device_counter_read(d, backing_writeback) * 4, backing_device_counter_read(d, backing_reclaimable) * 4,
                backing_device_dirty_share(d, hard) * 4, backing_device_counter_read(d, backing_dirtied) * 4,
                backing_device_counter_read(d, backing_written) * 4, d->write_bandwidth * 4);
    text_printf(it,
                "background limit:    %10u kB\n"
                "hard limit:          %10u kB\n"
                "minimum ratio:       %10u %%\n"
                "maximum ratio:       %10u %%\n"
                "readahead:           %10u kB\n"
                "dirty inodes:        %10u\n"
                "inodes in I/O:       %10u\n"
                "inodes for more I/O: %10u\n"
                "on the device list:  %10u\n"
                "state:               %10x\n",
                background * 4, hard * 4, d->minimum_ratio, d->maximum_ratio, d->readahead_pages * 4, dirty, io,
                more_io, listed ? 1u : 0u, __atomic_load_n(&d->state, __ATOMIC_RELAXED));
    return 0;
}

void backing_devices_debug_publish() {
    mutex_acquire(&debug_mutex);
    // Registration adds nothing before the instance exists; an unregistration waits on the
    // mutex before the device leaves the list, so every record seen here stays valid.
    for (;;) {
        backing_device_record* todo = nullptr;
        {
            spinlock_guard g(&backing_device_list_lock);
            for (list_node* l = backing_device_list.next; l != &backing_device_list; l = l->next) {
                auto* d = reinterpret_cast<backing_device_record*>(reinterpret_cast<char*>(l) -
                                                                   offsetof(backing_device_record, list_link));
                if (!d->debug_dir && d->name) {
                    todo = d;
                    break;
                }
            }
        }
        if (!todo) break;
        add_locked(todo);
        if (!todo->debug_dir) break;  // out of memory: the rest stay without entries
    }
    mutex_release(&debug_mutex);
}

void backing_device_debug_add(backing_device_record* d) {
    if (!debug_fs_ready()) return;
    mutex_acquire(&debug_mutex);
    add_locked(d);
    mutex_release(&debug_mutex);
}

void backing_device_debug_remove(backing_device_record* d) {
    if (!debug_fs_ready()) return;
    mutex_acquire(&debug_mutex);
    if (d->debug_dir) {
        debug_fs_remove(d->debug_stats);
        debug_fs_remove(d->debug_dir);
        d->debug_dir = d->debug_stats = nullptr;
    }
    mutex_release(&debug_mutex);
}

#if !KERN_IMAGE
void backing_devices_debug_forget() {
    debug_root = nullptr;
    spinlock_guard g(&backing_device_list_lock);
    for (list_node* l = backing_device_list.next; l != &backing_device_list; l = l->next) {
        auto* d = reinterpret_cast<backing_device_record*>(reinterpret_cast<char*>(l) - offsetof(backing_device_record, list_link));
        d->debug_dir = d->debug_stats = nullptr;
    }
}
#endif

}  // namespace kern
