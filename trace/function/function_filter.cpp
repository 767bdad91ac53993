// Function filters: per-client hashes of function addresses (only these / never these), edited
// as a copy and published whole; the filter files' words ("pattern" or "pattern:command:param"),
// the command list, and function probes bound to single functions.
//
//   bucket(ip) = (ip * 0x9E370001) >> (32 - bits)        (0 when bits is 0)
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/symbol_table.h"
#include "trace/event_filter_glob.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/function_filter.h"
#include "trace/trace_files.h"

namespace kern {

namespace {
fnhook_hash_entry* empty_bucket;

const char* kernel_symbol_of(uptr ip, char* buf, const char** module) {
    u32 size, offset;
    return symbol_lookup_address(ip, &size, &offset, module, buf);
}

u32 bucket_of(uptr ip, int bits) { return bits ? u32(ip) * 0x9E370001u >> (32 - bits) : 0; }

}  // namespace

fnhook_hash fnhook_empty_hash = {.size_bits = 0, .buckets = &empty_bucket, .count = 0};
const char* (*fnhook_symbol_of)(uptr ip, char* buf, const char** module) = kernel_symbol_of;
sleeping_mutex fnhook_filter_mutex = SLEEPING_MUTEX_INIT(fnhook_filter_mutex);
sleeping_mutex fnhook_command_mutex = SLEEPING_MUTEX_INIT(fnhook_command_mutex);
static fnhook_command* fnhook_command_list;

// ---- hashes ----

fnhook_hash_entry* fnhook_hash_lookup(const fnhook_hash* hash, uptr ip) {
    if (fnhook_hash_empty(hash)) return nullptr;
    for (fnhook_hash_entry* e = __atomic_load_n(&hash->buckets[bucket_of(ip, hash->size_bits)], __ATOMIC_ACQUIRE); e;
         e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
        if (e->ip == ip) return e;
    return nullptr;
}

namespace {
void entry_link(fnhook_hash* hash, fnhook_hash_entry* e) {
    fnhook_hash_entry** head = &hash->buckets[bucket_of(e->ip, hash->size_bits)];
    e->next = *head;
    e->pprev = head;
    if (*head) (*head)->pprev = &e->next;
    __atomic_store_n(head, e, __ATOMIC_RELEASE);
    hash->count++;
}
}  // namespace

int fnhook_hash_add(fnhook_hash* hash, uptr ip) {
    auto* e = static_cast<fnhook_hash_entry*>(sized_alloc(sizeof(fnhook_hash_entry), alloc_kernel));
    if (!e) return -enomem;
    e->ip = ip;
    entry_link(hash, e);
    return 0;
}

void fnhook_hash_remove(fnhook_hash* hash, fnhook_hash_entry* e) {
    *e->pprev = e->next;
    if (e->next) e->next->pprev = e->pprev;
    hash->count--;
    object_free(e);
}

fnhook_hash* fnhook_hash_alloc(int bits) {
    if (bits < 0 || bits > 30) return nullptr;
    auto* h = static_cast<fnhook_hash*>(sized_alloc(sizeof(fnhook_hash), alloc_kernel | alloc_zero));
    if (!h) return nullptr;
    h->buckets = static_cast<fnhook_hash_entry**>(sized_alloc(sizeof(void*) << bits, alloc_kernel | alloc_zero));
    if (!h->buckets) {
        object_free(h);
        return nullptr;
    }
    h->size_bits = bits;
    return h;
}

void fnhook_hash_clear(fnhook_hash* hash) {
    if (!hash || hash == &fnhook_empty_hash) return;
    for (u32 b = 0; b < (1u << hash->size_bits); b++)
        while (hash->buckets[b]) fnhook_hash_remove(hash, hash->buckets[b]);
}

void fnhook_hash_free(fnhook_hash* hash) {
    if (!hash || hash == &fnhook_empty_hash) return;
    fnhook_hash_clear(hash);
    object_free(hash->buckets);
    object_free(hash);
}

namespace {
void hash_free_callback(rcu_callback_head* head) {
    fnhook_hash_free(reinterpret_cast<fnhook_hash*>(reinterpret_cast<char*>(head) - offsetof(fnhook_hash, rcu)));
}
}  // namespace

void fnhook_hash_free_deferred(fnhook_hash* hash) {
    if (!hash || hash == &fnhook_empty_hash) return;
    rcu_defer_call_sched_flavour(&hash->rcu, hash_free_callback);
}

fnhook_hash* fnhook_hash_copy(const fnhook_hash* hash) {
    fnhook_hash* copy = fnhook_hash_alloc(10);
    if (!copy || fnhook_hash_empty(hash)) return copy;
    for (u32 b = 0; b < (1u << hash->size_bits); b++)
        for (fnhook_hash_entry* e = hash->buckets[b]; e; e = e->next)
            if (fnhook_hash_add(copy, e->ip)) {
                fnhook_hash_free(copy);
                return nullptr;
            }
    if (KERN_WARN_IF(copy->count != hash->count)) {
        fnhook_kill();
        fnhook_hash_free(copy);
        return nullptr;
    }
    return copy;
}

int fnhook_hash_move(fnhook_ops* ops, int filter_side, fnhook_hash** slot, fnhook_hash* working) {
    fnhook_site_refs_update(ops, filter_side, 0);
    fnhook_hash* fresh = &fnhook_empty_hash;
    if (working->count) {
        int bits = 0;
        for (int n = working->count / 2; n; n >>= 1) bits++;
        if (bits > 12) bits = 12;
        fresh = fnhook_hash_alloc(bits);
        if (!fresh) {
            fnhook_site_refs_update(ops, filter_side, 1);
            return -enomem;
        }
        for (u32 b = 0; b < (1u << working->size_bits); b++)
            while (fnhook_hash_entry* e = working->buckets[b]) {
                working->buckets[b] = e->next;
                if (e->next) e->next->pprev = &working->buckets[b];
                working->count--;
                entry_link(fresh, e);
            }
    }
    fnhook_hash* old = *slot;
    __atomic_store_n(slot, fresh, __ATOMIC_RELEASE);
    fnhook_hash_free_deferred(old);
    fnhook_site_refs_update(ops, filter_side, 1);
    return 0;
}

// ---- matching ----

namespace {

struct parsed_pattern {
    char* search;
    size_t length;
    glob_kind kind;
};

bool record_matches(uptr ip, const char* module, const parsed_pattern& p) {
    char name[symbol_name_size];
    const char* mod = nullptr;
    const char* sym = fnhook_symbol_of(ip, name, &mod);
    if (!sym) return false;
    if (module) {
        if (!mod || strcmp(mod, module)) return false;
        if (!p.length) return true;
    }
    return glob_match(p.kind, sym, strlen(sym), p.search, p.length);
}

}  // namespace

int fnhook_hash_match_records(fnhook_hash* hash, char* pattern, int length, const char* module, int negate) {
    parsed_pattern p = {pattern, size_t(length), glob_full};
    if (length > 0) {
        s32 neg = negate;
        p.kind = filter_regex_parse(pattern, size_t(length), &p.search, &p.length, &neg);
        negate = neg;
    } else {
        p.search = pattern;
        p.length = 0;
        // An empty pattern names nothing but every function of a module.
        if (!module) return 0;
    }
    int found = 0;
    mutex_acquire(&fnhook_mutex);
    if (!fnhook_is_dead()) {
        for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next)
            for (int i = 0; i < g->used; i++) {
                uptr ip = g->records[i].site;
                if (!record_matches(ip, module, p)) continue;
                found = 1;
                fnhook_hash_entry* e = fnhook_hash_lookup(hash, ip);
                if (negate) {
                    if (e) fnhook_hash_remove(hash, e);
                } else if (!e && fnhook_hash_add(hash, ip)) {
                    mutex_release(&fnhook_mutex);
                    return -enomem;
                }
            }
    }
    mutex_release(&fnhook_mutex);
    return found;
}

namespace {

// Publishes `working` as the record's filter or no-trace hash and brings the sites along.
int working_hash_install(fnhook_ops* ops, int filter, fnhook_hash* working) {
    mutex_acquire(&fnhook_mutex);
    fnhook_hash** slot = filter ? &ops->filter_hash : &ops->notrace_hash;
    int r = fnhook_hash_move(ops, filter, slot, working);
    if (!r && (ops->flags & fnhook_flag_enabled) && trace_enabled_flag) fnhook_update_with_text_rw(fnhook_update_sites);
    mutex_release(&fnhook_mutex);
    return r;
}

}  // namespace

int fnhook_set_filter(fnhook_ops* ops, const char* pattern, s32 length, int reset, int filter) {
    if (!ops) return -einval;  // an event with no function-tracer client behind it
    if (ops->flags & fnhook_flag_shared) ops = &fnhook_shared_ops;
    if (fnhook_is_dead()) return -enodev;
    if (length < 0) return -einval;
    fnhook_hash* working = fnhook_hash_copy(filter ? ops->filter_hash : ops->notrace_hash);
    if (!working) return -enomem;
    char* text = nullptr;
    if (pattern && length) {
        text = static_cast<char*>(sized_alloc(size_t(length) + 1, alloc_kernel));
        if (!text) {
            fnhook_hash_free(working);
            return -enomem;
        }
        memcpy(text, pattern, size_t(length));
        text[length] = 0;
    }
    mutex_acquire(&fnhook_filter_mutex);
    if (reset) fnhook_hash_clear(working);
    int r = 0;
    if (text) {
        r = fnhook_hash_match_records(working, text, length, nullptr, 0);
        r = r < 0 ? r : r == 0 ? -einval : 0;
    }
    mutex_release(&fnhook_filter_mutex);
    object_free(text);
    if (!r) r = working_hash_install(ops, filter, working);
    fnhook_hash_free(working);
    return r;
}

int fnhook_set_shared_filter(const char* pattern, s32 length, int reset) {
    return fnhook_set_filter(&fnhook_shared_ops, pattern, length, reset, 1);
}
int fnhook_set_shared_notrace(const char* pattern, s32 length, int reset) {
    return fnhook_set_filter(&fnhook_shared_ops, pattern, length, reset, 0);
}

// ---- commands ----

int fnhook_command_register(fnhook_command* command) {
    mutex_acquire(&fnhook_command_mutex);
    int r = 0;
    for (fnhook_command* c = fnhook_command_list; c; c = c->next)
        if (!strcmp(c->name, command->name)) r = -ebusy;
    if (!r) {
        command->next = fnhook_command_list;
        fnhook_command_list = command;
    }
    mutex_release(&fnhook_command_mutex);
    return r;
}

int fnhook_command_unregister(fnhook_command* command) {
    mutex_acquire(&fnhook_command_mutex);
    int r = -enodev;
    for (fnhook_command** p = &fnhook_command_list; *p; p = &(*p)->next)
        if (!strcmp((*p)->name, command->name)) {
            *p = (*p)->next;
            r = 0;
            break;
        }
    mutex_release(&fnhook_command_mutex);
    return r;
}

int fnhook_module_command(fnhook_hash* hash, char* pattern, char*, char* parameter, int) {
    if (!parameter) return -einval;
    char* module = parameter;
    if (char* sep = strchr(module, fnhook_command_separator)) *sep = 0;
    if (!*module) return -einval;
    int negate = 0;
    if (!strcmp(pattern, "*")) {
        pattern[0] = 0;
    } else if (!strcmp(pattern, "!") || !strcmp(pattern, "!*")) {
        pattern[0] = 0;
        negate = 1;
    }
    int r = fnhook_hash_match_records(hash, pattern, int(strlen(pattern)), module, negate);
    return r < 0 ? r : r ? 0 : -einval;
}

static fnhook_command fnhook_module_cmd = {.name = "mod", .func = fnhook_module_command};

int fnhook_filter_word_apply(fnhook_hash* working, char* word, int length, int enable) {
    word[length] = 0;
    char* rest = strchr(word, fnhook_command_separator);
    if (!rest) {
        int r = fnhook_hash_match_records(working, word, length, nullptr, 0);
        return r < 0 ? r : r ? 0 : -einval;
    }
    *rest++ = 0;
    char* parameter = strchr(rest, fnhook_command_separator);
    if (parameter) *parameter++ = 0;
    mutex_acquire(&fnhook_command_mutex);
    int r = -einval;
    for (fnhook_command* c = fnhook_command_list; c; c = c->next)
        if (!strcmp(c->name, rest)) {
            r = c->func(working, word, rest, parameter, enable);
            break;
        }
    mutex_release(&fnhook_command_mutex);
    return r;
}

// ---- the graph tracer's function filter ----

sleeping_mutex graph_filter_mutex = SLEEPING_MUTEX_INIT(graph_filter_mutex);

int graph_filter_set(char* pattern, int length) {
    parsed_pattern p;
    s32 negate = 0;
    p.kind = filter_regex_parse(pattern, size_t(length), &p.search, &p.length, &negate);
    if (!negate && graph_filter_count >= graph_filter_max) return -ebusy;
    mutex_acquire(&fnhook_mutex);
    if (fnhook_is_dead()) {
        mutex_release(&fnhook_mutex);
        return -enodev;
    }
    int found = 0;
    for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next)
        for (int i = 0; i < g->used; i++) {
            uptr ip = g->records[i].site;
            if (!record_matches(ip, nullptr, p)) continue;
            found = 1;
            int at = -1;
            for (int k = 0; k < graph_filter_count; k++)
                if (graph_filter_functions[k] == ip) at = k;
            if (negate) {
                if (at >= 0) graph_filter_functions[at] = graph_filter_functions[--graph_filter_count];
            } else if (at < 0) {
                graph_filter_functions[graph_filter_count++] = ip;
                if (graph_filter_count == graph_filter_max) goto done;
            }
        }
done:
    if (found) __atomic_store_n(&graph_filter_on, 1, __ATOMIC_RELEASE);
    mutex_release(&fnhook_mutex);
    return found ? 0 : -einval;
}

