// What every generated class prints: name=value for each field in order, strings from their
// location words, numbers in decimal or hexadecimal as the field says.
#include "trace/events/event_class.h"

namespace kern {

namespace event_class_detail {

int print_fields(tracetext_buffer* b, const u8* record, u32 size, const event_field* fields, u32 count) {
    for (u32 i = 0; i < count; i++) {
        const event_field& f = fields[i];
        const char* sep = i ? " " : "";
        int ok;
        if (f.string) {
            u32 word;
            memcpy(&word, record + f.offset, 4);
            u32 at = word & 0xffff, length = word >> 16;
            // A location past the record (a damaged record) prints as empty.
            bool inside = length && at + length <= size && record[at + length - 1] == 0;
            ok = tracetext_printf(b, "%s%s=%s", sep, f.name, inside ? reinterpret_cast<const char*>(record + at) : "");
        } else if (f.chars) {
            const char* text = reinterpret_cast<const char*>(record + f.offset);
            ok = tracetext_printf(b, "%s%s=%.*s", sep, f.name, int(strnlen(text, f.size)), text);
        } else {
            u64 v = load(record, f);
            if (f.hex)
                ok = tracetext_printf(b, "%s%s=0x%llx", sep, f.name, static_cast<unsigned long long>(v));
            else if (f.is_signed)
                ok = tracetext_printf(b, "%s%s=%lld", sep, f.name, static_cast<long long>(v));
            else
                ok = tracetext_printf(b, "%s%s=%llu", sep, f.name, static_cast<unsigned long long>(v));
        }
        if (!ok) return 0;
    }
    return tracetext_putc(b, '\n');
}

}  // namespace event_class_detail

}  // namespace kern
