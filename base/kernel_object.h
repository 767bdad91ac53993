#pragma once
// Kernel objects: reference-counted named records arranged in a hierarchy (each has a parent
// object or none), shown by the kernel-object file system as directories. An object's type
// gives its attribute operations (show, store, namespace tag of an attribute), the namespace
// its own directory carries and the namespace type of its children. Object sets group
// objects under a common parent; namespace types answer "no tag" here, as no namespace type
// is registered.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct kernel_object;
struct kofs_attribute;
struct kofs_dirent;

struct kobj_attr_ops {
    long (*show)(kernel_object* obj, kofs_attribute* attr, char* page);
    long (*store)(kernel_object* obj, kofs_attribute* attr, const char* text, size_t count);
    const void* (*ns)(kernel_object* obj, const kofs_attribute* attr);
};

struct kernel_object_type {
    void (*release)(kernel_object* obj);
    const kobj_attr_ops* attr_ops;
    // The namespace type of the object's children (0 none).
    int (*child_ns_type)(const kernel_object* obj);
    // The tag of the object's own directory, asked when its parent has a namespace type.
    const void* (*ns)(const kernel_object* obj);
};

struct kernel_object_set;

struct kernel_object {
    const char* name;  // owned copy
    list_node set_link;
    kernel_object* parent;
    kernel_object_set* set;
    const kernel_object_type* type;
    kofs_dirent* dirent;  // set while its directory exists
    s32 refs;             // atomic
    u8 in_tree;
};

struct kernel_object_set {
    kernel_object object;
    list_node members;
    spinlock lock;
};

void kernel_object_init(kernel_object* obj, const kernel_object_type* type);
// Names the object and publishes its directory under the parent (or the set's object, or the
// top when both are null): 0 or a negative error.
int kernel_object_add(kernel_object* obj, kernel_object* parent, const char* name);
// Removes the directory and leaves the set; the reference stays with the caller.
void kernel_object_del(kernel_object* obj);
kernel_object* kernel_object_get(kernel_object* obj);
void kernel_object_put(kernel_object* obj);
// A plain directory object (freed with its last reference), or null.
kernel_object* kernel_object_create_and_add(const char* name, kernel_object* parent);
int kernel_object_set_add(kernel_object_set* set, kernel_object* parent, const char* name);

// Namespace-type operations: no type is registered, so every tag is null.
const void* kobj_ns_current(int ns_type);
int kobj_child_ns_type(const kernel_object* obj);

extern const kernel_object_type kobj_plain_type;
extern const kobj_attr_ops kobj_plain_attr_ops;

}  // namespace kern
