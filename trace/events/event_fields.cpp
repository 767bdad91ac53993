// The field lists of event classes. Records are added at the head, so a walk from the tail
// gives declaration order, as the format files and filters read them.
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "trace/event_filter.h"
#include "trace/events/event_framework.h"

namespace kern {

int event_field_add(list_node* list, const char* type, const char* name, u32 offset, u32 size, u32 is_signed,
                    u32 filter_kind) {
    auto* f = static_cast<trace_field_record*>(sized_alloc(sizeof(trace_field_record), alloc_kernel | alloc_zero));
    if (!f) return -12;
    char* n = string_duplicate(name, alloc_kernel);
    char* t = n ? string_duplicate(type, alloc_kernel) : nullptr;
    if (!t) {
        object_free(n);
        object_free(f);
        return -12;
    }
    f->name = n;
    f->type = t;
    f->filter_kind = filter_kind ? filter_kind : filter_kind_from_type(type);
    f->offset = offset;
    f->size = size;
    f->is_signed = is_signed;
    list_add(&f->link, list);
    return 0;
}

int event_field_declare(trace_event_desc* desc, const char* type, const char* name, u32 offset, u32 size,
                        u32 is_signed, u32 filter_kind) {
    if (!desc->family) {
        // A class-less event has nowhere to keep fields: a fault of its definition.
        log_printf(KERN_WARNING "trace: event '%s' has no class\n", desc->name ? desc->name : "?");
        return -22;
    }
    return event_field_add(trace_event_fields(desc), type, name, offset, size, is_signed, filter_kind);
}

void event_fields_free(list_node* list) {
    if (!list || !list->next) return;
    while (!list_empty(list)) {
        auto* f = container_of(list->next, trace_field_record, link);
        list_del(&f->link);
        object_free(f->name);
        object_free(f->type);
        object_free(f);
    }
}

}  // namespace kern
