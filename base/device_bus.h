#pragma once
// Buses of the device model, least form: a bus is a directory under the object tree's bus/
// with a devices/ directory holding one link per device on it. A device added to a bus gets
// its own directory under devices/, the bus's device attributes and its attribute groups.
//
//   bus/<bus>/devices/<name>  ->  devices/<name>/{<bus attributes>, <groups>}
//
// A device is reference counted through its kernel object: device_initialize gives the first
// reference, device_put drops one and the last runs the record's release routine.
#include "base/device.h"

namespace kern {

struct kofs_attribute;

struct device_bus {
    const char* name;
    kofs_attribute** device_attrs;  // every device of the bus shows these (null-terminated, or null)
    kernel_object* object;          // bus/<name>, while registered
    kernel_object* devices;         // bus/<name>/devices
};

// Makes the bus's directories: 0, -2 without the bus/ directory, -12.
int device_bus_register(device_bus* bus);
void device_bus_unregister(device_bus* bus);

// The record's lists and its kernel object (one reference); name, bus, groups and release are
// the caller's to set, before or after.
void device_initialize(device_record* dev);
// Publishes the device under devices/ with its files and links it into its bus: 0 or a
// negative error, with nothing left published on failure.
int device_add(device_record* dev);
// Unpublishes it; the reference stays with the caller.
void device_del(device_record* dev);
void device_put(device_record* dev);
// The device whose kernel object this is (attribute routines get the object).
inline device_record* device_of(kernel_object* obj) { return container_of(obj, device_record, object); }

}  // namespace kern
