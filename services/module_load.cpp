// Loading a module: the image copied in and checked, laid out, its undefined symbols resolved
// against the kernel's and other modules' exports, relocated, published in the module list,
// its arguments parsed, and its init routine run. A failure undoes exactly the steps done.
#include "base/init_calls.h"
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/init_runner.h"
#include "core/kernel/params.h"
#include "core/process/task_record.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/work/async_call.h"
#include "services/module_events.h"
#include "services/module_files.h"
#include "services/module_internal.h"
#include "services/module_signature.h"
#include "x86/task/thread.h"

namespace kern {

sleeping_mutex module_mutex = SLEEPING_MUTEX_INIT(module_mutex);
list_node module_list = KERN_LIST_HEAD_INIT(module_list);
notify_chain_blocking module_notifier_chain = NOTIFY_CHAIN_BLOCKING_INIT(module_notifier_chain);
wait_head_record module_wait_queue = WAIT_HEAD_INIT(module_wait_queue);
uptr module_address_lowest, module_address_highest;
char last_unloaded_module[module_name_length];
long module_symbol_wait_ticks = 3000;

namespace {


struct export_table_ref {
    const export_symbol_entry* table;
    u32 count;
};

// A module's three tables.
u32 module_export_tables(const module_record* m, export_table_ref* out) {
    out[0] = {m->exports, m->export_count};
    out[1] = {m->exports_restricted, m->export_restricted_count};
    out[2] = {m->exports_future, m->export_future_count};
    return 3;
}

void sort_exports(const export_symbol_entry* table, u32 count) {
    if (count > 1)
        export_table_sort(const_cast<export_symbol_entry*>(table), count);
}

bool signal_waiting_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

// Points `*table` at the section's entries of `size` bytes; the count.
u32 image_section_objects(const module_load_info* info, const char* name, u32 size, const void** table) {
    u32 i = image_section_find(info, name);
    *table = i ? reinterpret_cast<const void*>(uptr(info->sections[i].address)) : nullptr;
    return i ? info->sections[i].size / size : 0;
}

template <typename T>
u32 section_objects(const module_load_info* info, const char* name, T** table) {
    const void* p;
    u32 n = image_section_objects(info, name, sizeof(T), &p);
    *table = static_cast<T*>(const_cast<void*>(p));
    return n;
}

void module_find_sections(module_record* m, const module_load_info* info) {
    m->param_count = section_objects(info, module_params_section, &m->params);
    m->export_count = section_objects(info, module_exports_section, &m->exports);
    section_objects(info, module_export_checksums_section, &m->export_checksums);
    m->export_restricted_count = section_objects(info, module_exports_restricted_section, &m->exports_restricted);
    section_objects(info, module_export_restricted_checksums_section, &m->export_restricted_checksums);
    m->export_future_count = section_objects(info, module_exports_future_section, &m->exports_future);
    section_objects(info, module_export_future_checksums_section, &m->export_future_checksums);
    m->tracepoint_count = section_objects(info, module_tracepoints_section, &m->tracepoints);
    m->trace_format_count = section_objects(info, module_trace_formats_section, &m->trace_formats);
    m->trace_event_count = section_objects(info, module_trace_events_section, &m->trace_events);
    m->call_site_count = section_objects(info, module_call_sites_section, &m->call_sites);
    m->exception_count = section_objects(info, module_exceptions_section, &m->exceptions);
    if (image_section_find(info, module_obsolete_params_section))
        log_printf(KERN_INFO "%s: obsolete parameters are ignored\n", m->name);
}

// The owner-name buffer as the resolver fills it.
void owner_name_copy(char* buffer, const module_record* owner) {
    strlcpy(buffer, owner ? owner->name : "", module_name_length);
}

int module_exports_unique(module_record* m) {
    export_table_ref tables[3];
    u32 n = module_export_tables(m, tables);
    for (u32 t = 0; t < n; t++)
        for (u32 i = 0; i < tables[t].count; i++) {
            module_record* owner = nullptr;
            if (export_symbol_find(tables[t].table[i].name, &owner, nullptr)) {
                log_printf(KERN_ERR "%s: exports %s, which %s exports already\n", m->name, tables[t].table[i].name,
                           owner ? owner->name : "the kernel");
                return -enoexec;
            }
            // Twice in the module's own tables counts as a duplicate too.
            for (u32 u = t; u < n; u++)
                for (u32 j = (u == t ? i + 1 : 0); j < tables[u].count; j++)
                    if (!strcmp(tables[t].table[i].name, tables[u].table[j].name)) {
                        log_printf(KERN_ERR "%s: exports %s twice\n", m->name, tables[t].table[i].name);
                        return -enoexec;
                    }
        }
    return 0;
}

// The symbol table from index 1: resolved or given their section's new address.
int module_symbol_resolve_wait(module_record* m, module_load_info* info) {
    elf32_section_header& symtab = info->sections[info->symtab_index];
    auto* symbols = reinterpret_cast<elf32_symbol*>(uptr(symtab.address));
    u32 n = symtab.size / sizeof(elf32_symbol);
    int err = 0;
    for (u32 i = 1; i < n; i++) {
        elf32_symbol& sym = symbols[i];
        const char* name = info->strings + sym.name;
        if (sym.section == elf_symbol_common) {
            log_printf(KERN_ERR "%s: common symbol %s is not allowed\n", m->name, name);
            err = -enoexec;
        } else if (sym.section == elf_symbol_absolute) {
        } else if (sym.section == elf_symbol_undefined) {
            char owner[module_name_length];
            const export_symbol_entry* e = nullptr;
            long left = __atomic_load_n(&module_symbol_wait_ticks, __ATOMIC_RELAXED);
            for (;;) {
                e = module_symbol_resolve(m, info, name, owner);
                if (!(is_err(e) && ptr_err(e) == -ebusy)) break;
                if (left <= 0 || signal_waiting_here()) {
                    log_printf(KERN_WARNING "%s: gave up waiting for %s of %s\n", m->name, name, owner);
                    break;
                }
                wait_entry_record wait;
                wait_entry_init(&wait, current_task(), wait_entry_default_wake);
                wait_entry_prepare(&module_wait_queue, &wait, task_interruptible);
                left = sleep_timeout(left);
                wait_entry_finish(&module_wait_queue, &wait);
            }
            if (e && !is_err(e)) {
                sym.value = e->value;
            } else if (!e && (sym.info >> 4) == 2) {
                // weak and nobody exports it: stays 0
            } else {
                int r = is_err(e) ? ptr_err(e) : -enoent;
                log_printf(KERN_WARNING "%s: unknown symbol %s (%d)\n", m->name, name, r);
                err = r;
            }
        } else if (info->percpu_index && sym.section == info->percpu_index) {
            sym.value += u32(uptr(m->percpu));
        } else {
            sym.value += info->sections[sym.section].address;
        }
    }
    return err;
}

int module_relocate(module_record* m, module_load_info* info) {
    for (u32 i = 1; i < info->header->section_header_count; i++) {
        const elf32_section_header& s = info->sections[i];
        if (s.info >= info->header->section_header_count ||
            !(info->sections[s.info].flags & elf_section_allocated))
            continue;
        if (s.type == elf_section_relocations) {
            if (int err = module_rel_relocate(info->sections, info->strings, info->symtab_index, i, m)) return err;
        } else if (s.type == elf_section_relocations_addend) {
            log_printf(KERN_ERR "%s: relocations with addends are not supported\n", m->name);
            return -enoexec;
        }
    }
    return 0;
}

// The core symbol table: symbol 0 and the core symbols, with their names (type letters in the
// info bytes).
void module_core_symbols_fill(module_record* m, module_load_info* info) {
    elf32_section_header& symtab = info->sections[info->symtab_index];
    auto* symbols = reinterpret_cast<elf32_symbol*>(uptr(symtab.address));
    u32 n = symtab.size / sizeof(elf32_symbol);
    m->symbols = symbols;
    m->symbol_count = n;
    m->strings = const_cast<char*>(info->strings);
    // Letters first, while the section flags still tell the kinds apart; the core choice is
    // the layout's (allocated, core-placed, named), so check the place rather than the flags.
    u8* core = static_cast<u8*>(m->core_part);
    auto* core_symbols = reinterpret_cast<elf32_symbol*>(core + info->core_symtab_offset);
    char* core_strings = reinterpret_cast<char*>(core + info->core_strtab_offset);
    u32 k = 0, at = 1;
    core_strings[0] = 0;
    if (n) core_symbols[k++] = symbols[0];
    uptr core_start = uptr(m->core_part), core_end = core_start + m->core_size;
    for (u32 i = 1; i < n; i++) {
        elf32_symbol& sym = symbols[i];
        bool is_core = false;
        if (sym.section != elf_symbol_undefined && sym.section < info->header->section_header_count &&
            info->strings[sym.name]) {
            const elf32_section_header& s = info->sections[sym.section];
            is_core = (s.flags & elf_section_allocated) && s.address >= core_start && s.address <= core_end &&
                      sym.section != info->symtab_index && sym.section != info->strtab_index;
        }
        sym.info = u8(module_symbol_type_letter(&sym, info));
        if (!is_core || k >= info->core_symbol_count) continue;
        core_symbols[k] = sym;
        const char* name = info->strings + sym.name;
        u32 len = u32(strnlen(name, 128));
        memcpy(core_strings + at, name, len);
        core_strings[at + len] = 0;
        core_symbols[k].name = at;
        at += len + 1;
        k++;
    }
    m->core_symbols = core_symbols;
    m->core_symbol_count = k;
    m->core_strings = core_strings;
}

void module_free_parts(module_record* m) {
    if (m->percpu) percpu_area_free(m->percpu);
    if (m->init_part) module_memory.free(m->init_part);
    module_memory.free(m->core_part);  // holds the record
}

}  // namespace

const export_symbol_entry* export_table_search(const export_symbol_entry* table, u32 count, const char* name) {
    u32 low = 0, high = count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        int c = strcmp(name, table[middle].name);
        if (!c) return &table[middle];
        if (c < 0) high = middle;
        else low = middle + 1;
    }
    return nullptr;
}