// ---- filter files of the shared record ----

struct fnhook_filter_file {
    trace_parser parser;
    fnhook_hash* working;
    int filter;
};

fnhook_filter_file* fnhook_filter_file_open(int filter, int truncate, long* error) {
    *error = 0;
    if (fnhook_is_dead()) {
        *error = -enodev;
        return nullptr;
    }
    auto* f = static_cast<fnhook_filter_file*>(sized_alloc(sizeof(fnhook_filter_file), alloc_kernel | alloc_zero));
    if (!f || trace_parser_init(&f->parser, 227)) {
        object_free(f);
        *error = -enomem;
        return nullptr;
    }
    f->filter = filter;
    mutex_acquire(&fnhook_mutex);
    f->working = fnhook_hash_copy(filter ? fnhook_shared_ops.filter_hash : fnhook_shared_ops.notrace_hash);
    mutex_release(&fnhook_mutex);
    if (!f->working) {
        trace_parser_free(&f->parser);
        object_free(f);
        *error = -enomem;
        return nullptr;
    }
    mutex_acquire(&fnhook_filter_mutex);
    if (truncate) fnhook_hash_clear(f->working);
    mutex_release(&fnhook_filter_mutex);
    return f;
}

long fnhook_filter_write(fnhook_filter_file* f, const char* user_buffer, u32 count, s64* position) {
    if (!count) return 0;
    mutex_acquire(&fnhook_filter_mutex);
    long r = -enodev;
    if (!fnhook_is_dead()) {
        r = trace_parser_get(&f->parser, user_buffer, count, position);
        if (r >= 0 && trace_parser_loaded(&f->parser) && !trace_parser_cont(&f->parser)) {
            int e = fnhook_filter_word_apply(f->working, f->parser.buffer, int(f->parser.idx), f->filter);
            f->parser.idx = 0;
            if (e) r = e;
        }
        if (r > 0) *position += r;
    }
    mutex_release(&fnhook_filter_mutex);
    return r;
}

