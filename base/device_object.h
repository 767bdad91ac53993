#pragma once
// Reference-counted device-model objects: a count, a type whose release routine runs when the
// last reference goes, and a name. Records that embed one put it first, so the object and the
// record share an address.
#include "base/types.h"

namespace kern {

struct device_object;

struct device_object_type {
    void (*release)(device_object* obj);
};

struct device_object {
    s32 refs;  // atomic; 0 once the release has begun
    const device_object_type* type;
    char name[64];
};

// One reference, the given type, an empty name.
void device_object_init(device_object* obj, const device_object_type* type);
// Copies the name, cut to 63 characters.
void device_object_name_set(device_object* obj, const char* name);
// A further reference, or null when the object is already being released.
device_object* device_object_get(device_object* obj);
// Drops a reference (null is allowed); the last one runs the type's release.
void device_object_put(device_object* obj);

}  // namespace kern