// The kernel's table first, then each module's three, newest module first.
const export_symbol_entry* export_symbol_find(const char* name, module_record** owner, const u32** checksum) {
    if (checksum) *checksum = nullptr;
    u32 kernel_count = 0;
    const export_symbol_entry* kernel = kernel_export_table(&kernel_count);
    if (auto* e = export_table_search(kernel, kernel_count, name)) {
        if (owner) *owner = nullptr;
        return e;
    }
    list_for_each_entry(m, &module_list, module_record, list) {
        export_table_ref tables[3];
        u32 n = module_export_tables(m, tables);
        for (u32 t = 0; t < n; t++)
            if (auto* e = export_table_search(tables[t].table, tables[t].count, name)) {
                if (owner) *owner = m;
                return e;
            }
    }
    return nullptr;
}

int module_dependency_link(module_record* user, module_record* used) {
    if (!used) return 0;
    list_for_each_entry(u, &used->users, module_usage_record, users_link)
        if (u->user == user) return 0;
    if (used->state == module_state_coming) return -ebusy;
    if (!module_ref_try_get(used)) return -enoent;
    auto* u = static_cast<module_usage_record*>(sized_alloc(sizeof(module_usage_record), alloc_kernel));
    if (!u) {
        log_printf(KERN_WARNING "%s: no memory for its use of %s\n", user->name, used->name);
        module_ref_put(used);
        return -enomem;
    }
    u->user = user;
    u->used = used;
    list_add(&u->users_link, &used->users);
    list_add_tail(&u->uses_link, &user->uses);
    return 0;
}

