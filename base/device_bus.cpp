// Buses and the devices added to them: their directories, files and links in the object tree,
// and the release of a device record with its last reference.
#include "base/device_bus.h"

#include "base/assertion.h"
#include "pseudofs/kofs.h"

namespace kern {

namespace {

// A record whose release is null is left untouched when its count ends; freeing it is then not
// this layer's work.
void device_object_release(kernel_object* obj) {
    device_record* dev = device_of(obj);
    if (dev->release) dev->release(dev);
}

const kernel_object_type device_type = {
    .release = device_object_release, .attr_ops = &kobj_plain_attr_ops, .child_ns_type = nullptr, .ns = nullptr};

}  // namespace

int device_bus_register(device_bus* bus) {
    KERN_ASSERT(!bus->object);
    if (!kofs_bus_object) return -enoent;
    bus->object = kernel_object_create_and_add(bus->name, kofs_bus_object);
    if (!bus->object) return -enomem;
    bus->devices = kernel_object_create_and_add("devices", bus->object);
    if (!bus->devices) {
        // Going through unregister also sets bus->object back to null, so a later attempt to
        // register passes the assertion above.
        device_bus_unregister(bus);
        return -enomem;
    }
    return 0;
}

void device_bus_unregister(device_bus* bus) {
    kernel_object_put(bus->devices);
    kernel_object_put(bus->object);
    // With devices null again, device_add refuses this bus with -enoent instead of linking into a
    // directory that is gone.
    bus->devices = bus->object = nullptr;
}

void device_initialize(device_record* dev) {
    device_record_init(dev, dev->name);
    kernel_object_init(&dev->object, &device_type);
}

// The directory comes first because files and groups are made inside it. The bus link comes last,
// so a device shows up on its bus only once its files exist. err carries the first failure past
// the remaining steps.
int device_add(device_record* dev) {
    if (!dev->name || !*dev->name) return -einval;
    if (!kofs_devices_object || (dev->bus && !dev->bus->devices)) return -enoent;
    if (int err = kernel_object_add(&dev->object, kofs_devices_object, dev->name)) return err;
    int err = dev->bus && dev->bus->device_attrs ? kofs_attr_files_create(&dev->object, dev->bus->device_attrs) : 0;
    for (int i = 0; !err && dev->groups && dev->groups[i]; i++) err = kofs_group_create(&dev->object, dev->groups[i]);
    if (!err && dev->bus) err = kofs_link_create(dev->bus->devices, &dev->object, dev->name);
    // The directory takes its files and group directories with it.
    if (err) kernel_object_del(&dev->object);
    return err;
}

void device_del(device_record* dev) {
    // A device that is not in the tree, such as one initialized but never added, has no link or
    // directory to take down.
    if (!dev->object.in_tree) return;
    if (dev->bus && dev->bus->devices) kofs_link_delete(dev->bus->devices, &dev->object, dev->name);
    kernel_object_del(&dev->object);
}

void device_put(device_record* dev) {
    if (dev) kernel_object_put(&dev->object);
}

}  // namespace kern
