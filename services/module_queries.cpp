// Questions about loaded modules: which one holds an address, which symbol lies there, its
// fix-up entries, symbols by index and name, the listing line and the report line. Readers
// walk module_list with preemption off (or hold module_mutex).
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/kernel/extable_search.h"
#include "services/module_internal.h"
#include "services/module_signature.h"

namespace kern {

namespace {

constexpr u32 symbol_name_size = 128;

bool in_range(uptr a, const void* start, u32 size) { return size && a >= uptr(start) && a - uptr(start) < size; }

// '$' then one of the build's mapping letters, then the end or '.'.
bool is_mapping_symbol(const char* name) {
    return name[0] == '$' && strchr("atd", name[1]) && name[1] && (!name[2] || name[2] == '.');
}

const char* module_nearest_symbol(module_record* m, uptr address, u32* size, u32* offset) {
    uptr limit = in_range(address, m->init_part, m->init_size) ? uptr(m->init_part) + m->init_text_size
                                                                 : uptr(m->core_part) + m->core_text_size;
    u32 best = 0;
    for (u32 i = 1; i < m->symbol_count; i++) {
        const elf32_symbol& s = m->symbols[i];
        if (s.section == elf_symbol_undefined) continue;
        const char* name = m->strings + s.name;
        if (!name[0] || is_mapping_symbol(name)) continue;
        if (s.value <= address && s.value > m->symbols[best].value) best = i;
        if (s.value > address && s.value < limit) limit = s.value;
    }
    if (!best) return nullptr;
    if (size) *size = u32(limit - m->symbols[best].value);
    if (offset) *offset = u32(address - m->symbols[best].value);
    return m->strings + m->symbols[best].name;
}

bool symbol_exported(module_record* m, const char* name, u32 value) {
    const export_symbol_entry* e = export_table_search(m->exports, m->export_count, name);
    return e && e->value == value;
}

const char* module_symbol_value_by_name(module_record* m, const char* name, uptr* value) {
    for (u32 i = 1; i < m->symbol_count; i++)
        if (!strcmp(m->strings + m->symbols[i].name, name) && m->symbols[i].info != 'U') {
            *value = m->symbols[i].value;
            return name;
        }
    return nullptr;
}

int module_queries_install() {
    module_exception_tables_search = module_exception_search;
    address_in_module_text = module_address_in_text;
    return 0;
}
KERN_INIT_CALL(module_queries_install);

}  // namespace

module_record* module_find_by_name(const char* name) {
    list_for_each_entry(m, &module_list, module_record, list)
        if (!strcmp(m->name, name)) return m;
    return nullptr;
}

module_record* module_containing_address(uptr address) {
    if (address < module_address_lowest || address >= module_address_highest) return nullptr;
    list_for_each_entry(m, &module_list, module_record, list)
        if (in_range(address, m->init_part, m->init_size) || in_range(address, m->core_part, m->core_size)) return m;
    return nullptr;
}

module_record* module_text_containing_address(uptr address) {
    module_record* m = module_containing_address(address);
    if (m && (in_range(address, m->init_part, m->init_text_size) || in_range(address, m->core_part, m->core_text_size)))
        return m;
    return nullptr;
}

bool address_in_module(uptr address) {
    preempt_disable();
    bool r = module_containing_address(address) != nullptr;
    preempt_enable();
    return r;
}

int module_address_in_text(uptr address) {
    preempt_disable();
    int r = module_text_containing_address(address) != nullptr;
    preempt_enable();
    return r;
}

bool module_percpu_address(uptr address) {
    preempt_disable();
    bool r = false;
    list_for_each_entry(m, &module_list, module_record, list) {
        if (!m->percpu_size) continue;
        for (int cpu = 0; cpu < max_cpus && !r; cpu++)
            r = in_range(address, per_cpu_ptr(static_cast<u8*>(m->percpu), cpu), m->percpu_size);
        if (r) break;
    }
    preempt_enable();
    return r;
}

const exception_table_entry* module_exception_search(uptr address) {
    preempt_disable();
    const exception_table_entry* e = nullptr;
    list_for_each_entry(m, &module_list, module_record, list) {
        if (!m->exception_count) continue;
        e = exception_table_search(m->exceptions, m->exceptions + m->exception_count, u32(address));
        if (e) break;
    }
    preempt_enable();
    return e;
}

const char* module_address_lookup(uptr addr, u32* size, u32* offset, const char** module, char* buf) {
    preempt_disable();
    const char* r = nullptr;
    if (module_record* m = module_containing_address(addr)) {
        if (module) *module = m->name;
        if (const char* name = module_nearest_symbol(m, addr, size, offset)) {
            strlcpy(buf, name, symbol_name_size);
            r = buf;
        }
    }
    preempt_enable();
    return r;
}

int module_name_of_address(uptr addr, char* buf) {
    return module_attrs_of_address(addr, nullptr, nullptr, nullptr, buf);
}

int module_attrs_of_address(uptr addr, u32* size, u32* offset, char* module_name, char* name) {
    preempt_disable();
    int r = -erange;
    if (module_record* m = module_containing_address(addr)) {
        if (const char* s = module_nearest_symbol(m, addr, size, offset)) {
            strlcpy(name, s, symbol_name_size);
            if (module_name) strlcpy(module_name, m->name, module_name_length);
            r = 0;
        }
    }
    preempt_enable();
    return r;
}

int module_symbol_by_index(u32 index, u32* value, char* type, char* name, char* module_name, u32* exported) {
    preempt_disable();
    int r = -erange;
    list_for_each_entry(m, &module_list, module_record, list) {
        if (index < m->symbol_count) {
            const elf32_symbol& s = m->symbols[index];
            *value = s.value;
            *type = char(s.info);
            strlcpy(name, m->strings + s.name, symbol_name_size);
            strlcpy(module_name, m->name, module_name_length);
            *exported = symbol_exported(m, name, s.value);
            r = 0;
            break;
        }
        index -= m->symbol_count;
    }
    preempt_enable();
    return r;
}

uptr module_symbol_by_name(const char* name) {
    char module[module_name_length];
    const char* symbol = name;
    bool one = false;
    if (const char* colon = strchr(name, ':')) {
        strlcpy(module, name, size_t(colon - name) + 1 < module_name_length ? size_t(colon - name) + 1 : module_name_length);
        symbol = colon + 1;
        one = true;
    }
    uptr value = 0;
    preempt_disable();
    list_for_each_entry(m, &module_list, module_record, list) {
        if (one && strcmp(m->name, module)) continue;
        if (module_symbol_value_by_name(m, symbol, &value)) break;
    }
    preempt_enable();
    return value;
}

int module_symbols_each(int (*each)(void* data, const char* name, void* module, uptr addr), void* data) {
    // The callback may sleep: module_mutex keeps the modules and their tables.
    mutex_acquire(&module_mutex);
    int r = 0;
    list_for_each_entry(m, &module_list, module_record, list) {
        for (u32 i = 0; i < m->symbol_count && !r; i++)
            r = each(data, m->strings + m->symbols[i].name, m, m->symbols[i].value);
        if (r) break;
    }
    mutex_release(&module_mutex);
    return r;
}

const char* module_state_word(const module_record* m) {
    switch (m->state) {
    case module_state_going: return "Unloading";
    case module_state_coming: return "Loading";
    default: return "Live";
    }
}

int module_flags_text(const module_record* m, char* buffer) {
    int n = 0;
    if (m->taints || m->state != module_state_live) {
        buffer[n++] = '(';
        if (m->taints & module_taint_out_of_tree) buffer[n++] = 'O';
        if (m->taints & module_taint_unsigned_bit) buffer[n++] = 'F';
        if (m->taints & module_taint_staging) buffer[n++] = 'C';
        if (m->state == module_state_going) buffer[n++] = '-';
        if (m->state == module_state_coming) buffer[n++] = '+';
        buffer[n++] = ')';
    }
    buffer[n] = 0;
    return n;
}

// name, size, references, users ("importer," each), the permanent mark or '-', state, core
// address, flags.
int module_listing_line(const module_record* m, char* buffer, u32 size, bool show_addresses) {
    int n = snprintf(buffer, size, "%s %u %u ", m->name, m->core_size + m->init_size, module_users_count(m));
    bool listed = false;
    list_for_each_entry(u, &m->users, module_usage_record, users_link) {
        if (u32(n) < size) n += snprintf(buffer + n, size - n, "%s,", u->user->name);
        listed = true;
    }
    if (u32(n) < size) {
        if (m->init && !m->exit) n += snprintf(buffer + n, size - n, "[permanent],");
        else if (!listed) n += snprintf(buffer + n, size - n, "-");
    }
    char flags[8];
    module_flags_text(m, flags);
    if (u32(n) < size)
        n += snprintf(buffer + n, size - n, " %s 0x%08x%s%s\n", module_state_word(m),
                      show_addresses ? u32(uptr(m->core_part)) : 0u, flags[0] ? " " : "", flags);
    // A line cut by the buffer still ends the record.
    if (u32(n) >= size) {
        n = int(size - 1);
        buffer[n - 1] = '\n';
    }
    return n;
}

void module_list_print() {
    // One line, cut where the buffer ends: a report must not allocate.
    char line[512];
    int n = snprintf(line, sizeof line, "Modules linked in:");
    preempt_disable();
    list_for_each_entry(m, &module_list, module_record, list) {
        char flags[8];
        module_flags_text(m, flags);
        if (u32(n) < sizeof line) n += snprintf(line + n, sizeof line - n, " %s%s", m->name, flags);
    }
    preempt_enable();
    if (last_unloaded_module[0] && u32(n) < sizeof line)
        snprintf(line + n, sizeof line - n, " [last unloaded: %s]", last_unloaded_module);
    log_printf(KERN_EMERG "%s\n", line);
}

}  // namespace kern
