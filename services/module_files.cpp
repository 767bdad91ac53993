// A loaded module's directory in the kernel-object tree:
//
//   module/<name>/  initstate refcnt coresize initsize taint uevent [version] [srcversion]
//                   holders/<user> -> ../../<user>
//                   parameters/<name>    (each parameter with a mode)
//                   sections/<section>   (the address of each allocated named section)
//                   notes/<section>      (the bytes of each note section kept in the core part)
//
// Section addresses show as zeros to readers without the administrator capability.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "core/kernel/params.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/kofs.h"
#include "services/module_files.h"
#include "services/module_internal.h"

namespace kern {

namespace {

struct module_attribute {
    kofs_attribute attr;
    long (*show)(module_record* m, char* page);
    long (*store)(module_record* m, const char* text, size_t count);
};

struct parameter_attribute {
    kofs_attribute attr;
    const param_entry* entry;
};

struct section_attribute {
    kofs_attribute attr;
    u32 address;
    char name[32];
};

struct note_attribute {
    kofs_bin_attribute bin;
    char name[32];
};

struct module_object_record {
    kernel_object object;
    kernel_object params;
    kernel_object sections;
    kernel_object notes;
    kernel_object* holders;
    module_record* module;
    parameter_attribute* param_attrs;
    u32 param_files;
    section_attribute* section_attrs;
    u32 section_files;
    note_attribute* note_attrs;
    u32 note_files;
    u8 params_added, sections_added, notes_added;
};

module_object_record* record_of(kernel_object* obj) { return container_of(obj, module_object_record, object); }

long show_initstate(module_record* m, char* page) {
    const char* word = m->state == module_state_going ? "going" : m->state == module_state_coming ? "coming" : "live";
    return snprintf(page, 4096, "%s\n", word);
}
long show_refcnt(module_record* m, char* page) { return snprintf(page, 4096, "%u\n", module_users_count(m)); }
long show_coresize(module_record* m, char* page) { return snprintf(page, 4096, "%u\n", m->core_size); }
long show_initsize(module_record* m, char* page) { return snprintf(page, 4096, "%u\n", m->init_size); }
long show_taint(module_record* m, char* page) {
    char flags[8];
    module_flags_text(m, flags);
    // The letters without the parentheses and state marks.
    int n = 0;
    for (const char* p = flags; *p; p++)
        if (*p != '(' && *p != ')' && *p != '-' && *p != '+') page[n++] = *p;
    page[n++] = '\n';
    page[n] = 0;
    return n;
}
long module_version_show(module_record* m, char* page) { return snprintf(page, 4096, "%s\n", m->version); }
long show_srcversion(module_record* m, char* page) { return snprintf(page, 4096, "%s\n", m->source_checksum); }
long store_uevent(module_record* m, const char* text, size_t count) {
    // The written action word is announced for the module's object.
    char word[16];
    size_t n = count < sizeof word - 1 ? count : sizeof word - 1;
    memcpy(word, text, n);
    word[n] = 0;
    if (n && word[n - 1] == '\n') word[n - 1] = 0;
    if (strcmp(word, "add") && strcmp(word, "remove") && strcmp(word, "change")) return -einval;
    log_printf(KERN_DEBUG "%s: %s event\n", m->name, word);
    return long(count);
}

module_attribute fixed_attrs[] = {
    {{"initstate", 0444}, show_initstate, nullptr},   {{"refcnt", 0444}, show_refcnt, nullptr},
    {{"coresize", 0444}, show_coresize, nullptr},     {{"initsize", 0444}, show_initsize, nullptr},
    {{"taint", 0444}, show_taint, nullptr},           {{"uevent", 0200}, nullptr, store_uevent},
    {{"version", 0444}, module_version_show, nullptr}, {{"srcversion", 0444}, show_srcversion, nullptr},
};

bool fixed_attr_wanted(const module_attribute& a, const module_record* m) {
    if (a.show == module_version_show) return m->version != nullptr;
    if (a.show == show_srcversion) return m->source_checksum != nullptr;
    return true;
}

long module_attr_show(kernel_object* obj, kofs_attribute* attr, char* page) {
    auto* a = reinterpret_cast<module_attribute*>(attr);
    return a->show ? a->show(record_of(obj)->module, page) : -eio;
}
long module_attr_store(kernel_object* obj, kofs_attribute* attr, const char* text, size_t count) {
    auto* a = reinterpret_cast<module_attribute*>(attr);
    return a->store ? a->store(record_of(obj)->module, text, count) : -eio;
}
const kobj_attr_ops module_attr_ops = {.show = module_attr_show, .store = module_attr_store, .ns = nullptr};

long parameter_file_show_locked(kernel_object*, kofs_attribute* attr, char* page) {
    const param_entry* e = reinterpret_cast<parameter_attribute*>(attr)->entry;
    if (!e->ops->get) return -eperm;
    parameter_lock_take();
    int n = e->ops->get(page, e);
    parameter_lock_drop();
    if (n >= 0) {
        page[n++] = '\n';
        page[n] = 0;
    }
    return n;
}
long parameter_file_store_locked(kernel_object*, kofs_attribute* attr, const char* text, size_t count) {
    const param_entry* e = reinterpret_cast<parameter_attribute*>(attr)->entry;
    if (!e->ops->set) return -eperm;
    char value[256];
    if (count >= sizeof value) return -einval;
    memcpy(value, text, count);
    value[count] = 0;
    if (count && value[count - 1] == '\n') value[count - 1] = 0;
    parameter_lock_take();
    int err = e->ops->set(value, e);
    parameter_lock_drop();
    return err ? err : long(count);
}
const kobj_attr_ops parameter_attr_ops = {
    .show = parameter_file_show_locked, .store = parameter_file_store_locked, .ns = nullptr};

long section_show(kernel_object*, kofs_attribute* attr, char* page) {
    auto* s = reinterpret_cast<section_attribute*>(attr);
    return snprintf(page, 4096, "0x%08x\n", capability_check(capability_sys_admin) ? s->address : 0u);
}
const kobj_attr_ops section_attr_ops = {.show = section_show, .store = nullptr, .ns = nullptr};

const kernel_object_type parameters_type = {.release = nullptr, .attr_ops = &parameter_attr_ops};
const kernel_object_type sections_type = {.release = nullptr, .attr_ops = &section_attr_ops};
const kernel_object_type notes_type = {.release = nullptr, .attr_ops = nullptr};

// A note section's bytes as they lie in the module's core part; the file's size is the
// section's, and the directory goes before that part is freed.
long note_read(open_file*, kernel_object*, kofs_bin_attribute* attr, char* buffer, s64 offset, u32 count) {
    if (offset < 0) return -einval;
    if (u64(offset) >= attr->size) return 0;
    u32 n = u32(attr->size - u64(offset)) < count ? u32(attr->size - u64(offset)) : count;
    memcpy(buffer, static_cast<const char*>(attr->private_data) + offset, n);
    return long(n);
}

}  // namespace

const kernel_object_type module_object_type = {.release = nullptr, .attr_ops = &module_attr_ops};

bool parameter_is_ops_of(const kernel_object* obj) { return obj->type == &parameters_type; }

namespace {

int parameter_file_add(kernel_object* dir, parameter_attribute* a) { return kofs_attr_file_create(dir, &a->attr); }

int module_params_files_add(module_object_record* r) {
    module_record* m = r->module;
    u32 wanted = 0;
    for (u32 i = 0; i < m->param_count; i++) wanted += m->params[i].perm != 0;
    if (!wanted) return 0;
    r->param_attrs = static_cast<parameter_attribute*>(sized_alloc(wanted * sizeof(parameter_attribute), alloc_kernel));
    if (!r->param_attrs) return -enomem;
    kernel_object_init(&r->params, &parameters_type);
    if (int err = kernel_object_add(&r->params, &r->object, "parameters")) return err;
    r->params_added = 1;
    for (u32 i = 0; i < m->param_count; i++) {
        if (!m->params[i].perm) continue;
        parameter_attribute* a = &r->param_attrs[r->param_files];
        *a = {{m->params[i].name, m->params[i].perm}, &m->params[i]};
        if (int err = parameter_file_add(&r->params, a)) return err;
        r->param_files++;
    }
    return 0;
}

// Removing the directory removes its files.
void module_params_files_remove(module_object_record* r) {
    if (r->params_added) kernel_object_del(&r->params);
    object_free(r->param_attrs);
}

int module_sections_files_add(module_object_record* r, const module_load_info* info) {
    u32 wanted = 0, count = info->header->section_header_count;
    for (u32 i = 1; i < count; i++)
        wanted += (info->sections[i].flags & elf_section_allocated) && info->section_names[info->sections[i].name];
    r->section_attrs = static_cast<section_attribute*>(sized_alloc((wanted + 1) * sizeof(section_attribute), alloc_kernel));
    if (!r->section_attrs) return -enomem;
    kernel_object_init(&r->sections, &sections_type);
    if (int err = kernel_object_add(&r->sections, &r->object, "sections")) return err;
    r->sections_added = 1;
    for (u32 i = 1; i < count; i++) {
        const elf32_section_header& s = info->sections[i];
        const char* name = info->section_names + s.name;
        if (!(s.flags & elf_section_allocated) || !name[0]) continue;
        section_attribute* a = &r->section_attrs[r->section_files];
        strlcpy(a->name, name, sizeof a->name);
        a->attr = {a->name, 0444};
        a->address = s.address;
        if (int err = kofs_attr_file_create(&r->sections, &a->attr)) return err;
        r->section_files++;
    }
    return 0;
}

bool note_in_core(const module_record* m, const elf32_section_header& s) {
    uptr core = uptr(m->core_part);
    return s.type == elf_section_note && (s.flags & elf_section_allocated) && s.size && s.address >= core &&
           u64(s.address) + s.size <= u64(core) + m->core_size;
}

int module_notes_files_add(module_object_record* r, const module_load_info* info) {
    u32 wanted = 0, count = info->header->section_header_count;
    for (u32 i = 1; i < count; i++) wanted += note_in_core(r->module, info->sections[i]);
    if (!wanted) return 0;
    r->note_attrs = static_cast<note_attribute*>(sized_alloc(wanted * sizeof(note_attribute), alloc_kernel | alloc_zero));
    if (!r->note_attrs) return -enomem;
    kernel_object_init(&r->notes, &notes_type);
    if (int err = kernel_object_add(&r->notes, &r->object, "notes")) return err;
    r->notes_added = 1;
    for (u32 i = 1; i < count; i++) {
        const elf32_section_header& s = info->sections[i];
        if (!note_in_core(r->module, s)) continue;
        note_attribute* a = &r->note_attrs[r->note_files];
        strlcpy(a->name, info->section_names + s.name, sizeof a->name);
        a->bin.attr = {a->name, 0444};
        a->bin.size = s.size;
        a->bin.private_data = reinterpret_cast<void*>(uptr(s.address));
        a->bin.read = note_read;
        if (int err = kofs_bin_file_create(&r->notes, &a->bin)) return err;
        r->note_files++;
    }
    return 0;
}

}  // namespace

int module_files_add(module_record* m, const module_load_info* info) {
    // Without the tree (before its start-up) there is nowhere to publish.
    if (!kofs_module_object) return 0;
    if (kofs_dirent* e = kofs_entry_find_hold(kofs_module_object->dirent, nullptr, m->name)) {
        kofs_entry_release(e);
        log_printf(KERN_ERR "%s: a module object of that name exists\n", m->name);
        return -einval;
    }
    auto* r = static_cast<module_object_record*>(sized_alloc(sizeof(module_object_record), alloc_kernel | alloc_zero));
    if (!r) return -enomem;
    r->module = m;
    m->object = r;
    kernel_object_init(&r->object, &module_object_type);
    int err = kernel_object_add(&r->object, kofs_module_object, m->name);
    if (err) {
        object_free(r);
        m->object = nullptr;
        return err;
    }
    for (auto& a : fixed_attrs)
        if (!err && fixed_attr_wanted(a, m)) err = kofs_attr_file_create(&r->object, &a.attr);
    if (!err) {
        r->holders = kernel_object_create_and_add("holders", &r->object);
        if (!r->holders) err = -enomem;
    }
    if (!err) err = module_params_files_add(r);
    if (!err) {
        mutex_acquire(&module_mutex);
        list_for_each_entry(u, &m->uses, module_usage_record, uses_link) {
            auto* used = static_cast<module_object_record*>(u->used->object);
            if (used && used->holders && !err) err = kofs_link_create(used->holders, &r->object, m->name);
        }
        mutex_release(&module_mutex);
    }
    if (!err) err = module_sections_files_add(r, info);
    if (!err) err = module_notes_files_add(r, info);
    if (err) module_files_remove(m);
    return err;
}

void module_files_remove(module_record* m) {
    auto* r = static_cast<module_object_record*>(m->object);
    if (!r) return;
    mutex_acquire(&module_mutex);
    list_for_each_entry(u, &m->uses, module_usage_record, uses_link) {
        auto* used = static_cast<module_object_record*>(u->used->object);
        if (used && used->holders) kofs_link_remove(used->holders, m->name);
    }
    mutex_release(&module_mutex);
    module_params_files_remove(r);
    if (r->holders) {
        kernel_object_del(r->holders);
        kernel_object_put(r->holders);
    }
    if (r->sections_added) kernel_object_del(&r->sections);
    object_free(r->section_attrs);
    if (r->notes_added) kernel_object_del(&r->notes);
    object_free(r->note_attrs);
    kernel_object_del(&r->object);
    object_free(r);
    m->object = nullptr;
}

}  // namespace kern
