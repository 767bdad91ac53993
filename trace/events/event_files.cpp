// The events directory's files: each event's enable, id, filter and format files, each
// system's enable and filter files, and the two listings of events at the top.
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "trace/event_filter.h"
#include "trace/events/event_framework.h"
#include "trace/events/event_internal.h"
#include "trace/trace_core.h"
#include "trace/trace_files.h"
#include "trace/trace_text.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// One less than the 4096-byte block that filter_text_write allocates, which leaves a byte for the
// terminator.
constexpr u32 filter_text_max = 4095;
constexpr u32 event_word_max = 128;

// Valid only on the files made for one event, whose creation in trace_event_dir_create passed the
// desc as the file's data.
trace_event_desc* desc_of(open_file* file) { return static_cast<trace_event_desc*>(file->inode->private_data); }
// Null for the enable file at the top of the events directory, which is created with null data.
// Callers reachable from that file take null to mean every system.
event_system_record* system_of(open_file* file) {
    return static_cast<event_system_record*>(file->inode->private_data);
}

// Takes no reference or lock, so file tables that open with it alone need no release callback.
int tracing_open(inode_record*, open_file*) { return trace_disabled ? -19 : 0; }

// 0 or 1 from the user (other values -22), with the rings at their full size first.
int enable_value(const char* user_buffer, u32 count, u32* value) {
    if (count == 0) return -22;
    if (int err = parse_uint_from_user(user_buffer, count, 10, value)) return err;
    if (int err = trace_buffers_expand(); err < 0) return err;
    // The parser accepts any unsigned number, so the range is checked here: 0 and 1 pass, 2 gives
    // -22.
    return *value > 1 ? -22 : 0;
}

// Read-once texts: built whole for a read at position 0.
long text_once(char* user_buffer, u32 count, s64* position, const char* text, u32 length) {
    if (*position != 0) return 0;
    return buffer_copy_to_user(user_buffer, count, position, text, length);
}

long enable_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    const char* text = (desc_of(file)->flags & trace_event_flag_enabled) ? "1\n" : "0\n";
    return buffer_copy_to_user(user_buffer, count, position, text, 2);
}

long enable_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    u32 v;
    if (int err = enable_value(user_buffer, count, &v)) return err;
    int err;
    {
        // Parsing and buffer expansion are done before the mutex is taken; only the switch itself
        // needs it, as trace_event_enable_set expects its caller to hold it. Writing 1 to an event
        // already on returns 0 there and so succeeds.
        event_mutex_hold hold;
        err = trace_event_enable_set(desc_of(file), int(v));
    }
    *position += count;
    return err ? err : long(count);
}

long id_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    // The longest 32-bit value, 4294967295, has ten digits; with the newline and the terminator
    // that makes 12 bytes, so 16 are enough.
    char text[16];
    int n = snprintf(text, sizeof text, "%u\n", desc_of(file)->output.type);
    return text_once(user_buffer, count, position, text, u32(n));
}

// Filters: the text into a page-sized block, then the filter code.
long filter_text_read(char* user_buffer, u32 count, s64* position, trace_event_desc* desc, event_system_record* system) {
    // The callers pass exactly one of desc and system, the other being null, and a non-null desc
    // selects the event's filter over the system's. A read at any later position returns 0, the
    // end of the text.
    if (*position != 0) return 0;
    auto* b = static_cast<tracetext_buffer*>(sized_alloc(sizeof(tracetext_buffer), alloc_kernel));
    if (!b) return -12;
    tracetext_init(b);
    size_t n = desc ? event_filter_show(desc, b->text, tracetext_size) : system_filter_show(system, b->text, tracetext_size);
    long r = buffer_copy_to_user(user_buffer, count, position, b->text, u32(n));
    object_free(b);
    return r;
}

long filter_text_write(const char* user_buffer, u32 count, s64* position, trace_event_desc* desc,
                       event_system_record* system) {
    // The upper bound protects the terminator written below: a count of 4095 puts it at index
    // 4095, the last byte of the block.
    if (count == 0 || count > filter_text_max) return -22;
    char* text = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!text) return -12;
    // A nonzero result means that some bytes could not be read from the user, so the partial text
    // is dropped and never reaches the filter code.
    if (copy_from_user_space(text, user_buffer, count)) {
        object_free(text);
        return -14;
    }
    // The user's bytes carry no terminator of their own, and the filter code receives no length.
    text[count] = 0;
    // The filter code takes trace_event_mutex itself.
    int err = desc ? event_filter_apply(desc, text) : system_filter_apply(system, text);
    // Freed whether or not the filter was accepted, so the filter code must not keep pointers into
    // this text.
    object_free(text);
    if (err < 0) return err;
    *position += count;
    return long(count);
}

long filter_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    return filter_text_read(user_buffer, count, position, desc_of(file), nullptr);
}
long filter_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    return filter_text_write(user_buffer, count, position, desc_of(file), nullptr);
}
long system_filter_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    return filter_text_read(user_buffer, count, position, nullptr, system_of(file));
}
long system_filter_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    return filter_text_write(user_buffer, count, position, nullptr, system_of(file));
}