const export_symbol_entry* module_symbol_resolve(module_record* m, module_load_info*, const char* name,
                                                 char* owner_name) {
    mutex_acquire(&module_mutex);
    module_record* owner = nullptr;
    const export_symbol_entry* e = export_symbol_find(name, &owner, nullptr);
    if (e) {
        if (int err = module_dependency_link(m, owner)) e = err_ptr<const export_symbol_entry>(err);
        owner_name_copy(owner_name, owner);
    } else {
        owner_name[0] = 0;
    }
    mutex_release(&module_mutex);
    return e;
}

int module_notifier_register(notify_block* block) {
    return notify_chain_blocking_add(&module_notifier_chain, block);
}
int module_notifier_unregister(notify_block* block) {
    return notify_chain_blocking_remove(&module_notifier_chain, block);
}

module_record* module_load_image_copy(u8* image, u32 length, const char* args) {
    if (length < sizeof(elf32_header)) return err_ptr<module_record>(-enoexec);
    size_t n = 0;
    bool is_signed = false;
    if (int err = module_signature_check(image, length, &n, &is_signed)) return err_ptr<module_record>(err);
    if (int err = module_image_sections_check(image, n)) return err_ptr<module_record>(err);
    module_load_info info = {};
    info.image = image;
    info.length = u32(n);
    info.header = reinterpret_cast<elf32_header*>(image);
    module_record* m = module_layout_and_place(&info);
    if (is_err(m)) return m;
    m->is_signed = is_signed;
    if (!is_signed) module_unsigned_taint(&m->taints);

    // What each step leaves to undo, in the order taken.
    enum { done_refs = 1, done_listed = 2, done_args = 4, done_arch = 8 };
    u32 done = 0;
    int err = 0;
    list_init(&m->users);
    list_init(&m->uses);
    list_init(&m->assertion_tables);
    m->list = {nullptr, nullptr};
    m->args = nullptr;
    m->refs = static_cast<module_ref_counters*>(sized_alloc(sizeof(module_ref_counters) * max_cpus, alloc_kernel | alloc_zero));
    if (!m->refs) {
        err = -enomem;
        goto unwind;
    }
    done |= done_refs;
    m->refs[this_cpu_id()].gets = 1;
    m->waiter = current_task();
    m->state = module_state_coming;
    module_find_sections(m, &info);
    m->version = image_modinfo_get(&info, "version");
    m->source_checksum = image_modinfo_get(&info, "source_checksum");

    err = module_symbol_resolve_wait(m, &info);
    if (!err) err = module_relocate(m, &info);
    if (err) goto unwind;
    if (m->exceptions) exception_table_sort(m->exceptions, m->exceptions + m->exception_count);
    if (m->percpu && info.percpu_index) {
        const elf32_section_header& s = info.sections[info.percpu_index];
        for (int cpu = 0; cpu < max_cpus; cpu++)
            memcpy(per_cpu_ptr(static_cast<u8*>(m->percpu), cpu), reinterpret_cast<void*>(uptr(s.address)), s.size);
    }
    sort_exports(m->exports, m->export_count);
    sort_exports(m->exports_restricted, m->export_restricted_count);
    sort_exports(m->exports_future, m->export_future_count);
    module_core_symbols_fill(m, &info);
    err = module_arch_finish(info.header, info.sections, m);
    if (err) goto unwind;
    done |= done_arch;
    m->args = string_duplicate(args ? args : "", alloc_kernel);
    if (!m->args) {
        err = -enomem;
        goto unwind;
    }
    done |= done_args;

    mutex_acquire(&module_mutex);
    if (module_find_by_name(m->name)) {
        err = -eexist;
    } else {
        err = module_exports_unique(m);
    }
    if (!err) {
        module_list_publish(m);
        done |= done_listed;
    }
    mutex_release(&module_mutex);
    if (err) goto unwind;

    if (m->args[0]) {
        char* text = string_duplicate(m->args, alloc_kernel);
        err = text ? params_parse(m->name, text, m->params, m->param_count, -32768, 32767, nullptr) : -enomem;
        object_free(text);
        if (err) goto unwind;
    }
    err = module_files_add(m, &info);
    if (err) goto unwind;
    tracepoint_fire(tracepoint_module_load, static_cast<const module_record*>(m));
    return m;

unwind:
    if (done & done_listed) {
        mutex_acquire(&module_mutex);
        module_unlink_stopped_locked(m);
        mutex_release(&module_mutex);
        rcu_wait_grace_sched_flavour();
    }
    if (done & done_args) object_free(m->args);
    if (done & done_arch) module_arch_teardown(m);
    if (done & done_listed) params_release(m->params, m->param_count);
    if (done & done_refs) module_usage_release(m);
    module_free_parts(m);
    return err_ptr<module_record>(err);
}

