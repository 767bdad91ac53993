// The built-in parameters: each is named "module.parameter"; the command line sets them at
// start (other words of the line belong to other readers and are left alone), and every
// module of the table gets its directory with a parameters directory of attribute files.
#include "base/lib/string.h"
#include "base/log.h"
#include "core/kernel/params.h"
#include "core/kernel/profiler.h"
#include "pseudofs/kofs.h"
#include "pseudofs/ptynode_fs.h"
#include "services/module_signature.h"
#if KERN_IMAGE
#include "x86/cpu/boot_params.h"
#endif

namespace kern {

namespace {

// The pseudo-terminal count limit keeps the bounds its tunable has: no fewer than the
// terminals open now, no more than the node file system can number. Out of them: -22.
int set_ptynode_limit(const char* value, const param_entry* e) {
    s32 v;
    param_entry local = *e;
    local.arg = &v;
    if (int err = param_ops_int.set(value, &local)) return err;
    if (v < __atomic_load_n(&ptynode_count, __ATOMIC_RELAXED) || v > ptynode_index_limit) return -einval;
    *static_cast<s32*>(e->arg) = v;
    return 0;
}
int get_ptynode_limit(char* buffer, const param_entry* e) { return param_ops_int.get(buffer, e); }
constinit const param_ops ptynode_limit_ops = {set_ptynode_limit, get_ptynode_limit, nullptr};

}  // namespace

const param_entry builtin_params[] = {
    {"ptynode.limit", &ptynode_limit_ops, 0644, 0, &ptynode_limit},
    {"profiler.mode", &param_ops_uint, 0444, 0, &profiling_mode},
    {"module.signature_enforce", &signature_enforce_param_ops, 0444, 0, &signature_enforce},
    {"module.modules_disabled", &modules_disabled_param_ops, 0444, 0, &modules_disabled},
    {"kernel.panic_restart", &param_ops_int, 0644, 0, &panic_timeout_s},
};
const u32 builtin_params_count = sizeof(builtin_params) / sizeof(builtin_params[0]);

namespace {

// The line's own words ("console=...", "root=...") are not parameters of this table.
int not_ours(char*, char*) { return 0; }

struct param_attribute {
    kofs_attribute attr;
    const param_entry* entry;
};

struct module_record {
    kernel_object object;
    kernel_object params;
    char name[32];
};

constexpr u32 modules_max = 8;
module_record modules[modules_max];
u32 module_count;
param_attribute param_attrs[sizeof(builtin_params) / sizeof(builtin_params[0])];

// Built-in parameters are set without the mutex (no module can change them meanwhile).
long parameter_file_show(kernel_object*, kofs_attribute* a, char* page) {
    const param_entry* e = reinterpret_cast<param_attribute*>(a)->entry;
    if (!e->ops->get) return -eio;
    parameter_lock_take();
    int n = e->ops->get(page, e);
    parameter_lock_drop();
    if (n > 0) {
        page[n++] = '\n';
        page[n] = 0;
    }
    return n;
}

long parameter_file_store(kernel_object*, kofs_attribute* a, const char* text, size_t count) {
    const param_entry* e = reinterpret_cast<param_attribute*>(a)->entry;
    if (!e->ops->set) return -eio;
    // The value without its final line feed.
    char value[256];
    size_t n = count < sizeof value - 1 ? count : sizeof value - 1;
    memcpy(value, text, n);
    value[n] = 0;
    if (n && value[n - 1] == '\n') value[n - 1] = 0;
    parameter_lock_take();
    int err = e->ops->set(value, e);
    parameter_lock_drop();
    return err ? err : long(count);
}

const kobj_attr_ops param_attr_ops = {.show = parameter_file_show, .store = parameter_file_store, .ns = nullptr};
const kernel_object_type param_dir_type = {.release = nullptr, .attr_ops = &param_attr_ops};

module_record* module_for(const char* name, size_t length) {
    for (u32 i = 0; i < module_count; i++)
        if (strlen(modules[i].name) == length && !memcmp(modules[i].name, name, length)) return &modules[i];
    if (module_count == modules_max || length >= sizeof modules[0].name) return nullptr;
    module_record* m = &modules[module_count];
    memcpy(m->name, name, length);
    m->name[length] = 0;
    kernel_object_init(&m->object, &kobj_plain_type);
    if (kernel_object_add(&m->object, kofs_module_object, m->name)) return nullptr;
    kernel_object_init(&m->params, &param_dir_type);
    if (kernel_object_add(&m->params, &m->object, "parameters")) return nullptr;
    module_count++;
    return m;
}

}  // namespace

int builtin_params_from_command_line(char* text) {
    return params_parse("command line", text, builtin_params, builtin_params_count, -32768, 32767, not_ours);
}

int builtin_params_publish() {
    module_count = 0;
    for (u32 i = 0; i < builtin_params_count; i++) {
        const param_entry* e = &builtin_params[i];
        if (!e->perm) continue;
        const char* dot = strchr(e->name, '.');
        if (!dot) continue;
        module_record* m = module_for(e->name, size_t(dot - e->name));
        if (!m) return -enomem;
        param_attrs[i] = {{dot + 1, e->perm}, e};
        if (int err = kofs_attr_file_create(&m->params, &param_attrs[i].attr)) return err;
    }
    return 0;
}

int builtin_params_start() {
#if KERN_IMAGE
    // A private copy: the parse writes terminators into it, and string values point into it.
    static char line[command_line_copy_size + 1];
    memcpy(line, command_line_copy, command_line_copy_size);
    line[command_line_copy_size] = 0;
    builtin_params_from_command_line(line);
#endif
    return builtin_params_publish();
}

}  // namespace kern
