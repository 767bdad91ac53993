// Each object cache as a directory of the kernel-object tree under kernel/slab: its attribute
// files, and for caches that others merge into, a name made of the flags that decide merging
// and the size, with every cache name that merged into it as a link to that directory.
#include "base/assertion.h"
#include "base/lib/format.h"
#include "base/lib/list.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "memory/objects/slab_attr.h"
#include "pseudofs/kofs.h"

namespace kern {

namespace {

kernel_object* slab_dir;

struct slab_entry {
    kernel_object object;
    slab_cache_record* cache;
};

struct slab_file {
    kofs_attribute attr;
    const slab_attribute* op;
};

constexpr u32 max_files = 40;
slab_file files[max_files];
kofs_attribute* file_list[max_files + 1];

slab_cache_record* cache_of(kernel_object* obj) { return container_of(obj, slab_entry, object)->cache; }

long entry_show(kernel_object* obj, kofs_attribute* attr, char* page) {
    return slab_attr_show(cache_of(obj), container_of(attr, slab_file, attr)->op, page);
}

long entry_store(kernel_object* obj, kofs_attribute* attr, const char* text, size_t count) {
    return slab_attr_store(cache_of(obj), container_of(attr, slab_file, attr)->op, text, count);
}

void entry_release(kernel_object* obj) { object_free(container_of(obj, slab_entry, object)); }

const kobj_attr_ops entry_attr_ops = {.show = entry_show, .store = entry_store, .ns = nullptr};
const kernel_object_type entry_type = {.release = entry_release, .attr_ops = &entry_attr_ops,
                                       .child_ns_type = nullptr, .ns = nullptr};

void files_build() {
    KERN_ASSERT(slab_attribute_count <= max_files);
    for (u32 i = 0; i < slab_attribute_count; i++) {
        const slab_attribute* a = &slab_attributes[i];
        u16 mode = a->show ? (a->store ? 0644 : 0444) : 0200;
        files[i] = {{a->name, mode}, a};
        file_list[i] = &files[i].attr;
    }
    file_list[slab_attribute_count] = nullptr;
}

// The unique name of a mergeable cache: ":" then d (DMA), a (reclaimable), F (checked), then
// "t-" and the slab size.
void merged_name(const slab_cache_record* s, char* out, size_t size) {
    char* p = out;
    *p++ = ':';
    if (s->flags & slab_cache_dma) *p++ = 'd';
    if (s->flags & slab_reclaim_account) *p++ = 'a';
    if (s->flags & slab_consistency_checks) *p++ = 'F';
    snprintf(p, size - size_t(p - out), "t-%u", s->size);
}

// Only a link gives way to a new entry: a directory of that name is another cache's.
void link_remove(const char* name) {
    kofs_dirent* e = kofs_entry_find_hold(slab_dir->dirent, nullptr, name);
    if (!e) return;
    bool link = kofs_type(e) == kofs_type_link;
    kofs_entry_put_local(e);
    if (link) kofs_link_remove(slab_dir, name);
}

}  // namespace

void slab_cache_alias_link(slab_cache_record* s, const char* name) {
    if (!slab_dir || !s->kernel_object) return;
    link_remove(name);
    // A name taken by another cache's own directory keeps that directory.
    int err = kofs_link_create_nowarn(slab_dir, static_cast<kernel_object*>(s->kernel_object), name);
    if (err && err != -eexist) log_printf(KERN_ERR "object caches: no link %s (%d)\n", name, err);
}

int slab_cache_entry_add(slab_cache_record* s) {
    if (!slab_dir || s->kernel_object) return 0;
    auto* e = static_cast<slab_entry*>(sized_alloc(sizeof(slab_entry), alloc_kernel | alloc_zero));
    if (!e) return -enomem;
    kernel_object_init(&e->object, &entry_type);
    e->cache = s;
    bool own = slab_cache_unmergeable(s);
    char name[64];
    if (own) {
        link_remove(s->name);  // an old alias of that name gives way
        strlcpy(name, s->name, sizeof name);
    } else {
        merged_name(s, name, sizeof name);
    }
    int err = kernel_object_add(&e->object, slab_dir, name);
    if (!err) err = kofs_attr_files_create(&e->object, file_list);
    if (err) {
        kernel_object_del(&e->object);
        kernel_object_put(&e->object);
        return err;
    }
    s->kernel_object = &e->object;
    if (!own) slab_cache_alias_link(s, s->name);
    return 0;
}

void slab_cache_entry_remove(slab_cache_record* s, slab_alias_record* aliases) {
    auto* obj = static_cast<kernel_object*>(s->kernel_object);
    if (!obj) return;
    for (slab_alias_record* a = aliases; a; a = a->next) link_remove(a->name);
    if (!slab_cache_unmergeable(s)) link_remove(s->name);
    s->kernel_object = nullptr;
    kernel_object_del(obj);
    kernel_object_put(obj);
}

int slab_files_publish(kernel_object* kernel_dir) {
    slab_dir = kernel_object_create_and_add("slab", kernel_dir);
    if (!slab_dir) return -enomem;
    files_build();
    return slab_entries_publish();
}

}  // namespace kern