int module_start(module_record* m) {
    notify_chain_blocking_run(&module_notifier_chain, module_event_coming, m);
    int r = m->init ? init_function_run(m->init, m->name) : 0;
    if (r < 0) {
        m->state = module_state_going;
        rcu_wait_grace_sched_flavour();
        module_ref_put(m);
        notify_chain_blocking_run(&module_notifier_chain, module_event_going, m);
        module_teardown(m);
        wait_queue_wake(&module_wait_queue, wake_mode_normal, 0, nullptr);
        return r;
    }
    if (r > 0) log_printf(KERN_WARNING "%s: init returned %d, kept loaded\n", m->name, r);
    m->state = module_state_live;
    wait_queue_wake(&module_wait_queue, wake_mode_normal, 0, nullptr);
    notify_chain_blocking_run(&module_notifier_chain, module_event_live, m);
    async_calls_wait_all();

    mutex_acquire(&module_mutex);
    module_ref_put(m);
    // Exception entries of the init part go with it.
    uptr init_start = uptr(m->init_part), init_end = init_start + m->init_size;
    u32 kept = 0;
    for (u32 i = 0; i < m->exception_count; i++)
        if (!(m->exceptions[i].insn >= init_start && m->exceptions[i].insn < init_end))
            m->exceptions[kept++] = m->exceptions[i];
    m->exception_count = kept;
    m->symbols = m->core_symbols;
    m->symbol_count = m->core_symbol_count;
    m->strings = m->core_strings;
    void* init = m->init_part;
    m->init_part = nullptr;
    m->init_size = m->init_text_size = m->init_ro_size = 0;
    if (init) module_memory.free(init);
    mutex_release(&module_mutex);
    return 0;
}

long module_load_syscall(const void* user_image, u32 length, const char* user_args) {
    if (!capability_check(capability_sys_module) || __atomic_load_n(&modules_disabled, __ATOMIC_RELAXED))
        return -eperm;
    if (length < sizeof(elf32_header)) return -enoexec;
    u8* image = static_cast<u8*>(kvirt_alloc(length));
    if (!image) return -enomem;
    if (copy_from_user_space(image, user_image, length)) {
        kvirt_free(image);
        return -efault;
    }
    char* args = user_string_duplicate(user_args, 4096);
    if (is_err(args)) {
        kvirt_free(image);
        return ptr_err(args);
    }
    module_record* m = module_load_image_copy(image, length, args);
    object_free(args);
    kvirt_free(image);
    if (is_err(m)) return ptr_err(m);
    return module_start(m);
}

}  // namespace kern
