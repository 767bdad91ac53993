// Call-site records: one 8-byte record per function-entry site, in page groups sorted by
// address; each counts the started clients that want its function. A patching pass brings
// every site and the entry stub to what the counts and the current tracer function ask for.
//
//   fnhook_pages_start -> [kernel group] -> [kernel group] -> [module group] -> null
//                                                             ^ fnhook_pages_last
#include "base/hw.h"
#include "base/lib/sort.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/cache/fault_safe_access.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "sched/waits/notifier.h"
#include "sched/work/cpu_stop.h"
#include "services/module_record.h"
#include "services/symbol_table.h"
#include "trace/function/fnhook.h"
#include "trace/function_trace.h"
#include "trace/trace_clock.h"
#include "x86/cpu/code_patch.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

fnhook_record_page* fnhook_pages_start;
fnhook_record_page* fnhook_pages_last;
fnhook_record_page* fnhook_pages_new;
u32 fnhook_update_count;
u32 fnhook_update_total;
u64 fnhook_update_time;

namespace {

constexpr int records_per_page = 4096 / sizeof(fnhook_record);

int order_of(const fnhook_record_page* g) {
    int order = 0;
    while ((4096 << order) / int(sizeof(fnhook_record)) < g->capacity) order++;
    return order;
}

void group_free(fnhook_record_page* g) {
    if (g->records) pages_free_by_address(g->records, unsigned(order_of(g)));
    object_free(g);
}

fnhook_record_page* group_alloc(int count) {
    auto* g = static_cast<fnhook_record_page*>(sized_alloc(sizeof(fnhook_record_page), alloc_kernel | alloc_zero));
    if (!g) return nullptr;
    int pages = (count + records_per_page - 1) / records_per_page, order = 0;
    while ((1 << order) < pages) order++;
    while (order > 0 && (4096 << order) / int(sizeof(fnhook_record)) >= count + records_per_page) order--;
    for (;;) {
        g->records = static_cast<fnhook_record*>(pages_get_free_address(alloc_kernel | alloc_zero, unsigned(order)));
        if (g->records || !order) break;
        order >>= 1;
    }
    if (!g->records) {
        object_free(g);
        return nullptr;
    }
    g->capacity = (4096 << order) / int(sizeof(fnhook_record));
    return g;
}

int record_compare(const void* a, const void* b) {
    uptr x = static_cast<const fnhook_record*>(a)->site, y = static_cast<const fnhook_record*>(b)->site;
    return x < y ? -1 : x > y;
}

void record_swap(void* a, void* b, size_t) {
    fnhook_record t = *static_cast<fnhook_record*>(a);
    *static_cast<fnhook_record*>(a) = *static_cast<fnhook_record*>(b);
    *static_cast<fnhook_record*>(b) = t;
}

// Started clients of the main list that trace every function: a module's new sites are theirs too.
u32 module_initial_count() {
    u32 n = 0;
    for (fnhook_ops* o = fnhook_ops_list; o != &fnhook_list_end; o = o->next)
        if ((o->flags & fnhook_flag_enabled) && fnhook_hash_empty(o->filter_hash)) n++;
    return n;
}

int record_update(fnhook_record* rec, int enable) {
    switch (fnhook_record_wanted_change(rec, enable)) {
    case fnhook_change_call: return fnhook_site_to_call(rec, uptr(fnhook_trace_entry));
    case fnhook_change_nop: return fnhook_site_to_nop(nullptr, rec, uptr(fnhook_trace_entry));
    default: return 0;
    }
}

void records_update_all(int enable) {
    if (fnhook_is_dead()) return;
    for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next)
        for (int i = 0; i < g->used; i++) {
            int r = record_update(&g->records[i], enable);
            if (r) {
                fnhook_patch_failure(r, g->records[i].site);
                return;
            }
        }
}

int modify_all_step(void* command) { return fnhook_sites_modify_all(u32(uptr(command))); }

}  // namespace

