// Parameter parsing and the per-type operations. Values are parsed whole before anything is
// stored; an array checks its count before each element, so a text with one element too many
// stores nothing past the last slot.
#include "core/kernel/params.h"

#include <cstdint>

#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"

namespace kern {

namespace {

sleeping_mutex parameter_mutex = SLEEPING_MUTEX_INIT(parameter_mutex);

struct allocated_string {
    list_node link;
    char text[1];
};
list_node allocated_param_strings = KERN_LIST_HEAD_INIT(allocated_param_strings);

char normalised(char c) { return c == '-' ? '_' : c; }

bool param_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The base layer's boolean words: y/Y/1 true, n/N/0 false; nothing else.
int bool_parse(const char* s, bool* out) {
    if (!s) {
        *out = true;
        return 0;
    }
    switch (s[0]) {
    case 'y': case 'Y': case '1':
        *out = true;
        return 0;
    case 'n': case 'N': case '0':
        *out = false;
        return 0;
    default:
        return -einval;
    }
}

int set_bool(const char* v, const param_entry* e) {
    bool b;
    if (int err = bool_parse(v, &b)) return err;
    *static_cast<u8*>(e->arg) = b;
    return 0;
}
int get_bool(char* buf, const param_entry* e) { return snprintf(buf, 4096, "%c", *static_cast<u8*>(e->arg) ? 'Y' : 'N'); }

int set_invbool(const char* v, const param_entry* e) {
    bool b;
    if (int err = bool_parse(v, &b)) return err;
    *static_cast<u8*>(e->arg) = !b;
    return 0;
}
int get_invbool(char* buf, const param_entry* e) {
    return snprintf(buf, 4096, "%c", *static_cast<u8*>(e->arg) ? 'N' : 'Y');
}

int set_bint(const char* v, const param_entry* e) {
    bool b;
    if (int err = bool_parse(v, &b)) return err;
    *static_cast<s32*>(e->arg) = b;
    return 0;
}

int set_unsigned(const char* v, u64 max, u64* out) {
    if (!v) return -einval;
    u64 x;
    if (int err = parse_uint64(v, 0, &x)) return err;
    if (x > max) return -einval;
    *out = x;
    return 0;
}

int set_signed(const char* v, s64 min, s64 max, s64* out) {
    if (!v) return -einval;
    long x;
    if (int err = parse_signed_long(v, 0, &x)) return err;
    if (x < min || x > max) return -einval;
    *out = x;
    return 0;
}

int set_byte(const char* v, const param_entry* e) {
    u64 x;
    if (int err = set_unsigned(v, 0xff, &x)) return err;
    *static_cast<u8*>(e->arg) = u8(x);
    return 0;
}
int get_byte(char* buf, const param_entry* e) { return snprintf(buf, 4096, "%c", *static_cast<u8*>(e->arg)); }

int set_short(const char* v, const param_entry* e) {
    s64 x;
    if (int err = set_signed(v, -32768, 32767, &x)) return err;
    *static_cast<s16*>(e->arg) = s16(x);
    return 0;
}
int get_short(char* buf, const param_entry* e) { return snprintf(buf, 4096, "%d", *static_cast<s16*>(e->arg)); }

int set_ushort(const char* v, const param_entry* e) {
    u64 x;
    if (int err = set_unsigned(v, 0xffff, &x)) return err;
    *static_cast<u16*>(e->arg) = u16(x);
    return 0;
}
int get_ushort(char* buf, const param_entry* e) { return snprintf(buf, 4096, "%u", *static_cast<u16*>(e->arg)); }

int set_int(const char* v, const param_entry* e) {
    s64 x;
    if (int err = set_signed(v, INT32_MIN, INT32_MAX, &x)) return err;
    *static_cast<s32*>(e->arg) = s32(x);
    return 0;
}
int get_int(char* buf, const param_entry* e) { return snprintf(buf, 4096, "%d", *static_cast<s32*>(e->arg)); }

int set_uint(const char* v, const param_entry* e) {
    u64 x;
    if (int err = set_unsigned(v, UINT32_MAX, &x)) return err;
    *static_cast<u32*>(e->arg) = u32(x);
    return 0;
}
int get_uint(char* buf, const param_entry* e) { return snprintf(buf, 4096, "%u", *static_cast<u32*>(e->arg)); }

allocated_string* tracked_of(char* text) {
    for (list_node* n = allocated_param_strings.next; n != &allocated_param_strings; n = n->next) {
        auto* a = container_of(n, allocated_string, link);
        if (a->text == text) return a;
    }
    return nullptr;
}

int set_charp(const char* v, const param_entry* e) {
    if (!v) return -einval;
    size_t n = strlen(v);
    if (n > 1024) {
        log_printf(KERN_ERR "parameter %s: string longer than 1024\n", e->name);
        return -enospc;
    }
    auto** slot = static_cast<char**>(e->arg);
    if (allocated_string* old = tracked_of(*slot)) {
        list_del(&old->link);
        object_free(old);
    }
    if (!slab_ready()) {
        *slot = const_cast<char*>(v);
        return 0;
    }
    auto* a = static_cast<allocated_string*>(sized_alloc(sizeof(allocated_string) + n, alloc_kernel));
    if (!a) {
        *slot = nullptr;
        return -enomem;
    }
    memcpy(a->text, v, n + 1);
    list_add(&a->link, &allocated_param_strings);
    *slot = a->text;
    return 0;
}
int get_charp(char* buf, const param_entry* e) {
    const char* s = *static_cast<char**>(e->arg);
    return snprintf(buf, 4096, "%s", s ? s : "(null)");
}
void free_charp(void* arg) {
    auto** slot = static_cast<char**>(arg);
    if (allocated_string* a = tracked_of(*slot)) {
        list_del(&a->link);
        object_free(a);
        *slot = nullptr;
    }
}

int set_string(const char* v, const param_entry* e) {
    auto* s = static_cast<param_string*>(e->arg);
    if (!v) return -einval;
    size_t n = strlen(v);
    if (n + 1 > s->max_size) {
        log_printf(KERN_ERR "parameter %s: string longer than %u\n", e->name, s->max_size - 1);
        return -enospc;
    }
    memcpy(s->buffer, v, n + 1);
    return 0;
}
int get_string(char* buf, const param_entry* e) {
    return snprintf(buf, 4096, "%s", static_cast<param_string*>(e->arg)->buffer);
}

int set_array(const char* v, const param_entry* e) {
    auto* a = static_cast<param_array*>(e->arg);
    if (!v) return -einval;
    if (a->count) *a->count = 0;
    char piece[256];
    u32 stored = 0;
    for (const char* p = v;;) {
        size_t n = 0;
        while (p[n] && p[n] != ',') n++;
        // A piece past the last slot is refused before anything is written there.
        if (stored >= a->max) {
            log_printf(KERN_ERR "parameter %s: at most %u values\n", e->name, a->max);
            return -einval;
        }
        if (n >= sizeof piece) return -einval;
        memcpy(piece, p, n);
        piece[n] = 0;
        param_entry element = *e;
        element.arg = static_cast<char*>(a->elements) + stored * a->element_size;
        if (int err = a->ops->set(piece, &element)) return err;
        stored++;
        if (a->count) *a->count = stored;
        if (!p[n]) break;
        p += n + 1;
    }
    return 0;
}
int get_array(char* buf, const param_entry* e) {
    auto* a = static_cast<param_array*>(e->arg);
    u32 n = a->count ? *a->count : a->max;
    int at = 0;
    for (u32 i = 0; i < n; i++) {
        if (i) buf[at++] = ',';
        param_entry element = *e;
        element.arg = static_cast<char*>(a->elements) + i * a->element_size;
        int r = a->ops->get(buf + at, &element);
        if (r < 0) return r;
        at += r;
        if (at > 4000) break;
    }
    buf[at] = 0;
    return at;
}

// Splits off the next argument: its name, value (or null) and the text after it.
char* next_argument(char* args, char** name, char** value) {
    bool in_quote = false;
    bool quoted = false;
    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    char* equals = nullptr;
    u32 i = 0;
    for (; args[i]; i++) {
        if (param_blank(args[i]) && !in_quote) break;
        if (!equals && args[i] == '=') equals = args + i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *name = args;
    if (!equals) {
        *value = nullptr;
    } else {
        *equals = 0;
        *value = equals + 1;
        if (**value == '"') {
            (*value)++;
            if (i > 0 && args[i - 1] == '"') args[i - 1] = 0;
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;
    char* next = args + i;
    if (*next) *next++ = 0;
    while (param_blank(*next)) next++;
    return next;
}

int parse_one(char* name, char* value, const param_entry* table, u32 count, s16 min_level, s16 max_level,
              param_unknown_fn unknown) {
    for (u32 i = 0; i < count; i++) {
        const param_entry* e = &table[i];
        if (!parameter_name_equal(name, e->name)) continue;
        if (e->level < min_level || e->level > max_level) return 0;
        if (!value && e->ops != &param_ops_bool && e->ops != &param_ops_bint) return -einval;
        parameter_lock_take();
        int err = e->ops->set(value, e);
        parameter_lock_drop();
        return err;
    }
    return unknown ? unknown(name, value) : -enoent;
}

}  // namespace

const param_ops param_ops_bool = {set_bool, get_bool, nullptr};
const param_ops param_ops_invbool = {set_invbool, get_invbool, nullptr};
const param_ops param_ops_bint = {set_bint, get_int, nullptr};
const param_ops param_ops_byte = {set_byte, get_byte, nullptr};
const param_ops param_ops_short = {set_short, get_short, nullptr};
const param_ops param_ops_ushort = {set_ushort, get_ushort, nullptr};
const param_ops param_ops_int = {set_int, get_int, nullptr};
const param_ops param_ops_uint = {set_uint, get_uint, nullptr};
const param_ops param_ops_charp = {set_charp, get_charp, free_charp};
const param_ops param_ops_string = {set_string, get_string, nullptr};
const param_ops param_ops_array = {set_array, get_array, nullptr};

bool parameter_name_prefix_equal(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (normalised(a[i]) != normalised(b[i])) return false;
    return true;
}

bool parameter_name_equal(const char* a, const char* b) {
    size_t n = strlen(a);
    return n == strlen(b) && parameter_name_prefix_equal(a, b, u32(n));
}

void parameter_lock_take() { mutex_acquire(&parameter_mutex); }
void parameter_lock_drop() { mutex_release(&parameter_mutex); }

void params_release(const param_entry* table, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (table[i].ops->free) table[i].ops->free(table[i].arg);
}

int params_parse(const char* caller, char* text, const param_entry* table, u32 count, s16 min_level,
                 s16 max_level, param_unknown_fn unknown) {
    while (param_blank(*text)) text++;
    while (*text) {
        char* name;
        char* value;
        text = next_argument(text, &name, &value);
        int err = parse_one(name, value, table, count, min_level, max_level, unknown);
        if (err == -enoent) {
            log_printf(KERN_ERR "%s: unknown parameter '%s'\n", caller, name);
            return err;
        }
        if (err == -enospc) {
            log_printf(KERN_ERR "%s: string parameter '%s' too long: %s\n", caller, name, value ? value : "");
            return err;
        }
        if (err) {
            log_printf(KERN_ERR "%s: '%s' invalid for parameter '%s'\n", caller, value ? value : "", name);
            return err;
        }
    }
    return 0;
}

}  // namespace kern
