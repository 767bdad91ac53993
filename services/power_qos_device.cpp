// The quality-of-service class devices: an open file is a request at the class default, kept
// until the file is closed; a write changes it (4 bytes: a binary value; up to 11: hexadecimal
// text); a read gives the class's effective value.
#include "base/device_numbers.h"
#include "base/init_calls.h"
#include "base/lib/parse.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "services/power_qos.h"
#include "vfs/block/device_number.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

namespace {

int qos_device_open(inode_record* inode, open_file* file) {
    u32 minor = device_minor(inode->device_number);
    // Class 0 is the placeholder: it has no list for a request to join.
    for (u32 n = qos_class_reserved + 1; n < qos_class_count; n++) {
        if (qos_class_table[n]->minor != minor) continue;
        auto* req = static_cast<qos_request*>(sized_alloc(sizeof(qos_request), alloc_kernel | alloc_zero));
        if (!req) return -enomem;
        qos_request_add(req, n, qos_default_value);
        file->private_data = req;
        return 0;
    }
    return -eperm;
}

int qos_device_release(inode_record*, open_file* file) {
    auto* req = static_cast<qos_request*>(file->private_data);
    qos_request_remove(req);
    object_free(req);
    return 0;
}

long qos_value_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    auto* req = static_cast<qos_request*>(file->private_data);
    if (!req || !qos_request_active(req)) return -einval;
    s32 value = qos_constraints_value(qos_class_table[req->class_number]->constraints);
    return buffer_copy_to_user(user_buffer, count, position, &value, sizeof value);
}

long qos_value_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    auto* req = static_cast<qos_request*>(file->private_data);
    if (!req || !qos_request_active(req)) return -einval;
    s32 value;
    if (count == sizeof value) {
        if (copy_from_user_space(&value, user_buffer, sizeof value)) return -efault;
    } else if (count <= 11) {
        char text[12];
        if (copy_from_user_space(text, user_buffer, count)) return -efault;
        u32 length = count;
        if (count == 11) {
            if (text[10] != '\n') return -einval;
            length = 10;
        }
        text[length] = 0;
        u32 parsed;
        if (parse_uint32(text, 16, &parsed)) {
            debug_printf("qos: \"%s\" is not a hexadecimal value\n", text);
            return -einval;
        }
        value = s32(parsed);
    } else {
        return -einval;
    }
    qos_request_update(req, value);
    return long(count);
}

}  // namespace

// A read honours the position, so the position can be moved back to read the value again.
const file_ops qos_device_ops = {
    .seek = seek_default_locked,
    .read = qos_value_read, .write = qos_value_write, .open = qos_device_open, .release = qos_device_release};

int qos_devices_register() {
    for (u32 n = qos_class_reserved + 1; n < qos_class_count; n++) {
        const qos_class_record* c = qos_class_table[n];
        if (int r = chardev_register_whole(devnum::misc_major, c->minor, 1, c->name, &qos_device_ops)) return r;
    }
    return 0;
}

namespace {

int qos_devices_init() { return qos_devices_register(); }
KERN_INIT_CALL(qos_devices_init);

}  // namespace

}  // namespace kern
