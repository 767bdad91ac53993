// The trace-point registry: for every name the probes attached to it, as the immutable array
// its trace points read, applied to the built-in table and to every module's range.
//
//   hash[64] --> entry "sched_wake" --> entry ...      (one per name with probes)
//                  probes ---------> [hdr][f,d][f,d][0,0]   published array
//   tracepoint_record.probes -----------^  (each record of that name, after an update)
//
// A replaced array goes to a scheduler-flavour grace period (at once for the plain calls, at
// the next commit for the deferred ones) before it is freed.
#include "trace/tracepoint.h"

#include "base/assertion.h"
#include "base/init_calls.h"
#include "base/lib/list.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/sched_api.h"
#include "core/log/warn.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "services/module.h"
#include "x86/debug/trace_hooks.h"

extern "C" kern::tracepoint_record* const __start_tracepoints[] __attribute__((weak));
extern "C" kern::tracepoint_record* const __stop_tracepoints[] __attribute__((weak));

namespace kern {

struct tracepoint_probe_entry {
    tracepoint_probe_entry* next;
    tracepoint_probe_entry** pprev;
    tracepoint_probe* probes;
    s32 probe_count;
    char name[];
};

struct tracepoint_module_range {
    list_node link;
    u32 count;
    tracepoint_record* const* records;
};

namespace {

constexpr u32 hash_bits = 6;
constexpr u32 hash_size = 1u << hash_bits;
// Module taint bits that still let a module's trace points work (out-of-tree and unsigned).
constexpr u32 taint_allowed_for_tracepoints = (1u << 10) | (1u << 12);

sleeping_mutex tracepoint_mutex = SLEEPING_MUTEX_INIT(tracepoint_mutex);
tracepoint_probe_entry* tracepoint_hash_table[hash_size];
probe_array* tracepoint_pending_free;  // chained through free_link.next
bool tracepoint_update_needed;
list_node tracepoint_modules = KERN_LIST_HEAD_INIT(tracepoint_modules);
s32 syscall_tracepoint_users;

tracepoint_record* const* builtin_start;
tracepoint_record* const* builtin_end;
bool builtin_set;

void builtin_table(tracepoint_record* const** start, tracepoint_record* const** end) {
    if (builtin_set) {
        *start = builtin_start;
        *end = builtin_end;
    } else {
        *start = __start_tracepoints;
        *end = __start_tracepoints ? __stop_tracepoints : nullptr;
    }
}

class mutex_hold {
public:
    mutex_hold() { mutex_acquire(&tracepoint_mutex); }
    ~mutex_hold() { mutex_release(&tracepoint_mutex); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;
};

// The three-word mixing hash over the name's bytes, initial value 0.
u32 rot(u32 x, int k) { return (x << k) | (x >> (32 - k)); }
u32 name_hash(const char* s) {
    u32 len = u32(strlen(s));
    const u8* k = reinterpret_cast<const u8*>(s);
    u32 a, b, c;
    a = b = c = 0xdeadbeefu + len;
    while (len > 12) {
        a += k[0] + (u32(k[1]) << 8) + (u32(k[2]) << 16) + (u32(k[3]) << 24);
        b += k[4] + (u32(k[5]) << 8) + (u32(k[6]) << 16) + (u32(k[7]) << 24);
        c += k[8] + (u32(k[9]) << 8) + (u32(k[10]) << 16) + (u32(k[11]) << 24);
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
        len -= 12;
        k += 12;
    }
    switch (len) {
        case 12: c += u32(k[11]) << 24; [[fallthrough]];
        case 11: c += u32(k[10]) << 16; [[fallthrough]];
        case 10: c += u32(k[9]) << 8; [[fallthrough]];
        case 9: c += k[8]; [[fallthrough]];
        case 8: b += u32(k[7]) << 24; [[fallthrough]];
        case 7: b += u32(k[6]) << 16; [[fallthrough]];
        case 6: b += u32(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += u32(k[3]) << 24; [[fallthrough]];
        case 3: a += u32(k[2]) << 16; [[fallthrough]];
        case 2: a += u32(k[1]) << 8; [[fallthrough]];
        case 1:
            a += k[0];
            c ^= b; c -= rot(b, 14);
            a ^= c; a -= rot(c, 11);
            b ^= a; b -= rot(a, 25);
            c ^= b; c -= rot(b, 16);
            a ^= c; a -= rot(c, 4);
            b ^= a; b -= rot(a, 14);
            c ^= b; c -= rot(b, 24);
            break;
        case 0: break;
    }
    return c;
}

tracepoint_probe_entry** bucket_of(const char* name) { return &tracepoint_hash_table[name_hash(name) & (hash_size - 1)]; }

tracepoint_probe_entry* tracepoint_entry_lookup(const char* name) {
    for (tracepoint_probe_entry* e = *bucket_of(name); e; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

tracepoint_probe_entry* entry_create(const char* name) {
    size_t len = strlen(name) + 1;
    auto* e = static_cast<tracepoint_probe_entry*>(sized_alloc(sizeof(tracepoint_probe_entry) + len, alloc_kernel));
    if (!e) return nullptr;
    memcpy(e->name, name, len);
    e->probes = nullptr;
    e->probe_count = 0;
    tracepoint_probe_entry** head = bucket_of(name);
    e->next = *head;
    e->pprev = head;
    if (*head) (*head)->pprev = &e->next;
    *head = e;
    return e;
}

void entry_free(tracepoint_probe_entry* e) {
    *e->pprev = e->next;
    if (e->next) e->next->pprev = e->pprev;
    object_free(e);
}

probe_array* array_of(tracepoint_probe* probes) {
    return probes ? container_of(probes, probe_array, entries[0]) : nullptr;
}

probe_array* array_alloc(u32 n) {
    return static_cast<probe_array*>(sized_alloc(sizeof(probe_array) + (n + 1) * sizeof(tracepoint_probe), alloc_kernel));
}

u32 probes_count(const tracepoint_probe* p) {
    u32 n = 0;
    if (p)
        while (p[n].function) n++;
    return n;
}

void probe_array_free(rcu_callback_head* head) { object_free(container_of(head, probe_array, free_link)); }

void array_free_after_grace(probe_array* old) {
    if (old) rcu_defer_call_sched_flavour(&old->free_link, probe_array_free);
}

// Adds {function, data} to the name's array; the replaced array, or an error pointer.
probe_array* tracepoint_entry_probe_add(const char* name, void* function, void* data) {
    tracepoint_probe_entry* e = tracepoint_entry_lookup(name);
    if (!e) {
        e = entry_create(name);
        if (!e) return err_ptr<probe_array>(-enomem);
    }
    KERN_WARN_IF(function == nullptr);
    u32 n = probes_count(e->probes);
    int err = 0;
    for (u32 i = 0; i < n; i++)
        if (e->probes[i].function == function && e->probes[i].data == data) err = -eexist;
    probe_array* fresh = err ? nullptr : array_alloc(n + 1);
    if (!err && !fresh) err = -enomem;
    if (err) {
        if (e->probe_count == 0) entry_free(e);
        return err_ptr<probe_array>(err);
    }
    for (u32 i = 0; i < n; i++) fresh->entries[i] = e->probes[i];
    fresh->entries[n] = {function, data};
    fresh->entries[n + 1] = {nullptr, nullptr};
    probe_array* old = array_of(e->probes);
    e->probe_count = s32(n + 1);
    __atomic_store_n(&e->probes, &fresh->entries[0], __ATOMIC_RELEASE);
    return old;
}

probe_array* tracepoint_entry_probe_remove(const char* name, void* function, void* data) {
    tracepoint_probe_entry* e = tracepoint_entry_lookup(name);
    if (!e || !e->probes) return err_ptr<probe_array>(-enoent);
    auto matches = [&](const tracepoint_probe& p) { return !function || (p.function == function && p.data == data); };
    u32 n = probes_count(e->probes), d = 0;
    for (u32 i = 0; i < n; i++) d += matches(e->probes[i]);
    probe_array* old = array_of(e->probes);
    if (d == n) {
        e->probes = nullptr;
        e->probe_count = 0;
    } else {
        probe_array* fresh = array_alloc(n - d);
        if (!fresh) return err_ptr<probe_array>(-enomem);
        u32 j = 0;
        for (u32 i = 0; i < n; i++)
            if (!matches(e->probes[i])) fresh->entries[j++] = e->probes[i];
        fresh->entries[j] = {nullptr, nullptr};
        e->probe_count = s32(j);
        __atomic_store_n(&e->probes, &fresh->entries[0], __ATOMIC_RELEASE);
    }
    if (e->probe_count == 0) entry_free(e);
    return old;
}

// The count moves only between 0 and 1, whatever order updates come in.
void enabled_rise(tracepoint_record* tp) {
    if (__atomic_load_n(&tp->enabled, __ATOMIC_RELAXED) <= 0) __atomic_fetch_add(&tp->enabled, 1, __ATOMIC_SEQ_CST);
}
void enabled_fall(tracepoint_record* tp) {
    if (__atomic_load_n(&tp->enabled, __ATOMIC_RELAXED) > 0) __atomic_fetch_sub(&tp->enabled, 1, __ATOMIC_SEQ_CST);
}

void tracepoint_range_update(tracepoint_record* const* begin, tracepoint_record* const* end) {
    for (tracepoint_record* const* p = begin; p < end; p++) {
        tracepoint_record* tp = *p;
        tracepoint_probe_entry* e = tracepoint_entry_lookup(tp->name);
        s32 on = __atomic_load_n(&tp->enabled, __ATOMIC_RELAXED);
        if (e) {
            bool active = e->probe_count != 0;
            if (tp->register_callback && on <= 0 && active) tp->register_callback();
            if (tp->unregister_callback && on > 0 && !active) tp->unregister_callback();
            __atomic_store_n(&tp->probes, e->probes, __ATOMIC_RELEASE);
            if (active)
                enabled_rise(tp);
            else
                enabled_fall(tp);
        } else {
            if (tp->unregister_callback && on > 0) tp->unregister_callback();
            enabled_fall(tp);
            __atomic_store_n(&tp->probes, static_cast<tracepoint_probe*>(nullptr), __ATOMIC_RELEASE);
        }
    }
}

void tracepoint_update_all() {
    tracepoint_record* const* start;
    tracepoint_record* const* end;
    builtin_table(&start, &end);
    if (start) tracepoint_range_update(start, end);
    list_for_each_entry(r, &tracepoint_modules, tracepoint_module_range, link)
        tracepoint_range_update(r->records, r->records + r->count);
}

int result_of(probe_array* r) { return is_err(r) ? int(ptr_err(r)) : 0; }

void pending_put(probe_array* old) {
    if (!old) return;
    old->free_link.next = reinterpret_cast<rcu_callback_head*>(tracepoint_pending_free);
    tracepoint_pending_free = old;
    tracepoint_update_needed = true;
}

}  // namespace

int tracepoint_probe_add(const char* name, void* function, void* data) {
    mutex_hold hold;
    probe_array* old = tracepoint_entry_probe_add(name, function, data);
    if (is_err(old)) return result_of(old);
    tracepoint_update_all();
    array_free_after_grace(old);
    return 0;
}

int tracepoint_probe_remove(const char* name, void* function, void* data) {
    mutex_hold hold;
    probe_array* old = tracepoint_entry_probe_remove(name, function, data);
    if (is_err(old)) return result_of(old);
    tracepoint_update_all();
    array_free_after_grace(old);
    return 0;
}

int tracepoint_probe_add_deferred(const char* name, void* function, void* data) {
    mutex_hold hold;
    probe_array* old = tracepoint_entry_probe_add(name, function, data);
    if (is_err(old)) return result_of(old);
    pending_put(old);
    tracepoint_update_needed = true;
    return 0;
}

int tracepoint_probe_remove_deferred(const char* name, void* function, void* data) {
    mutex_hold hold;
    probe_array* old = tracepoint_entry_probe_remove(name, function, data);
    if (is_err(old)) return result_of(old);
    pending_put(old);
    tracepoint_update_needed = true;
    return 0;
}

void tracepoint_pending_commit() {
    mutex_acquire(&tracepoint_mutex);
    if (!tracepoint_update_needed) {
        mutex_release(&tracepoint_mutex);
        return;
    }
    probe_array* list = tracepoint_pending_free;
    tracepoint_pending_free = nullptr;
    tracepoint_update_needed = false;
    tracepoint_update_all();
    mutex_release(&tracepoint_mutex);
    while (list) {
        probe_array* next = reinterpret_cast<probe_array*>(list->free_link.next);
        array_free_after_grace(list);
        list = next;
    }
}

// Iteration.
namespace {

bool slot_inside(tracepoint_record* const* slot, tracepoint_record* const* begin, tracepoint_record* const* end) {
    return slot && slot >= begin && slot < end;
}

void tracepoint_iter_locate(tracepoint_iter* it) {
    if (!it->range) {
        tracepoint_record* const* start;
        tracepoint_record* const* end;
        builtin_table(&start, &end);
        if (!it->slot && start && start < end) it->slot = start;
        if (start && slot_inside(it->slot, start, end)) return;
        it->slot = nullptr;
    }
    mutex_hold hold;
    list_for_each_entry(r, &tracepoint_modules, tracepoint_module_range, link) {
        if (it->range && r->records < it->range->records) continue;
        if (it->range && r->records > it->range->records) it->slot = nullptr;
        it->range = r;
        if (r->count == 0) {
            it->slot = nullptr;
            continue;
        }
        if (!it->slot) it->slot = r->records;
        if (slot_inside(it->slot, r->records, r->records + r->count)) return;
        it->slot = nullptr;
    }
    it->range = nullptr;
    it->slot = nullptr;
}

}  // namespace

void tracepoint_iter_reset(tracepoint_iter* it) {
    it->range = nullptr;
    it->slot = nullptr;
}
void tracepoint_iter_start(tracepoint_iter* it) { tracepoint_iter_locate(it); }
void tracepoint_iter_next(tracepoint_iter* it) {
    if (it->slot) it->slot++;
    tracepoint_iter_locate(it);
}

// Modules.
int tracepoint_module_coming(u32 taint_word, u32 count, tracepoint_record* const* records) {
    if (taint_word & ~taint_allowed_for_tracepoints) return 0;
    mutex_hold hold;
    auto* r = static_cast<tracepoint_module_range*>(sized_alloc(sizeof(tracepoint_module_range), alloc_kernel));
    if (!r) return -enomem;
    r->count = count;
    r->records = records;
    // Sorted by the address of the records: behind the last one below it.
    list_node* after = &tracepoint_modules;
    list_for_each_entry(o, &tracepoint_modules, tracepoint_module_range, link) {
        KERN_ASSERT(o->records != records);
        if (o->records < records) after = &o->link;
    }
    list_add(&r->link, after);
    tracepoint_range_update(records, records + count);
    return 0;
}

void tracepoint_module_going(tracepoint_record* const* records) {
    mutex_hold hold;
    list_for_each_entry(r, &tracepoint_modules, tracepoint_module_range, link) {
        if (r->records != records) continue;
        // Once more against the registry (a probe removed since must not stay stored), then out.
        tracepoint_range_update(r->records, r->records + r->count);
        list_del(&r->link);
        object_free(r);
        return;
    }
}

int tracepoint_module_notify(notify_block*, unsigned long event, void* data) {
    auto* m = static_cast<module_record*>(data);
    u32 count = 0;
    tracepoint_record* const* records = module_tracepoints(m, &count);
    // A module without trace points has no range (every such module would share the null one).
    if (!count) return 0;
    if (event == module_event_coming) return tracepoint_module_coming(module_taint_word(m), count, records);
    if (event == module_event_going) tracepoint_module_going(records);
    return 0;
}

// Start-up: modules' trace points join the registry as their modules come and go.
int tracepoint_module_hook_add() {
    static notify_block block = {tracepoint_module_notify, nullptr, 0};
    return module_notifier_register(&block);
}
KERN_INIT_CALL(tracepoint_module_hook_add);

// System-call trace-point users.
namespace {

template <typename F>
void each_thread(F&& f) {
    u32 flags = rwlock_read_acquire_irqsave(&task_list_lock);
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        task_record* t = leader;
        do {
            f(t);
            t = thread_group_next(t);
        } while (t != leader);
    }
    rwlock_read_release_irqrestore(&task_list_lock, flags);
}

}  // namespace

void syscall_tracepoints_ref_get() {
    if (syscall_tracepoint_users == 0)
        each_thread([](task_record* t) {
            if (t->own_address_space) thread_flag_set(t->stack, tif_syscall_tracepoint);
        });
    syscall_tracepoint_users++;
}

void syscall_tracepoints_ref_put() {
    syscall_tracepoint_users--;
    if (syscall_tracepoint_users == 0) each_thread([](task_record* t) { thread_flag_clear(t->stack, tif_syscall_tracepoint); });
}

void tracepoint_builtin_table_set(tracepoint_record* const* start, tracepoint_record* const* end) {
    mutex_hold hold;
    builtin_set = start != nullptr;
    builtin_start = start;
    builtin_end = end;
}

}  // namespace kern