// System files hold a reference on their record while open; a removed system is -19.
int system_open(inode_record* inode, open_file* file) {
    // The inode can still hold a pointer to a record that has since been freed, so the pointer is
    // first only compared with the listed records. s is dereferenced after a match, under the
    // mutex that also guards removal.
    auto* s = static_cast<event_system_record*>(inode->private_data);
    if (!s) return tracing_open(inode, file);   // the events directory's own enable file
    {
        event_mutex_hold hold;
        bool listed = false;
        list_for_each_entry(i, &event_system_list, event_system_record, link) listed |= i == s;
        if (!listed || s->event_count == 0) return -19;
        // Keeps the record and its name alive until system_release, even if the last event goes
        // meanwhile. With one file open the count is 2; removing the last event makes it 1, and
        // closing the file makes it 0 and frees the record.
        s->reference_count++;
    }
    // A refused open must hand back the reference just taken, or the record would never be freed.
    if (int err = tracing_open(inode, file)) {
        event_mutex_hold hold;
        event_system_put(s);
        return err;
    }
    return 0;
}
int system_release(inode_record* inode, open_file*) {
    // Null again stands for the top enable file, for which system_open took no reference.
    auto* s = static_cast<event_system_record*>(inode->private_data);
    if (s) {
        event_mutex_hold hold;
        event_system_put(s);
    }
    return 0;
}

long system_enable_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    event_system_record* s = system_of(file);
    // Bit 0 records that a disabled event was seen and bit 1 an enabled one, so the value indexes
    // the state characters below. One event on and one off give 2 | 1 = 3, shown as X; no matching
    // event leaves 0, shown as a question mark.
    u32 set = 0;
    {
        event_mutex_hold hold;
        list_for_each_entry(e, &trace_event_list, trace_event_desc, link) {
            // An event that cannot be enabled (no enable file) is neither on nor off.
            if (!e->name || !e->family || !e->family->registration || (e->flags & trace_event_flag_no_enable))
                continue;
            const char* sys = trace_event_system(e);
            if (s && (!sys || strcmp(sys, s->name) != 0)) continue;
            set |= (e->flags & trace_event_flag_enabled) ? 2 : 1;
            // Both kinds have been seen, and no further event can change the answer.
            if (set == 3) break;
        }
    }
    static const char state[] = "?01X";
    const char text[2] = {state[set], '\n'};
    return buffer_copy_to_user(user_buffer, count, position, text, 2);
}

long system_enable_write(open_file* file, const char* user_buffer, u32 count, s64* position) {
    u32 v;
    if (int err = enable_value(user_buffer, count, &v)) return err;
    event_system_record* s = system_of(file);
    // No mutex is held here because events_set_clear_by_name takes it itself. A null system name
    // matches events of every system, and 0 means that at least one event matched.
    int err = events_set_clear_by_name(nullptr, s ? s->name : nullptr, nullptr, int(v));
    *position += count;
    return err ? err : long(count);
}

// The format file: header, common fields, a blank line, the event's fields, print format.
void field_line(text_iterator* it, const trace_field_record* f) {
    // Array types are rewritten as a C declaration: type "char[16]" with name "comm" prints as
    // "char comm[16]". Types with the dynamic prefix keep their brackets, since readers of the
    // format recognise them by the whole type text.
    const char* bracket = strchr(f->type, '[');
    if (bracket && strncmp(f->type, event_dynamic_prefix, 10) != 0) {
        text_printf(it, "\tfield:%.*s %s%s;\toffset:%u;\tsize:%u;\tsigned:%u;\n", int(bracket - f->type), f->type,
                    f->name, bracket, f->offset, f->size, f->is_signed ? 1u : 0u);
    } else {
        text_printf(it, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%u;\n", f->type, f->name, f->offset, f->size,
                    f->is_signed ? 1u : 0u);
    }
}

void fields_in_order(text_iterator* it, list_node* list) {
    // The list is circular and its head is not a record, so the walk stops on reaching the head,
    // and an empty list prints nothing.
    for (list_node* n = list->prev; n != list; n = n->prev) field_line(it, container_of(n, trace_field_record, link));
}

int format_show(text_iterator* it, void*) {
    auto* desc = static_cast<trace_event_desc*>(it->private_data);
    text_printf(it, "name: %s\nID: %u\nformat:\n", desc->name, desc->output.type);
    fields_in_order(it, &common_field_list);
    text_putc(it, '\n');
    list_node* own = trace_event_fields(desc);
    // An event without fields of its own ends after the blank line, with no print format line.
    if (!own || list_empty(own)) return 0;
    fields_in_order(it, own);
    text_printf(it, "\nprint fmt: %s\n", desc->print_format ? desc->print_format : "\"\"");
    return 0;
}

int format_open(inode_record* inode, open_file* file) {
    if (int err = tracing_open(inode, file)) return err;
    // The desc passed here is what format_show finds in it->private_data.
    return text_single_open(file, format_show, inode->private_data);
}

