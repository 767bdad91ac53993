// The object library: naming, publishing and releasing kernel objects, plain directory
// objects, object sets, and namespace types (none registered, so no object has a tag).
#include "base/kernel_object.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/kofs.h"

namespace kern {

namespace {

long plain_show(kernel_object* obj, kofs_attribute* attr, char* page) {
    auto* a = reinterpret_cast<kobj_attribute*>(attr);
    return a->show ? a->show(obj, a, page) : -eio;
}

long plain_store(kernel_object* obj, kofs_attribute* attr, const char* text, size_t count) {
    auto* a = reinterpret_cast<kobj_attribute*>(attr);
    return a->store ? a->store(obj, a, text, count) : -eio;
}

void dynamic_release(kernel_object* obj) { object_free(obj); }

const kernel_object_type dynamic_type = {
    .release = dynamic_release, .attr_ops = &kobj_plain_attr_ops, .child_ns_type = nullptr, .ns = nullptr};

}  // namespace

const kobj_attr_ops kobj_plain_attr_ops = {.show = plain_show, .store = plain_store, .ns = nullptr};
const kernel_object_type kobj_plain_type = {
    .release = nullptr, .attr_ops = &kobj_plain_attr_ops, .child_ns_type = nullptr, .ns = nullptr};

const void* kobj_ns_current(int) { return nullptr; }

int kobj_child_ns_type(const kernel_object* obj) {
    return obj->type && obj->type->child_ns_type ? obj->type->child_ns_type(obj) : 0;
}

void kernel_object_init(kernel_object* obj, const kernel_object_type* type) {
    *obj = {};
    obj->type = type;
    obj->refs = 1;
    list_init(&obj->set_link);
}

int kernel_object_add(kernel_object* obj, kernel_object* parent, const char* name) {
    if (!name || !*name || strchr(name, '/')) return -einval;
    char* copy = string_duplicate(name, alloc_kernel);
    if (!copy) return -enomem;
    object_free(obj->name);
    obj->name = copy;
    if (obj->set) {
        if (!parent) parent = &obj->set->object;
        spinlock_guard g(&obj->set->lock);
        list_add_tail(&obj->set_link, &obj->set->members);
    }
    obj->parent = parent ? kernel_object_get(parent) : nullptr;
    int err = kofs_object_dir_create(obj);
    if (err) {
        if (obj->set) {
            spinlock_guard g(&obj->set->lock);
            list_del_init(&obj->set_link);
        }
        kernel_object_put(obj->parent);
        obj->parent = nullptr;
        return err;
    }
    obj->in_tree = 1;
    return 0;
}

void kernel_object_del(kernel_object* obj) {
    if (!obj || !obj->in_tree) return;
    kofs_dir_remove_all(obj);
    obj->in_tree = 0;
    if (obj->set) {
        spinlock_guard g(&obj->set->lock);
        list_del_init(&obj->set_link);
    }
    kernel_object_put(obj->parent);
    obj->parent = nullptr;
}

kernel_object* kernel_object_get(kernel_object* obj) {
    if (obj) __atomic_fetch_add(&obj->refs, 1, __ATOMIC_RELAXED);
    return obj;
}

void kernel_object_put(kernel_object* obj) {
    if (!obj || __atomic_sub_fetch(&obj->refs, 1, __ATOMIC_ACQ_REL)) return;
    kernel_object_del(obj);
    const char* name = obj->name;
    obj->name = nullptr;
    object_free(name);
    if (obj->type && obj->type->release) obj->type->release(obj);
}

kernel_object* kernel_object_create_and_add(const char* name, kernel_object* parent) {
    auto* obj = static_cast<kernel_object*>(sized_alloc(sizeof(kernel_object), alloc_kernel));
    if (!obj) return nullptr;
    kernel_object_init(obj, &dynamic_type);
    if (kernel_object_add(obj, parent, name)) {
        kernel_object_put(obj);
        return nullptr;
    }
    return obj;
}

int kernel_object_set_add(kernel_object_set* set, kernel_object* parent, const char* name) {
    list_init(&set->members);
    spinlock_init(&set->lock, "object set");
    if (!set->object.type) kernel_object_init(&set->object, &kobj_plain_type);
    return kernel_object_add(&set->object, parent, name);
}

}  // namespace kern
