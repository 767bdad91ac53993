// How the administrator sizes the pools: three tunables of the default pool in the memory
// tree, and one attribute directory per pool in the kernel-object tree (total, free, reserved,
// surplus and overcommit pages).
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "core/kernel/setting.h"
#include "memory/huge/huge_pages.h"
#include "memory/space/mm_assert.h"
#include "pseudofs/kofs.h"

namespace kern {

int huge_treat_movable = 0;

namespace {

constexpr allocation_flags flags_movable = 0x200da;
constexpr allocation_flags flags_unmovable = 0x200d2;

// The pool count tunables edit a local copy, so that a refused write leaves the pool alone.
int pool_count_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position, bool total) {
    huge_pool* p = huge_default_pool();
    if (write && p->order >= huge_order_unmanaged) return -einval;
    u32 value = total ? p->max_pages : p->overcommit;
    tunable_entry local = *e;
    local.data = &value;
    local.max_length = sizeof value;
    int r = setting_ulong_vector_minmax(&local, write, buffer, length, position);
    if (!write || r) return r;
    if (total) {
        p->max_pages = huge_pool_resize(p, value);
    } else {
        spinlock_guard g(huge_pool_lock);
        p->overcommit = value;
    }
    return r;
}

}  // namespace

int huge_total_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return pool_count_setting(e, write, buffer, length, position, true);
}

int huge_overcommit_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    return pool_count_setting(e, write, buffer, length, position, false);
}

int huge_movable_setting(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector(e, write, buffer, length, position);
    huge_alloc_flags = huge_treat_movable ? flags_movable : flags_unmovable;
    // A refused write says so (the flags follow the stored value either way).
    return r;
}

tunable_entry huge_total_setting_entry = {.name = "huge_pages_total", .data = nullptr, .max_length = 4,
                                          .mode = 0644, .handler = huge_total_setting};
tunable_entry huge_overcommit_setting_entry = {.name = "huge_pages_overcommit", .data = nullptr, .max_length = 4,
                                               .mode = 0644, .handler = huge_overcommit_setting};
tunable_entry huge_movable_setting_entry = {.name = "huge_pages_movable", .data = &huge_treat_movable,
                                            .max_length = 4, .mode = 0644, .handler = huge_movable_setting};

long huge_attr_total_store_pool(huge_pool* pool, int node, const char* text, size_t count) {
    u32 n;
    if (int err = parse_uint32(text, 10, &n)) return err;
    if (pool->order >= huge_order_unmanaged) return -einval;
    if (node >= 0) {
        // A node's count becomes the pool's: the other nodes keep what they have.
        spinlock_acquire(&huge_pool_lock);
        n = n + pool->total - pool->node_total[node];
        spinlock_release(&huge_pool_lock);
    }
    pool->max_pages = huge_pool_resize(pool, n);
    return long(count);
}

long huge_attr_overcommit_store_pool(huge_pool* pool, const char* text, size_t count) {
    if (pool->order >= huge_order_unmanaged) return -einval;
    u32 n;
    if (int err = parse_uint32(text, 10, &n)) return err;
    spinlock_guard g(huge_pool_lock);
    pool->overcommit = n;
    return long(count);
}

namespace {

struct pool_dir {
    kernel_object object;
    huge_pool* pool;
};
pool_dir dirs[huge_pool_table_size];

enum attr_kind : int { attr_total, attr_overcommit, attr_free, attr_reserved, attr_surplus };
struct pool_attr {
    kofs_attribute attr;
    attr_kind kind;
};
pool_attr attrs[] = {
    {{"total", 0644}, attr_total},       {{"overcommit", 0644}, attr_overcommit},
    {{"free", 0444}, attr_free},         {{"reserved", 0444}, attr_reserved},
    {{"surplus", 0444}, attr_surplus},
};
kofs_attribute* attr_list[] = {&attrs[0].attr, &attrs[1].attr, &attrs[2].attr, &attrs[3].attr, &attrs[4].attr,
                               nullptr};

huge_pool* pool_of(kernel_object* obj) {
    for (pool_dir& d : dirs)
        if (&d.object == obj && d.pool) return d.pool;
    mm_assert(!"unknown huge-page attribute directory");
    return nullptr;
}

long attr_show(kernel_object* obj, kofs_attribute* a, char* page) {
    huge_pool* p = pool_of(obj);
    u32 v = 0;
    {
        spinlock_guard g(huge_pool_lock);
        switch (container_of(a, pool_attr, attr)->kind) {
        case attr_total: v = p->total; break;
        case attr_overcommit: v = p->overcommit; break;
        case attr_free: v = p->free; break;
        case attr_reserved: v = p->reserved; break;
        case attr_surplus: v = p->surplus; break;
        }
    }
    return snprintf(page, 4096, "%u\n", v);
}

long attr_store(kernel_object* obj, kofs_attribute* a, const char* text, size_t count) {
    huge_pool* p = pool_of(obj);
    switch (container_of(a, pool_attr, attr)->kind) {
    case attr_total: return huge_attr_total_store_pool(p, -1, text, count);
    case attr_overcommit: return huge_attr_overcommit_store_pool(p, text, count);
    default: return -eio;
    }
}

void dir_release(kernel_object*) {}

const kobj_attr_ops dir_attr_ops = {.show = attr_show, .store = attr_store, .ns = nullptr};
const kernel_object_type dir_type = {.release = dir_release, .attr_ops = &dir_attr_ops, .child_ns_type = nullptr,
                                     .ns = nullptr};

}  // namespace

int huge_pool_files_publish(kernel_object* kernel_dir) {
    huge_pools_init();
    kernel_object* mm = kernel_object_create_and_add("mm", kernel_dir);
    if (!mm) return -enomem;
    kernel_object* top = kernel_object_create_and_add("huge_pages", mm);
    if (!top) return -enomem;
    for (int i = 0; i < huge_pool_count; i++) {
        pool_dir& d = dirs[i];
        d.pool = &huge_pools[i];
        kernel_object_init(&d.object, &dir_type);
        char name[40];
        snprintf(name, sizeof name, "pool-%ukB", huge_pool_size(d.pool) / 1024);
        if (int err = kernel_object_add(&d.object, top, name)) return err;
        if (int err = kofs_attr_files_create(&d.object, attr_list)) return err;
    }
    return 0;
}

}  // namespace kern
