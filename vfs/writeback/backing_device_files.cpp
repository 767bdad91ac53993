// Each registered backing device as a directory of the kernel-object tree,
// class/backing_devices/<name>, with its readahead in KB and its minimum and maximum shares of
// the dirty limit, read and written as decimal text. A refused write changes nothing.
#include "base/lib/format.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/kofs.h"
#include "sched/waits/mutex.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

namespace {

struct device_object {
    kernel_object obj;  // first: the object and the record share one address
    backing_device_record* device;
};

// Orders additions and removals against the publication; guards class_dir and each device's
// files pointer.
sleeping_mutex files_mutex = SLEEPING_MUTEX_INIT(files_mutex);
kernel_object* class_dir;

backing_device_record* of(kernel_object* obj) { return reinterpret_cast<device_object*>(obj)->device; }

long read_ahead_show(kernel_object* o, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u\n", __atomic_load_n(&of(o)->readahead_pages, __ATOMIC_RELAXED) * 4);
}
long min_ratio_show(kernel_object* o, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u\n", __atomic_load_n(&of(o)->minimum_ratio, __ATOMIC_RELAXED));
}
long max_ratio_show(kernel_object* o, kobj_attribute*, char* page) {
    return snprintf(page, 4096, "%u\n", __atomic_load_n(&of(o)->maximum_ratio, __ATOMIC_RELAXED));
}

// The tree hands at most 4095 bytes; a store's answer is the count taken, or its error.
long answer(int err, size_t count) { return err ? err : long(count); }
long read_ahead_store(kernel_object* o, kobj_attribute*, const char* text, size_t count) {
    return answer(backing_device_readahead_store(of(o), text, u32(count)), count);
}
long min_ratio_store(kernel_object* o, kobj_attribute*, const char* text, size_t count) {
    return answer(backing_device_min_ratio_store(of(o), text, u32(count)), count);
}
long max_ratio_store(kernel_object* o, kobj_attribute*, const char* text, size_t count) {
    return answer(backing_device_max_ratio_store(of(o), text, u32(count)), count);
}

kobj_attribute read_ahead_attr = {{"readahead_kb", 0644}, read_ahead_show, read_ahead_store};
kobj_attribute min_ratio_attr = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
kobj_attribute max_ratio_attr = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
kofs_attribute* device_attrs[] = {&read_ahead_attr.attr, &min_ratio_attr.attr, &max_ratio_attr.attr, nullptr};

void device_object_release(kernel_object* obj) { object_free(obj); }
const kernel_object_type device_object_type = {
    .release = device_object_release, .attr_ops = &kobj_plain_attr_ops, .child_ns_type = nullptr, .ns = nullptr};

void object_drop(kernel_object* obj) {
    kernel_object_del(obj);
    kernel_object_put(obj);
}

void add_locked(backing_device_record* d) {
    if (!class_dir || d->files || !d->name) return;
    auto* o = static_cast<device_object*>(sized_alloc(sizeof(device_object), alloc_kernel));
    if (!o) return;
    kernel_object_init(&o->obj, &device_object_type);
    o->device = d;
    if (kernel_object_add(&o->obj, class_dir, d->name) || kofs_attr_files_create(&o->obj, device_attrs)) {
        object_drop(&o->obj);
        return;
    }
    d->files = &o->obj;
}

backing_device_record* record_of(list_node* l) {
    return reinterpret_cast<backing_device_record*>(reinterpret_cast<char*>(l) - offsetof(backing_device_record, list_link));
}

}  // namespace

int backing_devices_files_publish() {
    mutex_acquire(&files_mutex);
    if (!class_dir) {
        kernel_object* top = kernel_object_create_and_add("class", nullptr);
        class_dir = top ? kernel_object_create_and_add("backing_devices", top) : nullptr;
        if (top) kernel_object_put(top);  // the tree keeps it while the class directory sits inside
    }
    int err = class_dir ? 0 : -enomem;
    // An unregistration waits on the mutex before the device leaves the list, so every record
    // seen here stays valid.
    // Devices that could not get files (no memory, a clashing name) are passed over.
    for (u32 failed = 0; class_dir;) {
        backing_device_record* todo = nullptr;
        {
            spinlock_guard g(&backing_device_list_lock);
            u32 skip = failed;
            for (list_node* l = backing_device_list.next; l != &backing_device_list && !todo; l = l->next)
                if (!record_of(l)->files && record_of(l)->name && skip-- == 0) todo = record_of(l);
        }
        if (!todo) break;
        add_locked(todo);
        if (!todo->files) failed++;
    }
    mutex_release(&files_mutex);
    return err;
}

void backing_device_files_add(backing_device_record* d) {
    mutex_acquire(&files_mutex);
    add_locked(d);
    mutex_release(&files_mutex);
}

void backing_device_files_remove(backing_device_record* d) {
    mutex_acquire(&files_mutex);
    // The removal waits for running shows and stores; none reach the record after it.
    if (d->files) object_drop(d->files);
    d->files = nullptr;
    mutex_release(&files_mutex);
}

#if !KERN_IMAGE
void backing_devices_files_forget() {
    mutex_acquire(&files_mutex);
    class_dir = nullptr;
    {
        spinlock_guard g(&backing_device_list_lock);
        for (list_node* l = backing_device_list.next; l != &backing_device_list; l = l->next) record_of(l)->files = nullptr;
    }
    mutex_release(&files_mutex);
}
#endif

}  // namespace kern