// The listings: enabled events (read and written) and every event that can be enabled.
bool event_enabled(const trace_event_desc* e) { return e->flags & trace_event_flag_enabled; }
// The same condition under which trace_event_dir_create makes an enable file, so the listing names
// just the events that can be switched.
bool event_available(const trace_event_desc* e) {
    return e->family && e->family->registration && !(e->flags & trace_event_flag_no_enable);
}

// A null record starts at the list head. The position advances only when a wanted event is found,
// so it counts events returned and not list entries passed over.
template <bool (*Wanted)(const trace_event_desc*)>
void* listing_next(text_iterator*, void* record, u64* position) {
    list_node* n = record ? static_cast<trace_event_desc*>(record)->link.next : trace_event_list.next;
    for (; n != &trace_event_list; n = n->next) {
        auto* e = container_of(n, trace_event_desc, link);
        if (Wanted(e)) {
            ++*position;
            return e;
        }
    }
    return nullptr;
}

template <bool (*Wanted)(const trace_event_desc*)>
void* listing_start(text_iterator* it, u64* position) {
    // Held from here until listing_stop, so the list cannot change between the next and show
    // calls. It is taken even when no event is left, which is why listing_stop releases it
    // unconditionally.
    mutex_acquire(&trace_event_mutex);
    u64 at = 0;
    // The event is found again by counting, as the list may have changed since the last read. For
    // position 2, at becomes 1, 2 and then 3, and the third wanted event is returned; for position
    // 0 the first one is.
    void* e = listing_next<Wanted>(it, nullptr, &at);
    while (e && at <= *position) e = listing_next<Wanted>(it, e, &at);
    return e;
}

void listing_stop(text_iterator*, void*) { mutex_release(&trace_event_mutex); }

int listing_show(text_iterator* it, void* record) {
    auto* e = static_cast<trace_event_desc*>(record);
    // Either form can be written back to the listing: a bare name is matched against event names
    // and systems, and "sched:switch" is split at the separator.
    if (event_in_default_system(e)) {
        text_printf(it, "%s\n", e->name);
        return 0;
    }
    text_printf(it, "%s%c%s\n", trace_event_system(e), event_system_separator, e->name);
    return 0;
}

// Start and next must use the same predicate, or positions counted by one would not fit the other.
const text_iterator_ops enabled_listing = {.start = listing_start<event_enabled>, .stop = listing_stop,
                                           .next = listing_next<event_enabled>, .show = listing_show};
const text_iterator_ops available_listing = {.start = listing_start<event_available>, .stop = listing_stop,
                                             .next = listing_next<event_available>, .show = listing_show};

int set_event_open(inode_record* inode, open_file* file) {
    if (int err = tracing_open(inode, file)) return err;
    // Opening for writing with truncation, as a shell's > does, first disables every event, so the
    // words written become the whole set. Opening without it, as >> does, adds to the events
    // already on.
    if ((file->mode & file_mode_write) && (file->status_flags & open_truncate)) {
        event_mutex_hold hold;
        list_for_each_entry(e, &trace_event_list, trace_event_desc, link) trace_event_enable_set(e, 0);
    }
    return text_open(file, &enabled_listing);
}

int available_open(inode_record* inode, open_file* file) {
    if (int err = tracing_open(inode, file)) return err;
    return text_open(file, &available_listing);
}

}  // namespace

// One word per call; writers loop over the rest. An empty write is refused like any other
// write that names nothing.
long event_set_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    if (count == 0) return -22;
    if (int err = trace_buffers_expand(); err < 0) return err;
    trace_parser parser;
    if (trace_parser_init(&parser, event_word_max)) return -12;
    // The bytes consumed, which may be fewer than count; returning them lets the writer continue
    // with the next word.
    long read = trace_parser_get(&parser, user_buffer, count, position);
    if (read >= 0 && trace_parser_loaded(&parser)) {
        // event_pattern_apply needs a terminated string and cuts it in place at the separator, so
        // it gets the parser's own buffer.
        parser.buffer[parser.idx] = 0;
        if (int err = event_pattern_apply(parser.buffer)) read = err;
    }
    trace_parser_free(&parser);
    return read;
}

const file_ops event_id_fops = {.read = id_read, .open = tracing_open};
const file_ops event_enable_fops = {.read = enable_read, .write = enable_write, .open = tracing_open};
const file_ops event_filter_fops = {.read = filter_read, .write = filter_write, .open = tracing_open};
const file_ops event_format_fops = {.seek = text_seek, .read = text_read, .open = format_open,
                                    .release = text_single_release};
// Both system tables pair system_open with system_release, which keeps the record's reference
// count balanced.
const file_ops system_enable_fops = {.read = system_enable_read, .write = system_enable_write, .open = system_open,
                                     .release = system_release};
const file_ops system_filter_fops = {.read = system_filter_read, .write = system_filter_write, .open = system_open,
                                     .release = system_release};
const file_ops event_set_fops = {.seek = text_seek, .read = text_read, .write = event_set_write, .open = set_event_open,
                                 .release = text_release};
const file_ops event_available_fops = {.seek = text_seek, .read = text_read, .open = available_open,
                                       .release = text_release};

}  // namespace kern
