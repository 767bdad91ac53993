// Probe-event definitions: the grammar of the probe-events file, building a probe event from
// one line, and putting it in place (trace event, then the armed probe) or taking it away.
// probe_events_mutex serialises all of it; the event framework's locks are taken inside.
#include "trace/events/probe_events.h"

#include "base/lib/args.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/probes/probe_internal.h"
#include "memory/objects/sized_alloc.h"
#include "services/module_record.h"
#include "trace/events/event_framework.h"
#include "trace/trace_output.h"
#include "x86/entry/register_sets.h"

namespace kern {

// Builds probe events from lines of text and puts them in place. probe_events_line_run splits a
// line into words and command_run reads them: event_alloc makes the event, arg_parse fills its
// arguments, and event_register adds the trace event, arms the probe and links the event into the
// list. If a step fails, command_run frees the event through event_free, which copes with one that
// is half built. An event on a module's symbol can be listed without being registered, and
// probe_module_hook arms it later. Enabling sets flag bits that event_arm reads too, so enabling
// may come before arming.
list_node probe_event_list = KERN_LIST_HEAD_INIT(probe_event_list);
sleeping_mutex probe_events_mutex = SLEEPING_MUTEX_INIT(probe_events_mutex);

namespace {

// The common fields and the probe's own: no argument may take these names.
constexpr const char* const reserved_names[8] = {"common_type", "common_flags", "common_preempt_count", "common_pid",
                                                 "common_padding", "ip", "func", "ret_ip"};
constexpr const char retval_word[] = "$retval";
constexpr const char stack_word[] = "$stack";
// The highest slot that $stackN accepts, itself included.
constexpr u32 stack_slot_max = 2048;

bool digit_char(char c) { return c >= '0' && c <= '9'; }
bool alpha_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Passes null through, so a null result means a failed copy only where the source was not null.
char* duplicate(const char* s) { return s ? string_duplicate(s, alloc_kernel) : nullptr; }

// The event must be out of the list and the framework by now. One built half way is fine:
// event_alloc zeroes the block, so pointers not yet set are null, and arg_count covers just the
// arguments that were begun. The probe's own symbol pointer needs no free, as it shares
// pe->symbol.
void event_free(probe_event* pe) {
    for (u32 i = 0; i < pe->arg_count; i++) {
        probe_arg& a = pe->args[i];
        probe_fetch_data_free(a.fetch, a.fetch_data);
        object_free(a.name);
        object_free(a.text);
    }
    object_free(pe->symbol);
    object_free(const_cast<char*>(pe->family.system));
    object_free(const_cast<char*>(pe->desc.name));
    object_free(const_cast<char*>(pe->desc.print_format));
    object_free(pe);
}

probe_event* event_alloc(const char* group, const char* event, const char* symbol, u32 offset, uptr address,
                         u32 arg_words, bool is_return) {
    // The arguments lie behind the event in the same block, so their number is fixed here and they
    // go away with the event.
    u32 size = sizeof(probe_event) + arg_words * sizeof(probe_arg);
    auto* pe = static_cast<probe_event*>(sized_alloc(size, alloc_kernel | alloc_zero));
    if (!pe) return nullptr;
    pe->is_return = is_return;
    pe->symbol = duplicate(symbol);
    pe->family.system = duplicate(group);
    pe->desc.name = duplicate(event);
    // An event placed by address has no symbol, so a null copy is a failure only if there was a
    // symbol to copy.
    if ((symbol && !pe->symbol) || !pe->family.system || !pe->desc.name) {
        event_free(pe);
        return nullptr;
    }
    probe_record& p = pe->probe.probe;
    // Not a second copy: the probe borrows the string, which must live as long as the probe can be
    // registered.
    p.symbol = pe->symbol;
    p.offset = offset;
    p.address = address;
    return pe;
}

// A name reserved for the record's own fields or taken by an earlier argument.
bool name_taken(const probe_event* pe, u32 count, const char* name) {
    for (const char* r : reserved_names)
        if (!strcmp(r, name)) return true;
    for (u32 i = 0; i < count; i++)
        if (!strcmp(pe->args[i].name, name)) return true;
    return false;
}

// TYPE is bWIDTH@OFFSET/CONTAINER: the container's unsigned type, the inner fetch wrapped.
int bitfield_wrap(const char* text, probe_arg* a) {
    char buf[32];
    if (strlen(text) >= sizeof buf) return -22;
    // Skips the leading b. The length test above leaves room for the terminator.
    strcpy(buf, text + 1);
    char* at = strchr(buf, '@');
    char* slash = at ? strchr(at, '/') : nullptr;
    if (!slash) return -22;
    *at = 0;
    *slash = 0;
    u32 width, bit, container;
    if (parse_uint32(buf, 0, &width) || parse_uint32(at + 1, 0, &bit) || parse_uint32(slash + 1, 10, &container))
        return -22;
    if (container != 8 && container != 16 && container != 32 && container != 64) return -22;
    // Width 0 would shift by the whole container.
    if (!width || width + bit > container) return -22;
    // The record takes over the inner fetch and its data and holds the two shifts. For b4@2/8 they
    // are 8 - 4 - 2 = 2 up and 8 - 4 = 4 down, so the byte 0x3c becomes 0xf0 and then 0x0f.
    auto* b = static_cast<probe_bitfield_record*>(sized_alloc(sizeof(probe_bitfield_record), alloc_kernel));
    if (!b) return -12;
    *b = {a->fetch, a->fetch_data, u8(container - width - bit), u8(container - width), u8(container)};
    // Replaced only now that the record holds the inner fetch; done earlier, the record would wrap
    // itself. If a step above fails, the argument still owns its inner data and event_free
    // releases it.
    a->fetch = a->type->fetch[probe_fetch_bitfield];
    a->fetch_data = b;
    return 0;
}

// Looks just at the part after the slash, so b4@2/8 gives u8. Null stands for a missing slash or
// another size, and arg_parse reports that as an unknown type.
const probe_fetch_type* container_type(const char* text) {
    const char* slash = strchr(text, '/');
    if (!slash) return nullptr;
    if (!strcmp(slash + 1, "8")) return probe_fetch_type_find("u8");
    if (!strcmp(slash + 1, "16")) return probe_fetch_type_find("u16");
    if (!strcmp(slash + 1, "32")) return probe_fetch_type_find("u32");
    if (!strcmp(slash + 1, "64")) return probe_fetch_type_find("u64");
    return nullptr;
}

// Parses one word of the form NAME=FETCH:TYPE, cutting it up in place. NAME and TYPE may be left
// out; the first argument without a name is called arg1. What is set before an error stays in the
// argument for event_free to release.
int arg_parse(probe_event* pe, u32 index, char* word) {
    probe_arg* a = &pe->args[index];
    char generated[probe_name_buffer];
    char* eq = strchr(word, '=');
    char* fetch = word;
    const char* name;
    if (eq) {
        *eq = 0;
        name = word;
        fetch = eq + 1;
    } else {
        snprintf(generated, sizeof generated, "arg%u", index + 1);
        name = generated;
    }
    if (!probe_name_valid(name) || name_taken(pe, index, name)) {
        log_printf(KERN_INFO "probe events: bad argument name '%s'\n", name);
        return -22;
    }
    if (strlen(fetch) > probe_fetch_text_max) {
        log_printf(KERN_INFO "probe events: fetch text of argument %u too long\n", index + 1);
        return -22;
    }
    a->name = duplicate(name);
    // Copied before the type is cut off below, so that the listing shows the text as it was
    // written.
    a->text = duplicate(fetch);
    if (!a->name || !a->text) return -12;
    char* colon = strchr(fetch, ':');
    const char* type_text = nullptr;
    if (colon) {
        *colon = 0;
        type_text = colon + 1;
    }
    bool bitfield = type_text && type_text[0] == 'b';
    a->type = bitfield ? container_type(type_text) : probe_fetch_type_find(type_text);
    if (!a->type) {
        log_printf(KERN_INFO "probe events: unknown type of argument %u\n", index + 1);
        return -22;
    }
    // Arguments are packed in the order given, without padding, and the offset counts from the end
    // of the fixed fields. A 4-byte number followed by a 4-byte string word get offsets 0 and 4,
    // and record_size ends at 8.
    a->offset = pe->record_size;
    pe->record_size += a->type->size;
    if (int err = probe_arg_parse(fetch, a->type, &a->fetch, &a->fetch_data, pe->is_return)) {
        log_printf(KERN_INFO "probe events: argument %u: error %d\n", index + 1, err);
        return err;
    }
    if (bitfield)
        if (int err = bitfield_wrap(type_text, a)) return err;
    if (a->type == probe_string_type) {
        // Texts are measured where their address comes from: registers, stack, results and
        // memory; a bit field makes no address.
        probe_fetch_kind k = probe_fetch_kinds;
        for (u32 i = 0; i < probe_fetch_kinds; i++)
            if (a->type->fetch[i] == a->fetch) k = probe_fetch_kind(i);
        if (k == probe_fetch_bitfield || k == probe_fetch_kinds) {
            static bool warned;
            if (!warned) log_printf(KERN_WARNING "probe events: a string from that fetch is not measured\n");
            warned = true;
        } else {
            // The same fetch serves for measuring. Both data pointers name one object, which
            // event_free releases once, through fetch_data.
            a->size_fetch = a->fetch;
            a->size_data = a->fetch_data;
        }
    }
    return 0;
}

void registration_log(const probe_event* pe, const char* what, int err) {
    if (pe->symbol) log_printf(KERN_INFO "probe events: %s %s+%u: %d\n", what, pe->symbol, pe->probe.probe.offset, err);
    else log_printf(KERN_INFO "probe events: %s %#x: %d\n", what, u32(pe->probe.probe.address), err);
}

// Arms (registers with the probe core) a probe event that is not registered.
int event_arm(probe_event* pe) {
    if (pe->flags & probe_event_registered) return -22;
    // Symbols in the arguments are resolved at each arming, so one that was not there at
    // definition time gets another chance when the module hook arms the event again.
    for (u32 i = 0; i < pe->arg_count; i++) probe_fetch_resolve_all(pe->args[i].fetch, pe->args[i].fetch_data);
    probe_record& p = pe->probe.probe;
    // An event that nobody has enabled is registered in the disabled state. One enabled while it
    // waited for its module starts out live.
    if (pe->flags & (probe_event_trace | probe_event_counter)) p.flags &= ~probe_flag_disabled;
    else p.flags |= probe_flag_disabled;
    int err;
    if (pe->is_return) {
        pe->probe.handler = probe_return_event_dispatch;
        err = return_probe_register(&pe->probe);
    } else {
        p.pre_handler = probe_entry_dispatch;
        p.post_handler = nullptr;
        err = probe_register(&p);
    }
    if (!err) {
        pe->flags |= probe_event_registered;
        return 0;
    }
    // -2 on a symbol such as ext:func is not treated as a failure: the event stays defined but
    // unregistered until probe_module_hook finds the module. For a symbol without a colon the same
    // error is returned.
    if (err == -2 && pe->symbol && strchr(pe->symbol, ':')) {
        registration_log(pe, "waiting for the module of", err);
        return 0;
    }
    registration_log(pe, "could not place", err);
    // Callers see -84 as -22, like any other bad definition.
    return err == -84 ? -22 : err;
}

// Does nothing for an event that is not registered, so callers need not test first.
void event_disarm(probe_event* pe) {
    if (!(pe->flags & probe_event_registered)) return;
    if (pe->is_return) return_probe_unregister(&pe->probe);
    else probe_unregister(&pe->probe.probe);
    pe->flags &= ~probe_event_registered;
    // Back to the zero that event_alloc gave it, so the next arming starts from the symbol and not
    // from the old address. An event placed by address keeps it, having nothing else to go by.
    if (pe->symbol) pe->probe.probe.address = 0;
}

// Caller holds probe_events_mutex.
int event_unregister(probe_event* pe) {
    // An event that tracing or a counter still uses stays as it is, and the caller gets -16.
    if (pe->flags & (probe_event_trace | probe_event_counter)) return -16;
    // The probe goes first, so that no new hit arrives for a trace event being deleted. Freeing
    // the memory is left to the caller.
    event_disarm(pe);
    list_del(&pe->link);
    trace_event_delete(&pe->desc);
    return 0;
}

// Puts a finished event in place, with probe_events_mutex held by the caller. After an error the
// event is in neither the list nor the framework, so the caller can free it.
int event_register(probe_event* pe) {
    // A definition with the same name and group replaces the old one, unless the old one is in
    // use; then the error goes back and the old one stays.
    if (probe_event* old = probe_event_find(pe->desc.name, pe->family.system)) {
        if (int err = event_unregister(old)) return err;
        event_free(old);
    }
    pe->family.fields_declare = pe->is_return ? probe_return_fields : probe_entry_fields;
    pe->family.registration = probe_event_reg;
    pe->desc.family = &pe->family;
    pe->desc.private_data = pe;
    pe->desc.flags = 0;
    pe->desc.output.functions = pe->is_return ? &probe_return_output : &probe_entry_output;
    // The first call only measures; the length leaves out the terminator, hence the + 1 below. The
    // text belongs to the event from here on.
    int length = probe_print_format_build(pe, nullptr, 0);
    auto* format = static_cast<char*>(sized_alloc(u32(length) + 1, alloc_kernel));
    if (!format) return -12;
    probe_print_format_build(pe, format, length + 1);
    pe->desc.print_format = format;
    if (event_output_type_register(&pe->desc)) {
        log_printf(KERN_WARNING "probe events: no record type left for %s\n", pe->desc.name);
        return -19;
    }
    // A failed installation takes back all it made, the record type too.
    if (int err = trace_event_add(&pe->desc)) return err;
    // Armed after the trace event exists, since a hit writes the record type registered above. If
    // arming fails, the trace event is taken back.
    if (int err = event_arm(pe)) {
        trace_event_delete(&pe->desc);
        return err;
    }
    // Linked last, so lookups and the listing meet only events that are fully in place.
    list_add_tail(&pe->link, &probe_event_list);
    return 0;
}

// Runs one command whose words it may cut up in place: p or r defines a probe and - removes one.
// The caller guarantees at least one word.
int command_run(int argc, char** argv) {
    char* word = argv[0];
    char kind = word[0];
    if (kind != 'p' && kind != 'r' && kind != '-') {
        log_printf(KERN_INFO "probe events: unknown command '%c'\n", kind);
        return -22;
    }
    const char* group = nullptr;
    const char* event = nullptr;
    if (word[1] == ':') {
        char* name = word + 2;
        // Without a slash the text is the event's name and the group stays at its default. An
        // empty group or event name is refused.
        if (char* slash = strchr(name, '/')) {
            *slash = 0;
            group = name;
            event = slash + 1;
            if (!*group) return -22;
        } else {
            event = name;
        }
        if (!*event) return -22;
    }
    if (kind == '-') {
        if (!event) return -22;
        probe_event* pe = probe_event_find(event, group ? group : probe_default_group);
        if (!pe) {
            log_printf(KERN_INFO "probe events: no event %s\n", event);
            return -2;
        }
        if (int err = event_unregister(pe)) return err;
        event_free(pe);
        return 0;
    }
    if (argc < 2) {
        log_printf(KERN_INFO "probe events: a probe needs a place\n");
        return -22;
    }
    bool is_return = kind == 'r';
    char* place = argv[1];
    const char* symbol = nullptr;
    u32 offset = 0;
    uptr address = 0;
    // A leading digit means an address, anything else a symbol with an optional +offset. A name
    // cannot start with a digit, so the two do not overlap.
    if (digit_char(place[0])) {
        u32 a;
        if (parse_uint32(place, 0, &a) || !a) return -22;
        // Return probes are accepted on a symbol without an offset only, that is, at a function's
        // start.
        if (is_return) return -22;
        address = a;
    } else {
        if (int err = probe_symbol_offset_split(place, &offset)) return err;
        if (is_return && offset) return -22;
        symbol = place;
    }
    char generated[probe_name_buffer];
    if (!event) {
        // A probe p on vfs_read without an offset is called p_vfs_read_0. A symbol with a colon
        // makes a name that the check below refuses, so a probe on a module's symbol needs a name
        // of its own.
        if (symbol) snprintf(generated, sizeof generated, "%c_%s_%u", kind, symbol, offset);
        else snprintf(generated, sizeof generated, "%c_0x%x", kind, u32(address));
        event = generated;
    }
    if (!group) group = probe_default_group;
    if (!probe_name_valid(event) || !probe_name_valid(group)) {
        log_printf(KERN_INFO "probe events: bad event or group name\n");
        return -22;
    }
    // argv[0] and argv[1] are the command and the place; the rest are arguments. Words past
    // probe_args_max are not read.
    u32 words = u32(argc - 2) < probe_args_max ? u32(argc - 2) : probe_args_max;
    probe_event* pe = event_alloc(group, event, symbol, offset, address, words, is_return);
    if (!pe) return -12;
    int err = 0;
    for (u32 i = 0; i < words && !err; i++) {
        // Raised before the parse, so that event_free also releases what a failing argument had
        // already allocated.
        pe->arg_count = i + 1;
        err = arg_parse(pe, i, argv[2 + i]);
    }
    if (!err) {
        // Parsing needs no lock, as nothing else can reach the event yet. The mutex is taken where
        // the shared list comes into play.
        mutex_acquire(&probe_events_mutex);
        err = event_register(pe);
        mutex_release(&probe_events_mutex);
    }
    if (err) event_free(pe);
    return err;
}

}  // namespace

// Accepts ASCII letters, digits and underscores with no digit in front. Null and the empty string
// are refused.
bool probe_name_valid(const char* name) {
    if (!name || !(alpha_char(name[0]) || name[0] == '_')) return false;
    for (const char* c = name + 1; *c; c++)
        if (!alpha_char(*c) && !digit_char(*c) && *c != '_') return false;
    return true;
}

// Cuts the text at the plus, so text itself becomes the bare symbol: vfs_read+0x10 leaves vfs_read
// and an offset of 16. Without a plus the offset is 0; an empty symbol gives -22.
int probe_symbol_offset_split(char* text, u32* offset) {
    *offset = 0;
    char* plus = strchr(text, '+');
    if (plus) {
        *plus = 0;
        if (parse_uint32(plus + 1, 0, offset)) return -22;
    }
    return *text ? 0 : -22;
}

// Turns one fetch text into a function and the data it is called with. Both outputs stay null
// unless the parse succeeds, so after an error there is nothing for the caller to free. Data is
// either a plain number stored in the pointer or an allocated record, and probe_fetch_data_free is
// given the function along with it.
int probe_arg_parse(char* text, const probe_fetch_type* type, probe_fetch_fn* fetch, void** data, bool is_return) {
    *fetch = nullptr;
    *data = nullptr;
    switch (text[0]) {
    case '%': {
        // The data is the register's offset as a number, not a pointer to follow.
        int off = register_offset_lookup(text + 1);
        if (off < 0) return off;
        *fetch = type->fetch[probe_fetch_register];
        *data = reinterpret_cast<void*>(uptr(off));
        return 0;
    }
    case '@': {
        if (digit_char(text[1])) {
            u32 a;
            if (parse_uint32(text + 1, 0, &a)) return -22;
            *fetch = type->fetch[probe_fetch_memory];
            *data = reinterpret_cast<void*>(uptr(a));
            return 0;
        }
        u32 off = 0;
        if (int err = probe_symbol_offset_split(text + 1, &off)) return err;
        auto* s = static_cast<probe_symbol_record*>(sized_alloc(sizeof(probe_symbol_record), alloc_kernel));
        if (!s) return -12;
        s->name = duplicate(text + 1);
        if (!s->name) {
            object_free(s);
            return -12;
        }
        s->offset = off;
        // The result is not looked at here: the symbol may not be there yet, and event_arm
        // resolves it again.
        probe_symbol_resolve(s);
        *fetch = type->fetch[probe_fetch_symbol];
        *data = s;
        return 0;
    }
    case '$': {
        if (!strcmp(text, retval_word)) {
            if (!is_return) return -22;
            *fetch = type->fetch[probe_fetch_retval];
            return 0;
        }
        if (strncmp(text, stack_word, sizeof stack_word - 1)) return -22;
        const char* n = text + sizeof stack_word - 1;
        if (!*n) {
            // Bare $stack is the address of the stack and not a slot on it, so it is accepted with
            // the default type only.
            if (type != probe_default_type) return -22;
            *fetch = probe_fetch_stack_address;
            return 0;
        }
        u32 slot;
        if (parse_uint32(n, 10, &slot) || slot > stack_slot_max) return -22;
        *fetch = type->fetch[probe_fetch_stack];
        *data = reinterpret_cast<void*>(uptr(slot));
        return 0;
    }
    case '+':
    case '-': {
        // The first opening and the last closing bracket belong together, so +4(+8($stack1))
        // leaves +8($stack1) as the inner text. Nothing may follow the last bracket.
        char* open = strchr(text, '(');
        char* close = strrchr(text, ')');
        if (!open || !close || close < open || close[1]) return -22;
        *open = 0;
        *close = 0;
        s32 off;
        // A plus is skipped, a minus is kept as the number's sign: -8($stack) gives -8.
        if (parse_int32(text[0] == '+' ? text + 1 : text, 0, &off)) return -22;
        probe_fetch_fn inner;
        void* inner_data;
        // The inner fetch yields an address, so it uses the default type whatever the outer type
        // is. The recursion goes one level deeper for each pair of brackets, and arg_parse limits
        // the length of the text.
        if (int err = probe_arg_parse(open + 1, probe_default_type, &inner, &inner_data, is_return)) return err;
        auto* d = static_cast<probe_deref_record*>(sized_alloc(sizeof(probe_deref_record), alloc_kernel));
        if (!d) {
            // The inner data has no owner yet, so it must be released here or it is lost.
            probe_fetch_data_free(inner, inner_data);
            return -12;
        }
        *d = {inner, inner_data, off};
        *fetch = type->fetch[probe_fetch_deref];
        *data = d;
        return 0;
    }
    default:
        log_printf(KERN_INFO "probe events: unknown fetch '%s'\n", text);
        return -22;
    }
}

// Both names must match, as the same event name may exist in several groups.
probe_event* probe_event_find(const char* event, const char* group) {
    list_for_each_entry(pe, &probe_event_list, probe_event, link)
        if (!strcmp(pe->desc.name, event) && !strcmp(pe->family.system, group)) return pe;
    return nullptr;
}

int probe_events_line_run(char* line) {
    // Everything from a # on is a comment. A line with nothing else left has no words and counts
    // as success.
    if (char* hash = strchr(line, '#')) *hash = 0;
    int argc = 0;
    char** argv = split_args(line, &argc, alloc_kernel);
    if (is_err(argv)) return int(ptr_err(argv));
    int err = argc ? command_run(argc, argv) : 0;
    // Can go right away, since the event keeps its own copies of the strings.
    free_args(argv);
    return err;
}

int probe_events_clear() {
    mutex_guard hold(probe_events_mutex);
    // This pass just looks, so a single event in use leaves the whole list untouched. Removing in
    // the same pass could stop half way.
    list_for_each_entry(pe, &probe_event_list, probe_event, link)
        if (pe->flags & (probe_event_trace | probe_event_counter)) return -16;
    // The walk keeps the next entry in tmp, because the current one is freed inside the loop.
    list_for_each_entry_safe(pe, tmp, &probe_event_list, probe_event, link) {
        event_unregister(pe);
        event_free(pe);
    }
    return 0;
}

// Sets the flag before the probe goes live, so that the first hit already sees it. An event still
// waiting for its module just keeps the flag, and event_arm acts on it later. If the probe cannot
// be enabled, the flag is taken back.
int probe_event_enable(probe_event* pe, u32 kind) {
    pe->flags |= kind;
    if (!(pe->flags & probe_event_registered)) return 0;
    int err = probe_enable(&pe->probe.probe);
    if (err) pe->flags &= ~kind;
    return err;
}

// Tracing and counters share one probe, so it is disabled only after the last of the two flags is
// gone.
int probe_event_disable(probe_event* pe, u32 kind) {
    pe->flags &= ~kind;
    if ((pe->flags & probe_event_registered) && !(pe->flags & (probe_event_trace | probe_event_counter)))
        return probe_disable(&pe->probe.probe);
    return 0;
}

// Acts on state 1 alone and places the probes that were defined on symbols of that module. A probe
// that cannot be placed is logged, and the walk goes on with the others.
int probe_module_hook(notify_block*, unsigned long state, void* data) {
    if (state != 1 || !data) return 0;
    const char* module = static_cast<module_record*>(data)->name;
    u32 n = u32(strlen(module));
    mutex_guard hold(probe_events_mutex);
    list_for_each_entry(pe, &probe_event_list, probe_event, link) {
        // The colon must come straight after the module's name: for module ext, ext:func matches
        // and ext2:func does not.
        if (!pe->symbol || strncmp(pe->symbol, module, n) || pe->symbol[n] != ':') continue;
        // event_arm refuses an event that is already registered, so any earlier registration is
        // dropped first, along with the address it had found.
        event_disarm(pe);
        if (int err = event_arm(pe)) registration_log(pe, "could not place", err);
    }
    return 0;
}

}  // namespace kern
