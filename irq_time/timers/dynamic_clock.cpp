// Dynamic clock devices: the character device through which a driver's clock is opened, the
// per-file operations that pass on to the driver under the clock's semaphore, and the POSIX
// clock operations reached through a descriptor's clock id.
//
// Lifetime: the clock counts the registration and each open file. The character device is
// embedded in the clock, and the file layer drops its own use of the device only after the
// file's release, so the registration's count is given back when the device's last use goes:
//
//   unregister: gone = 1 (write side) -> device removed -> device's last use -> registration's count
//   close:      release (file's count) -> device use dropped -> (last) registration's count
//
// Whichever count goes last runs the driver's release callback; nothing touches the clock after it.
#include "irq_time/timers/dynamic_clock.h"

#include "base/assertion.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr u32 poll_error = 0x8;

dynamic_clock* clock_of_device(chardev_object* cd) { return container_of(cd, dynamic_clock, device); }

void dynamic_clock_get_ref(dynamic_clock* clock) {
    s32 before = __atomic_fetch_add(&clock->refs, 1, __ATOMIC_ACQ_REL);
    KERN_WARN_IF(before == 0);
}

void dynamic_clock_free(dynamic_clock* clock) {
    if (clock->release) clock->release(clock);
}

void dynamic_clock_put(dynamic_clock* clock) {
    s32 left = __atomic_sub_fetch(&clock->refs, 1, __ATOMIC_ACQ_REL);
    KERN_ASSERT(left >= 0);
    if (left == 0) dynamic_clock_free(clock);
}

// The device's last use: its inodes forget it as for any static device, then the clock's
// registration count goes.
void device_released(device_object* obj) {
    chardev_object_type_static.release(obj);
    dynamic_clock_put(clock_of_device(reinterpret_cast<chardev_object*>(obj)));
}
const device_object_type clock_device_type = {.release = device_released};

// The file's clock with the read side held, or null when it is gone (nothing held then).
dynamic_clock* dynamic_clock_get(open_file* file) {
    auto* clock = static_cast<dynamic_clock*>(file->private_data);
    rw_sem_read(&clock->sem);
    if (clock->gone) {
        rw_sem_release_read(&clock->sem);
        return nullptr;
    }
    return clock;
}
void dynamic_clock_put_sem(dynamic_clock* clock) { rw_sem_release_read(&clock->sem); }

// ---------------------------------------------------------------- descriptors as clock ids

struct clock_desc {
    open_file* file;
    dynamic_clock* clock;
};

// The file and clock a dynamic id names, with a file reference and the read side held.
// Timer operations run under the timer's spin lock and may not sleep: they only try the read
// side, whose failure means an unregistration holds or waits for the write side, so the clock
// is as good as gone.
int dynamic_clock_desc_get(int id, clock_desc* out, bool may_sleep) {
    open_file* file = file_from_descriptor(u32(dynamic_clock_descriptor_of(id)));
    if (!file) return -einval;
    if (!file->ops || file->ops->open != dynamic_clock_open || !file->private_data) {
        file_put(file);
        return -einval;
    }
    auto* clock = static_cast<dynamic_clock*>(file->private_data);
    if (may_sleep) {
        rw_sem_read(&clock->sem);
    } else if (!rw_sem_try_read(&clock->sem)) {
        file_put(file);
        return -enodev;
    }
    if (clock->gone) {
        rw_sem_release_read(&clock->sem);
        file_put(file);
        return -enodev;
    }
    *out = {file, clock};
    return 0;
}

void dynamic_clock_desc_put(clock_desc* d) {
    rw_sem_release_read(&d->clock->sem);
    file_put(d->file);
}

int dynamic_clock_adjust(int id, time_adjust_record* record) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(id, &d, true)) return r;
    int r = !(d.file->mode & file_mode_write) ? -eacces
            : d.clock->ops.adjust          ? d.clock->ops.adjust(d.clock, record)
                                           : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

int dynamic_clock_get_time(int id, time_spec* out) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(id, &d, true)) return r;
    int r = d.clock->ops.get_time ? d.clock->ops.get_time(d.clock, out) : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

int dynamic_clock_resolution(int id, time_spec* out) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(id, &d, true)) return r;
    int r = d.clock->ops.resolution ? d.clock->ops.resolution(d.clock, out) : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

int dynamic_clock_set_time(int id, const time_spec* value) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(id, &d, true)) return r;
    int r = !(d.file->mode & file_mode_write) ? -eacces
            : d.clock->ops.set_time        ? d.clock->ops.set_time(d.clock, value)
                                           : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

int dynamic_clock_timer_create(posix_timer_record* timer) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(timer->clock_id, &d, true)) return r;
    int r = d.clock->ops.timer_create ? d.clock->ops.timer_create(d.clock, timer) : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

int dynamic_clock_timer_delete(posix_timer_record* timer) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(timer->clock_id, &d, false)) return r;
    int r = d.clock->ops.timer_delete ? d.clock->ops.timer_delete(d.clock, timer) : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

