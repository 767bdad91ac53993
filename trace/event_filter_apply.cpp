// Filters as the filter files set them: one event's, or one text for every event of a system.
// Writers of records match against an event's filter without locks, so a filter that was
// swapped out is freed only after a scheduler-flavour grace period.
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"
#include "trace/event_filter.h"
#include "trace/event_filter_walk.h"
#include "trace/function_filter.h"

namespace kern {

namespace {

const char* const error_messages[] = {
    "no error",
    "invalid operator",
    "unbalanced parentheses",
    "too many operands",
    "operand too long",
    "field not found",
    "illegal operation for field type",
    "illegal integer value",
    "couldn't find or set field in one of a subsystem's events",
    "too many terms in predicate expression",
    "missing field name and/or value",
    "meaningless filter expression",
    "only 'ip' field is supported for function trace",
};

class mutex_hold {
public:
    explicit mutex_hold(sleeping_mutex* m) : m_(m) { mutex_acquire(m_); }
    ~mutex_hold() { mutex_release(m_); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;
private:
    sleeping_mutex* m_;
};

// The text without white space around it is exactly "0".
bool is_removal(const char* text) {
    const char* s = skip_blanks(text);
    if (*s != '0') return false;
    s = skip_blanks(s + 1);
    return *s == 0;
}

event_filter* filter_alloc(const char* text) {
    auto* f = static_cast<event_filter*>(sized_alloc(sizeof(event_filter), alloc_kernel | alloc_zero));
    if (!f) return nullptr;
    if (text) {
        f->text = string_duplicate(text, alloc_kernel);
        if (!f->text) {
            object_free(f);
            return nullptr;
        }
    }
    return f;
}

void filter_predicates_free(event_filter* f) {
    if (f->predicates)
        for (s32 i = 0; i < f->allocated; i++) object_free(f->predicates[i].folded);
    object_free(f->predicates);
    f->predicates = nullptr;
    f->root = nullptr;
    f->allocated = f->used = 0;
}

int parse_text(filter_parse_state* ps, const char* text) {
    filter_parse_state_init(ps, text, s32(strlen(text)));
    return event_filter_parse(ps);
}

bool event_in_system(trace_event_desc* e, const event_system_record* system) {
    const char* s = trace_event_system(e);
    return s && strcmp(s, system->name) == 0;
}

void flags_set(trace_event_desc* e, u32 bit, bool on) {
    if (on)
        __atomic_fetch_or(&e->flags, bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&e->flags, ~bit, __ATOMIC_RELAXED);
}

// Publishes the filter that writers will see and gives back the one it replaced.
event_filter* filter_swap(trace_event_desc* e, event_filter* f) { return __atomic_exchange_n(&e->filter, f, __ATOMIC_ACQ_REL); }

size_t text_show(const event_filter* f, char* buf, size_t size) {
    const char* t = (f && f->text) ? f->text : "none\n";
    size_t n = strlcpy(buf, t, size);
    return n < size ? n : (size ? size - 1 : 0);
}

}  // namespace

const char* filter_error_message(s32 code) {
    if (code < 0 || u32(code) >= sizeof(error_messages) / sizeof(error_messages[0])) return "unknown error";
    return error_messages[code];
}

void filter_error_append(event_filter* filter, filter_parse_state* ps) {
    const char* msg = filter_error_message(ps->last_error);
    size_t old = filter->text ? strlen(filter->text) : 0;
    // text, "\n", position spaces, "^\n", "parse_error: ", message, "\n"
    size_t need = old + 1 + size_t(ps->error_position) + 2 + 13 + strlen(msg) + 2;
    char* t = static_cast<char*>(sized_alloc(need, alloc_kernel));
    if (!t) return;
    size_t n = 0;
    if (old) memcpy(t, filter->text, old);
    n = old;
    t[n++] = '\n';
    for (s32 i = 0; i < ps->error_position; i++) t[n++] = ' ';
    t[n++] = '^';
    t[n++] = '\n';
    t[n] = 0;
    strlcat(t, "parse_error: ", need);
    strlcat(t, msg, need);
    strlcat(t, "\n", need);
    object_free(filter->text);
    filter->text = t;
}

void event_filter_free(event_filter* filter) {
    if (!filter) return;
    filter_predicates_free(filter);
    object_free(filter->text);
    object_free(filter);
}

int event_filter_create_fields(list_node* fields, const char* text, bool report, event_filter** out) {
    *out = nullptr;
    event_filter* f = filter_alloc(text);
    if (!f) return -enomem;
    filter_parse_state ps;
    int err = parse_text(&ps, text);
    if (!err) err = event_filter_build(fields, f, &ps, false);
    if (err && report && ps.last_error) filter_error_append(f, &ps);
    filter_parse_state_clear(&ps);
    *out = f;
    return err;
}

int event_filter_create(trace_event_desc* event, const char* text, bool report, event_filter** out) {
    return event_filter_create_fields(trace_event_fields(event), text, report, out);
}

int event_filter_apply(trace_event_desc* event, const char* text) {
    mutex_hold hold(&trace_event_mutex);
    if (is_removal(text)) {
        flags_set(event, trace_event_flag_filtered, false);
        event_filter* old = filter_swap(event, nullptr);
        if (old) {
            rcu_wait_grace_sched_flavour();
            event_filter_free(old);
        }
        return 0;
    }
    event_filter* f;
    int err = event_filter_create(event, text, true, &f);
    if (!f) return err;
    // Kept even when it failed, so that its text with the error report reads back; an event
    // whose filter failed records everything.
    if (err) flags_set(event, trace_event_flag_filtered, false);
    event_filter* old = filter_swap(event, f);
    if (!err) flags_set(event, trace_event_flag_filtered, true);
    if (old) {
        rcu_wait_grace_sched_flavour();
        event_filter_free(old);
    }
    return err;
}

int system_filter_apply(event_system_record* system, const char* text) {
    mutex_hold hold(&trace_event_mutex);
    u32 events = 0;
    list_for_each_entry(e, &trace_event_list, trace_event_desc, link) events += event_in_system(e, system);
    if (!events) return -enodev;

    if (is_removal(text)) {
        // Detach every filter first; free them once no writer can still be matching.
        event_filter** old = static_cast<event_filter**>(sized_alloc(events * sizeof(event_filter*), alloc_kernel | alloc_zero));
        u32 n = 0;
        list_for_each_entry(e, &trace_event_list, trace_event_desc, link) {
            if (!event_in_system(e, system)) continue;
            flags_set(e, trace_event_flag_filtered, false);
            if (old) {
                old[n++] = filter_swap(e, nullptr);
            } else if (e->filter) {
                // Without room to collect them, the filters stay attached but unused: only
                // their texts go.
                object_free(e->filter->text);
                e->filter->text = nullptr;
            }
        }
        event_filter* sys = system->filter;
        system->filter = nullptr;
        rcu_wait_grace_sched_flavour();
        for (u32 i = 0; i < n; i++) event_filter_free(old[i]);
        object_free(old);
        event_filter_free(sys);
        return 0;
    }

    // The system's own filter holds only the text and any error report.
    event_filter* sys = filter_alloc(text);
    if (!sys) return -enomem;
    event_filter_free(system->filter);
    system->filter = sys;

    filter_parse_state ps;
    int err = parse_text(&ps, text);
    if (err) {
        filter_error_append(sys, &ps);
        filter_parse_state_clear(&ps);
        return err;
    }

    // 1. Which events the expression fits.
    bool* fits = static_cast<bool*>(sized_alloc(events * sizeof(bool), alloc_kernel | alloc_zero));
    if (!fits) {
        filter_parse_state_clear(&ps);
        return -enomem;
    }
    u32 i = 0;
    bool any = false;
    list_for_each_entry(e, &trace_event_list, trace_event_desc, link) {
        if (!event_in_system(e, system)) continue;
        fits[i] = event_filter_build(trace_event_fields(e), nullptr, &ps, true) == 0;
        any |= fits[i];
        i++;
    }

    // 2. A filter of its own for every event it fits; the replaced ones are collected.
    event_filter** replaced = static_cast<event_filter**>(sized_alloc(events * sizeof(event_filter*), alloc_kernel | alloc_zero));
    u32 collected = 0;
    bool out_of_memory = !replaced;
    i = 0;
    list_for_each_entry(e, &trace_event_list, trace_event_desc, link) {
        if (out_of_memory) break;
        if (!event_in_system(e, system)) continue;
        if (!fits[i++]) continue;
        event_filter* f = filter_alloc(text);
        if (!f) {
            out_of_memory = true;
            break;
        }
        int r = event_filter_build(trace_event_fields(e), f, &ps, false);
        if (r) {
            flags_set(e, trace_event_flag_filtered, false);
            ps.last_error = filter_err_bad_subsys_filter;
            ps.error_position = 0;
            filter_error_append(f, &ps);
        }
        replaced[collected++] = filter_swap(e, f);
        if (!r) flags_set(e, trace_event_flag_filtered, true);
    }

    // 3. and 4. The collected filters left the events already: writers may still be inside
    // them until a grace period has passed, whatever happened since.
    if (collected) rcu_wait_grace_sched_flavour();
    for (u32 k = 0; k < collected; k++) event_filter_free(replaced[k]);
    object_free(replaced);
    object_free(fits);
    if (out_of_memory) err = -enomem;
    else if (!any) {
        ps.last_error = filter_err_bad_subsys_filter;
        ps.error_position = 0;
        filter_error_append(sys, &ps);
        err = -einval;
    }
    filter_parse_state_clear(&ps);
    return err;
}

size_t event_filter_show(trace_event_desc* event, char* buf, size_t size) {
    mutex_hold hold(&trace_event_mutex);
    return text_show(event->filter, buf, size);
}

size_t system_filter_show(event_system_record* system, char* buf, size_t size) {
    mutex_hold hold(&trace_event_mutex);
    return text_show(system->filter, buf, size);
}

void event_filter_destroy(trace_event_desc* event) {
    event_filter_free(event->filter);
    event->filter = nullptr;
}

void counter_filter_free(event_filter** slot) {
    event_filter_free(*slot);
    *slot = nullptr;
}

namespace {

// Every inner node an ||, every leaf == or != on the address field: each leaf's value is a
// list of function patterns for the function tracer, the first replacing what it had.
int function_filters_set(event_filter* f, fnhook_ops* ops) {
    bool first = true;
    int err = 0;
    filter_tree_walk(f->predicates, f->root, [&](filter_predicate* p, filter_walk_move move) {
        if (move != filter_walk_down) return filter_walk_continue;
        if (p->left != filter_leaf) {
            if (p->op != filter_op_or) {
                err = -einval;
                return filter_walk_error;
            }
            return filter_walk_continue;
        }
        if ((p->op != filter_op_eq && p->op != filter_op_ne) || p->field->filter_kind != filter_kind_function_address) {
            err = -einval;
            return filter_walk_error;
        }
        const char* s = p->pattern.text;
        while (*s) {
            size_t n = strcspn(s, ", ");
            if (n) {
                err = fnhook_set_filter(ops, s, s32(n), first, p->op == filter_op_eq);
                if (err) return filter_walk_error;
                first = false;
            }
            s += n;
            if (*s) s++;
        }
        return filter_walk_continue;
    });
    return err;
}

}  // namespace

int event_filter_set_for_counter(trace_event_desc* source, event_filter** slot, fnhook_ops* fn_ops, const char* text) {
    mutex_hold hold(&trace_event_mutex);
    if (!source) return -einval;
    if (*slot) return -eexist;
    event_filter* f;
    int err = event_filter_create(source, text, false, &f);
    if (!f) return err;
    if (!err && source == function_record_event && f->root) {
        err = function_filters_set(f, fn_ops);
        event_filter_free(f);
        return err;
    }
    if (err) {
        event_filter_free(f);
        return err;
    }
    // Deliveries read the slot without locks.
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace kern