int fnhook_filter_file_release(fnhook_filter_file* f) {
    mutex_acquire(&fnhook_filter_mutex);
    if (trace_parser_loaded(&f->parser) && !fnhook_is_dead()) {
        f->parser.buffer[f->parser.idx] = 0;
        // A pending word without a command.
        if (!strchr(f->parser.buffer, fnhook_command_separator))
            fnhook_hash_match_records(f->working, f->parser.buffer, int(f->parser.idx), nullptr, 0);
    }
    int r = fnhook_is_dead() ? -enodev : working_hash_install(&fnhook_shared_ops, f->filter, f->working);
    mutex_release(&fnhook_filter_mutex);
    trace_parser_free(&f->parser);
    fnhook_hash_free(f->working);
    object_free(f);
    return r;
}

// ---- function probes ----

fnhook_probe_entry* fnhook_probe_hash[1 << fnhook_probe_hash_bits];
fnhook_ops fnhook_probe_record = {.function = fnhook_probe_dispatch, .next = &fnhook_list_end};
int fnhook_probe_registered;

namespace {

u32 probe_bucket(uptr ip) { return u32(ip) * 0x9E370001u >> (32 - fnhook_probe_hash_bits); }

bool probe_hash_empty() {
    for (auto* b : fnhook_probe_hash)
        if (b) return false;
    return true;
}

void probe_free_callback(rcu_callback_head* head) {
    auto* e = reinterpret_cast<fnhook_probe_entry*>(reinterpret_cast<char*>(head) - offsetof(fnhook_probe_entry, rcu));
    if (e->kind->free) e->kind->free(e->kind, e->ip, &e->data);
    object_free(e);
}

}  // namespace

