/*
 * Counts references atomically from one, so that a get racing with the last put either gains its
 * reference before the count reaches zero or returns null.
 */
#include "base/device_object.h"

#include "base/assertion.h"
#include "base/lib/string.h"

namespace kern {

void device_object_init(device_object* obj, const device_object_type* type) {
    obj->refs = 1;
    obj->type = type;
    obj->name[0] = 0;
}

void device_object_name_set(device_object* obj, const char* name) {
    size_t n = strnlen(name, sizeof obj->name - 1);
    memcpy(obj->name, name, n);
    obj->name[n] = 0;
}

device_object* device_object_get(device_object* obj) {
    s32 c = __atomic_load_n(&obj->refs, __ATOMIC_RELAXED);
    // A failed exchange reloads c, so a count that has dropped to zero ends the loop.
    while (c > 0)
        if (__atomic_compare_exchange_n(&obj->refs, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return obj;
    return nullptr;
}

void device_object_put(device_object* obj) {
    if (!obj)
        return;
    s32 left = __atomic_sub_fetch(&obj->refs, 1, __ATOMIC_ACQ_REL);
    KERN_ASSERT(left >= 0);
    if (left == 0 && obj->type && obj->type->release)
        obj->type->release(obj);
}

}  // namespace kern
