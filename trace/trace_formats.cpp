// Kept formats of binary messages: a format must outlive its writer, so the formats of an
// arriving module are copied into kept storage (one copy per distinct text) and the module's
// pointers moved onto the copies. A listing shows every known format with its address.
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "services/module.h"
#include "trace/trace_formats.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

const char* trace_builtin_formats[trace_builtin_format_slots];

namespace {

struct kept_format {
    list_node link;
    char text[1];
};

list_node kept_formats = {&kept_formats, &kept_formats};
sleeping_mutex trace_formats_mutex = SLEEPING_MUTEX_INIT(trace_formats_mutex);

kept_format* kept_find(const char* text) {
    for (list_node* n = kept_formats.next; n != &kept_formats; n = n->next) {
        auto* k = container_of(n, kept_format, link);
        if (!strcmp(k->text, text)) return k;
    }
    return nullptr;
}

}  // namespace

void trace_formats_keep(const char** formats, u32 count) {
    mutex_acquire(&trace_formats_mutex);
    for (u32 i = 0; i < count; i++) {
        if (!formats[i]) continue;
        if (kept_format* k = kept_find(formats[i])) {
            formats[i] = k->text;
            continue;
        }
        size_t n = strlen(formats[i]);
        auto* k = static_cast<kept_format*>(sized_alloc(sizeof(kept_format) + n, alloc_kernel));
        if (!k) {
            formats[i] = nullptr;   // a null format writes nothing
            continue;
        }
        memcpy(k->text, formats[i], n + 1);
        list_add_tail(&k->link, &kept_formats);
        formats[i] = k->text;
    }
    mutex_release(&trace_formats_mutex);
}

int trace_formats_module_notify(notify_block*, unsigned long action, void* data) {
    if (action != module_event_coming) return 0;
    u32 count = 0;
    const char** formats = module_trace_formats(static_cast<module_record*>(data), &count);
    if (formats && count) trace_formats_keep(formats, count);
    return 0;
}

// The listing: positions 0-9 the built-in slots, then the kept formats in list order.
namespace {

void* formats_start(text_iterator*, u64* position) {
    mutex_acquire(&trace_formats_mutex);
    if (*position < trace_builtin_format_slots) return &trace_builtin_formats[*position];
    u64 k = *position - trace_builtin_format_slots;
    for (list_node* n = kept_formats.next; n != &kept_formats; n = n->next)
        if (!k--) return n;
    return nullptr;
}

void* formats_next(text_iterator* it, void*, u64* position) {
    ++*position;
    mutex_release(&trace_formats_mutex);
    return formats_start(it, position);
}

void formats_stop(text_iterator*, void*) { mutex_release(&trace_formats_mutex); }

int formats_show(text_iterator* it, void* record) {
    const char* text;
    auto* slot = static_cast<const char**>(record);
    if (slot >= trace_builtin_formats && slot < trace_builtin_formats + trace_builtin_format_slots) {
        text = *slot;
        if (!text) return 1;   // an empty slot shows nothing
    } else {
        text = container_of(static_cast<list_node*>(record), kept_format, link)->text;
    }
    text_printf(it, "0x%lx : \"", (unsigned long)uptr(text));
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '\t': text_puts(it, "\\t"); break;
        case '\n': text_puts(it, "\\n"); break;
        case '"': text_puts(it, "\\\""); break;
        case '\\': text_puts(it, "\\\\"); break;
        default: text_putc(it, *p);
        }
    }
    text_puts(it, "\"\n");
    return 0;
}

const text_iterator_ops formats_ops = {formats_start, formats_stop, formats_next, formats_show};

}  // namespace

int trace_formats_open(inode_record*, open_file* file) { return text_open(file, &formats_ops); }

}  // namespace kern