void fnhook_probe_dispatch(uptr ip, uptr parent_ip, fnhook_ops*) {
    preempt_disable();
    for (fnhook_probe_entry* e = __atomic_load_n(&fnhook_probe_hash[probe_bucket(ip)], __ATOMIC_ACQUIRE); e;
         e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
        if (e->ip == ip) e->kind->probe(ip, parent_ip, &e->data);
    preempt_enable_no_resched();
}

int fnhook_probe_register(const char* pattern, fnhook_probe_ops* kind, void* data) {
    char text[228];
    strlcpy(text, pattern, sizeof(text));
    parsed_pattern p;
    s32 negate = 0;
    p.kind = filter_regex_parse(text, strlen(text), &p.search, &p.length, &negate);
    if (KERN_WARN_IF(negate)) return -einval;
    int count = 0;
    mutex_acquire(&fnhook_mutex);
    if (fnhook_is_dead()) {
        mutex_release(&fnhook_mutex);
        return 0;
    }
    for (fnhook_record_page* g = fnhook_pages_start; g; g = g->next)
        for (int i = 0; i < g->used; i++) {
            uptr ip = g->records[i].site;
            if (!record_matches(ip, nullptr, p)) continue;
            auto* e = static_cast<fnhook_probe_entry*>(sized_alloc(sizeof(fnhook_probe_entry), alloc_kernel | alloc_zero));
            if (!e) {
                if (!count) count = -enomem;
                goto done;
            }
            count++;
            e->data = data;
            if (kind->init && kind->init(kind, ip, &e->data) < 0) {
                object_free(e);
                continue;
            }
            e->kind = kind;
            e->ip = ip;
            fnhook_probe_entry** head = &fnhook_probe_hash[probe_bucket(ip)];
            e->next = *head;
            e->pprev = head;
            if (*head) (*head)->pprev = &e->next;
            __atomic_store_n(head, e, __ATOMIC_RELEASE);
        }
done:
    if (!fnhook_probe_registered && !probe_hash_empty()) {
        mutex_release(&fnhook_mutex);
        if (!fnhook_ops_register(&fnhook_probe_record)) fnhook_probe_registered = 1;
        return count;
    }
    mutex_release(&fnhook_mutex);
    return count;
}

void fnhook_probe_unregister(const char* pattern, fnhook_probe_ops* kind, void* data, int mode) {
    char text[228];
    strlcpy(text, pattern ? pattern : "", sizeof(text));
    parsed_pattern p = {text, 0, glob_full};
    if (text[0]) {
        s32 negate = 0;
        p.kind = filter_regex_parse(text, strlen(text), &p.search, &p.length, &negate);
        if (KERN_WARN_IF(negate)) return;
    }
    mutex_acquire(&fnhook_mutex);
    for (auto& bucket : fnhook_probe_hash) {
        for (fnhook_probe_entry* e = bucket; e;) {
            fnhook_probe_entry* next = e->next;
            bool take = (!(mode & 1) || e->kind == kind) && (!(mode & 2) || e->data == data) &&
                        (!text[0] || record_matches(e->ip, nullptr, p));
            if (take) {
                __atomic_store_n(e->pprev, e->next, __ATOMIC_RELEASE);
                if (e->next) e->next->pprev = e->pprev;
                rcu_defer_call_sched_flavour(&e->rcu, probe_free_callback);
            }
            e = next;
        }
    }
    bool unregister = fnhook_probe_registered && probe_hash_empty();
    mutex_release(&fnhook_mutex);
    if (unregister) {
        fnhook_ops_unregister(&fnhook_probe_record);
        fnhook_probe_registered = 0;
    }
}

int fnhook_filter_init() { return fnhook_command_register(&fnhook_module_cmd); }

#if !KERN_IMAGE
void fnhook_filter_forget() {
    graph_filter_count = graph_filter_on = 0;
    fnhook_command_list = nullptr;
    fnhook_probe_registered = 0;
    for (auto& b : fnhook_probe_hash) b = nullptr;
    fnhook_probe_record.flags = 0;
}
#endif

}  // namespace kern