void dynamic_clock_timer_get(posix_timer_record* timer, timer_setting* out) {
    clock_desc d;
    if (dynamic_clock_desc_get(timer->clock_id, &d, false)) return;
    if (d.clock->ops.timer_get) d.clock->ops.timer_get(d.clock, timer, out);
    dynamic_clock_desc_put(&d);
}

int dynamic_clock_timer_set(posix_timer_record* timer, int flags, const timer_setting* value, timer_setting* old) {
    clock_desc d;
    if (int r = dynamic_clock_desc_get(timer->clock_id, &d, false)) return r;
    int r = d.clock->ops.timer_set ? d.clock->ops.timer_set(d.clock, timer, flags, value, old) : -eopnotsupp;
    dynamic_clock_desc_put(&d);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- registration

int dynamic_clock_register(dynamic_clock* clock, u32 device_number) {
    clock->refs = 1;
    clock->gone = 0;
    rw_sem_init(&clock->sem);
    chardev_object_init(&clock->device, &dynamic_clock_file_ops);
    clock->device.obj.type = &clock_device_type;
    clock->device.owner = clock->ops.owner;
    return chardev_add(&clock->device, device_number, 1);
}

void dynamic_clock_unregister(dynamic_clock* clock) {
    // Gone first: removing the device may give back the last count and free the clock.
    rw_sem_write(&clock->sem);
    clock->gone = 1;
    rw_sem_release_write(&clock->sem);
    chardev_object_remove(&clock->device);
}

// ---------------------------------------------------------------- the device's files

int dynamic_clock_open(inode_record* inode, open_file* file) {
    dynamic_clock* clock = clock_of_device(static_cast<chardev_object*>(inode->special));
    rw_sem_read(&clock->sem);
    int r = 0;
    if (clock->gone) r = -enodev;
    else if (clock->ops.open) r = clock->ops.open(clock, file->mode);
    if (r == 0) {
        dynamic_clock_get_ref(clock);
        file->private_data = clock;
    }
    // Released on every path: an unregistration waits for the write side.
    rw_sem_release_read(&clock->sem);
    return r;
}

int dynamic_clock_release(inode_record*, open_file* file) {
    auto* clock = static_cast<dynamic_clock*>(file->private_data);
    int r = clock->ops.release ? clock->ops.release(clock) : 0;
    file->private_data = nullptr;
    dynamic_clock_put(clock);
    return r;
}

long dynamic_clock_read(open_file* file, char* user_buffer, u32 count, s64*) {
    dynamic_clock* clock = dynamic_clock_get(file);
    if (!clock) return -enodev;
    long r = clock->ops.read ? clock->ops.read(clock, file->status_flags, user_buffer, count) : -einval;
    dynamic_clock_put_sem(clock);
    return r;
}

u32 dynamic_clock_poll(open_file* file, poll_table_record* table) {
    // A poll answers with a mask, not an error number: a gone clock reports an error, so a
    // program waiting on it wakes instead of waiting for good.
    dynamic_clock* clock = dynamic_clock_get(file);
    if (!clock) return poll_error;
    u32 r = clock->ops.poll ? clock->ops.poll(clock, file, table) : 0;
    dynamic_clock_put_sem(clock);
    return r;
}

long dynamic_clock_ioctl(open_file* file, u32 command, uptr argument) {
    dynamic_clock* clock = dynamic_clock_get(file);
    if (!clock) return -enodev;
    long r = clock->ops.ioctl ? clock->ops.ioctl(clock, command, argument) : -enotty;
    dynamic_clock_put_sem(clock);
    return r;
}

int dynamic_clock_mmap(open_file* file, region_record* region) {
    dynamic_clock* clock = dynamic_clock_get(file);
    if (!clock) return -enodev;
    int r = clock->ops.mmap ? clock->ops.mmap(clock, region) : -enodev;
    dynamic_clock_put_sem(clock);
    return r;
}

int dynamic_clock_fasync(int descriptor, open_file* file, int on) {
    dynamic_clock* clock = dynamic_clock_get(file);
    if (!clock) return -enodev;
    int r = clock->ops.fasync ? clock->ops.fasync(clock, descriptor, file, on) : 0;
    dynamic_clock_put_sem(clock);
    return r;
}

const file_ops dynamic_clock_file_ops = {
    .owner = nullptr,
    .seek = seek_refused,
    .read = dynamic_clock_read,
    .poll = dynamic_clock_poll,
    .ioctl = dynamic_clock_ioctl,
    .mmap = dynamic_clock_mmap,
    .open = dynamic_clock_open,
    .release = dynamic_clock_release,
    .fasync = dynamic_clock_fasync,
};

const posix_clock_ops dynamic_clock_posix_ops = {
    .resolution = dynamic_clock_resolution,
    .set = dynamic_clock_set_time,
    .get = dynamic_clock_get_time,
    .adjust = dynamic_clock_adjust,
    .timer_create = dynamic_clock_timer_create,
    .sleep = nullptr,
    .sleep_restart = nullptr,
    .timer_arm = dynamic_clock_timer_set,
    .timer_delete = dynamic_clock_timer_delete,
    .timer_read = dynamic_clock_timer_get,
};

}  // namespace kern