int fnhook_sites_convert_new(module_record* module, const uptr* start, const uptr* end) {
    int count = int(end - start);
    if (count <= 0) return 0;
    fnhook_record_page *first = nullptr, **tail = &first;
    for (int left = count; left > 0;) {
        fnhook_record_page* g = group_alloc(left);
        if (!g) {
            while (first) {
                fnhook_record_page* n = first->next;
                group_free(first);
                first = n;
            }
            log_printf(KERN_ERR "function tracer: no memory for %d call-site records\n", count);
            return -enomem;
        }
        *tail = g;
        tail = &g->next;
        left -= g->capacity < left ? g->capacity : left;
    }

    mutex_acquire(&fnhook_mutex);
    if (!module) {
        KERN_WARN_IF(fnhook_pages_start);
        atomic_nop5_select(boot_cpu_info.family);
        fnhook_pages_start = first;
    } else {
        if (!fnhook_pages_start) {
            // The groups built for the module go with the mutex: nothing of them is linked.
            mutex_release(&fnhook_mutex);
            while (first) {
                fnhook_record_page* n = first->next;
                group_free(first);
                first = n;
            }
            return -enomem;
        }
        fnhook_record_page* last = fnhook_pages_last;
        if (KERN_WARN_IF(last->next))
            while (last->next) last = last->next;
        last->next = first;
    }
    fnhook_record_page* g = first;
    for (const uptr* p = start; p < end; p++) {
        if (!*p) continue;
        if (fnhook_is_dead()) break;
        if (g->used == g->capacity) {
            if (KERN_WARN_IF(!g->next)) break;
            g = g->next;
        }
        g->records[g->used++].site = *p;
    }
    fnhook_pages_last = g;
    fnhook_pages_new = first;
    for (fnhook_record_page* n = first; n; n = n->next)
        sort_array(n->records, size_t(n->used), sizeof(fnhook_record), record_compare, record_swap);

    u32 initial = module ? module_initial_count() : 0;
    u32 flags = module ? 0 : irq_save();
    u64 t0 = tclock_local();
    u32 converted = 0;
    for (fnhook_record_page* n = first; n && !fnhook_is_dead(); n = n->next) {
        for (int i = 0; i < n->used && !fnhook_is_dead(); i++) {
            fnhook_record* rec = &n->records[i];
            rec->flags = initial;
            int r = fnhook_site_to_nop(module, rec, uptr(entry_trace_hook));
            if (r) {
                fnhook_patch_failure(r, rec->site);
                break;
            }
            converted++;
            if (fnhook_users && initial) {
                r = record_update(rec, 1);
                if (r) fnhook_patch_failure(r, rec->site);
            }
        }
    }
    fnhook_update_count = converted;
    fnhook_update_time = tclock_local() - t0;
    fnhook_update_total += converted;
    fnhook_pages_new = nullptr;
    if (!module) irq_restore(flags);
    mutex_release(&fnhook_mutex);
    return 0;
}

void fnhook_site_refs_update(fnhook_ops* ops, int filter_side, int raise) {
    if (!(ops->flags & fnhook_flag_enabled)) return;
    fnhook_hash *hash, *other;
    bool all = false;
    if (filter_side) {
        hash = ops->filter_hash;
        other = ops->notrace_hash;
        all = fnhook_hash_empty(hash);
    } else {
        hash = ops->notrace_hash;
        other = ops->filter_hash;
        if (fnhook_hash_empty(hash)) return;
        raise = !raise;
    }
    int wanted = all ? 0 : hash->count, matched = 0;
    for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next) {
        for (int i = 0; i < g->used; i++) {
            fnhook_record* rec = &g->records[i];
            bool match;
            if (all) {
                match = !fnhook_hash_lookup(other, rec->site);
            } else {
                bool in_hash = fnhook_hash_lookup(hash, rec->site), in_other = fnhook_hash_lookup(other, rec->site);
                match = filter_side ? in_hash && !in_other : in_hash && (in_other || fnhook_hash_empty(other));
            }
            if (!match) continue;
            u32 count = rec->flags & fnhook_count_mask;
            if (raise) {
                rec->flags++;
                if (KERN_WARN_IF(count + 1 == fnhook_count_mask)) {
                    fnhook_kill();
                    return;
                }
            } else {
                if (KERN_WARN_IF(count == 0)) {
                    fnhook_kill();
                    return;
                }
                rec->flags--;
            }
            if (!all && ++matched == wanted) return;
        }
    }
}

int fnhook_record_test(const fnhook_record* rec, int enable) {
    bool patched = rec->flags & fnhook_rec_patched;
    if (enable && (rec->flags & fnhook_count_mask)) return patched ? fnhook_change_none : fnhook_change_call;
    return patched ? fnhook_change_nop : fnhook_change_none;
}

int fnhook_record_wanted_change(fnhook_record* rec, int enable) {
    int c = fnhook_record_test(rec, enable);
    if (c == fnhook_change_call) rec->flags |= fnhook_rec_patched;
    else if (c == fnhook_change_nop) rec->flags &= ~fnhook_rec_patched;
    return c;
}

int fnhook_sites_modify_all(u32 command) {
    if (command & fnhook_update_sites) records_update_all(1);
    if (command & fnhook_disable_sites) records_update_all(0);
    if (command & fnhook_update_tracer_call) {
        int r = fnhook_tracer_call_set(fnhook_current_function);
        if (r) fnhook_patch_failure(r, uptr(fnhook_tracer_call_site));
    }
    if (command & fnhook_start_graph_caller) graph_caller_enable();
    if (command & fnhook_stop_graph_caller) graph_caller_disable();
    return 0;
}

int fnhook_update_with_text_rw(u32 command) {
    if (KERN_WARN_IF(fnhook_text_writable())) {
        fnhook_kill();
        return -eperm;
    }
    function_trace_pause_raise();
    int r = halt_all_cpus_and_run(modify_all_step, reinterpret_cast<void*>(uptr(command)), nullptr);
    function_trace_pause_lower();
    if (KERN_WARN_IF(fnhook_text_readonly())) fnhook_kill();
    return r;
}

void fnhook_patch_failure(int error, uptr site) {
    const char* kind;
    switch (error) {
    case -efault: KERN_WARN_ONCE_IF(true); kind = "unreadable"; break;
    case -eperm: KERN_WARN_ONCE_IF(true); kind = "write failed"; break;
    case -einval: KERN_WARN_ONCE_IF(true); kind = "unexpected bytes"; break;
    default: KERN_WARN_ONCE_IF(true); kind = "unknown failure"; break;
    }
    fnhook_kill();
    char name[symbol_format_size];
    symbol_name_of_address_full(name, site, 0);
    log_printf(KERN_ERR "function tracer: %s at %s (%#x)\n", kind, name, u32(site));
    if (error == -einval) {
        u8 b[5] = {};
        fault_safe_kernel_read(b, reinterpret_cast<const void*>(site), 5);
        log_printf(KERN_ERR "function tracer: found %02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3], b[4]);
    }
}

int fnhook_site_known(uptr address) {
    for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next) {
        int lo = 0, hi = g->used;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (g->records[mid].site == address) return 1;
            if (g->records[mid].site < address) lo = mid + 1;
            else hi = mid;
        }
    }
    return 0;
}

int fnhook_text_overlaps_site(uptr start, uptr end) {
    for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next)
        for (int i = 0; i < g->used; i++) {
            uptr s = g->records[i].site;
            if (s <= end && s + 5 > start) return 1;
        }
    return 0;
}

fnhook_record* fnhook_record_iter_start(fnhook_record_page** page, int* index) {
    fnhook_record_page* g = fnhook_pages_start;
    while (g && !g->used) g = g->next;
    *page = g;
    *index = 0;
    return g ? &g->records[0] : nullptr;
}

fnhook_record* fnhook_record_iter_next(fnhook_record_page** page, int* index) {
    fnhook_record_page* g = *page;
    if (!g) return nullptr;
    if (++*index < g->used) return &g->records[*index];
    do g = g->next;
    while (g && !g->used);
    *page = g;
    *index = 0;
    return g ? &g->records[0] : nullptr;
}

void fnhook_module_release(module_record* module) {
    mutex_acquire(&fnhook_mutex);
    if (!fnhook_is_dead()) {
        uptr lo = uptr(module->core_part), hi = lo + module->core_size;
        fnhook_record_page** p = &fnhook_pages_start;
        fnhook_record_page* prev = nullptr;
        while (*p) {
            fnhook_record_page* g = *p;
            uptr first = g->used ? g->records[0].site : 0;
            if (g->used && first >= lo && first < hi) {
                // The kernel's own first group is never freed.
                if (KERN_WARN_IF(g == fnhook_pages_start)) {
                    prev = g;
                    p = &g->next;
                    continue;
                }
                *p = g->next;
                if (g == fnhook_pages_last) fnhook_pages_last = prev;
                group_free(g);
                continue;
            }
            prev = g;
            p = &g->next;
        }
    }
    mutex_release(&fnhook_mutex);
}

int fnhook_module_coming(notify_block*, unsigned long state, void* data) {
    auto* m = static_cast<module_record*>(data);
    if (state != 1 || fnhook_is_dead() || !m->call_site_count) return 0;
    const uptr* sites = reinterpret_cast<const uptr*>(m->call_sites);
    fnhook_sites_convert_new(m, sites, sites + m->call_site_count);
    return 0;
}

int fnhook_module_going(notify_block*, unsigned long state, void* data) {
    if (state == 2) fnhook_module_release(static_cast<module_record*>(data));
    return 0;
}

#if !KERN_IMAGE
void fnhook_sites_forget() {
    while (fnhook_pages_start) {
        fnhook_record_page* n = fnhook_pages_start->next;
        group_free(fnhook_pages_start);
        fnhook_pages_start = n;
    }
    fnhook_pages_last = fnhook_pages_new = nullptr;
    fnhook_update_count = fnhook_update_total = 0;
}
#endif

}  // namespace kern
