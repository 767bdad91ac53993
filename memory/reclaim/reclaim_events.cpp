// The reclaim trace events: the reclaim thread, the three drivers' begin and end, the
// cache-shrink runs, LRU isolation, reclaim's write-out and inactive shrinking, and the
// out-of-memory score adjustment (system "oom").
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "memory/cache/shrinker.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/reclaim_trace.h"
#include "trace/events/event_class.h"
#include "trace/trace_text.h"

namespace kern {

// Each name defined here is used again as the second argument of a `KERN_TRACE_EVENT` at the end,
// which ties the tracepoint to a record family and a format. Code that fires one uses the name
// with `tracepoint_` in front, as in `tracepoint_reclaim_write_page`.
KERN_TRACEPOINT_DEFINE(reclaim_thread_sleep);
KERN_TRACEPOINT_DEFINE(reclaim_thread_wakeup);
KERN_TRACEPOINT_DEFINE(reclaim_wake_request);
KERN_TRACEPOINT_DEFINE(reclaim_direct_begin);
KERN_TRACEPOINT_DEFINE(reclaim_group_begin);
KERN_TRACEPOINT_DEFINE(reclaim_soft_begin);
KERN_TRACEPOINT_DEFINE(reclaim_direct_end);
KERN_TRACEPOINT_DEFINE(reclaim_group_end);
KERN_TRACEPOINT_DEFINE(reclaim_soft_end);
KERN_TRACEPOINT_DEFINE(reclaim_shrink_start);
KERN_TRACEPOINT_DEFINE(reclaim_shrink_end);
KERN_TRACEPOINT_DEFINE(reclaim_lru_isolate);
KERN_TRACEPOINT_DEFINE(reclaim_group_lru_isolate);
KERN_TRACEPOINT_DEFINE(reclaim_write_page);
KERN_TRACEPOINT_DEFINE(reclaim_shrink_inactive);
KERN_TRACEPOINT_DEFINE(oom_adjust);

namespace {

// The group name for every family below except the score adjustment, which goes under "oom".
constexpr const char* reclaim_system = "reclaim";

// Keeps the low 32 bits, to fit the 4-byte pointer fields of the records.
u32 address(const void* p) { return u32(uptr(p)); }
// Functions need their own version because a function pointer does not convert to `const void*`.
template <typename F>
u32 address_fn(F* p) {
    return u32(reinterpret_cast<uptr>(p));
}
// The trailing 1 marks the value as signed; `u32_field` leaves it out. The signed "long" fields
// written out by hand below carry the same 1.
constexpr event_field s32_field(const char* name, u16 offset) { return {"int", name, offset, 4, 1}; }
constexpr event_field u32_field(const char* name, u16 offset) { return {"unsigned int", name, offset, 4}; }
constexpr event_field pointer_field(const char* name, u16 offset) { return {"void*", name, offset, 4, 0, false, true}; }

// A page's frame number from its recorded address: records keep the low 32 bits, which is
// the whole address here and enough for the difference on a wider host.
u32 frame_of(u32 page) { return (page - address(page_record_base)) / u32(sizeof(page_record)); }

// The pair with a null name ends the table. The same names and values stand as text in
// `KERN_RECLAIM_FLAG_NAMES`, so a new flag has to be added in both places.
constexpr tracetext_flag reclaim_flag_names[] = {{u32(reclaim_trace_anon), "anon"},
                                                 {u32(reclaim_trace_file), "file"},
                                                 {u32(reclaim_trace_mixed), "mixed"},
                                                 {u32(reclaim_trace_sync), "sync"},
                                                 {u32(reclaim_trace_async), "async"},
                                                 {0, nullptr}};
// This is text for the published format, with the values written out as numbers; the compiler
// cannot check them against the `reclaim_trace_` constants.
#define KERN_RECLAIM_FLAG_NAMES                                                                    \
    "{ 0x1, \"anon\" }, { 0x2, \"file\" }, { 0x10, \"mixed\" }, " \
    "{ 0x4, \"sync\" }, { 0x8, \"async\" }"
// Zero gives "none" and leaves `scratch` alone. Otherwise the names are joined with a bar: 0xa, an
// asynchronous write of a file page, reads "file|async". The text needs a buffer apart from the
// output one because it is built while the line around it is being printed.
const char* reclaim_flags_text(tracetext_buffer* scratch, s32 flags) {
    return flags ? tracetext_print_flags(scratch, "|", u32(flags), reclaim_flag_names) : "none";
}

// Fields start at offset 12 in every layout here, after the part that all records share, and
// `fixed_size` is the end of the last field: 12 + 4 = 16. A layout without `values` takes its
// event arguments as they are, so the argument types given to `event_class` must follow the order
// of the fields.
struct thread_sleep_layout {
    static constexpr event_field fields[] = {s32_field("node", 12)};
    static constexpr u32 fixed_size = 16;
};
struct thread_wake_layout {
    static constexpr event_field fields[] = {s32_field("node", 12), s32_field("order", 16)};
    static constexpr u32 fixed_size = 20;
};
struct wake_request_layout {
    static constexpr event_field fields[] = {s32_field("node", 12), u32_field("zone", 16), s32_field("order", 20)};
    static constexpr u32 fixed_size = 24;
};
// Shared by the direct, group and soft begin events, which therefore have to pass the same three
// arguments in this order.
struct reclaim_begin_layout {
    static constexpr event_field fields[] = {u32_field("order", 12), s32_field("may_write", 16),
                                             {"unsigned int", "alloc_flags", 20, 4, 0, false, true}};
    static constexpr u32 fixed_size = 24;
};
struct reclaim_end_layout {
    // "unsigned long" is declared with 4 bytes, the size of a long on the 32-bit target. The
    // stored size stays 4 on a wider host, which is why the print functions below read such fields
    // as `u32`.
    static constexpr event_field fields[] = {{"unsigned long", "freed", 12, 4}};
    static constexpr u32 fixed_size = 16;
};

// The 8-byte `delta` falls on offset 40, a multiple of 8, so the fields need no padding. Putting a
// 4-byte field in front of it would misalign it and shift everything after it.
struct shrink_start_layout {
    static constexpr event_field fields[] = {pointer_field("record", 12),
                                             pointer_field("callback", 16),
                                             {"long", "carried", 20, 4, 1},
                                             {"unsigned int", "alloc_flags", 24, 4, 0, false, true},
                                             {"unsigned long", "pages_scanned", 28, 4},
                                             {"unsigned long", "lru_pages", 32, 4},
                                             {"unsigned long", "objects", 36, 4},
                                             {"unsigned long long", "delta", 40, 8},
                                             {"long", "total", 48, 4, 1}};
    static constexpr u32 fixed_size = 52;
    template <typename F>
    static void values(F f, const shrink_callback_record* s, const shrink_callback_trace* t) {
        // The order must match `fields`, as position alone links a value to its field. The names
        // differ in places: `scanned` is recorded as `pages_scanned`.
        f(address(s), address_fn(s->shrink), t->carried, t->alloc_flags, t->scanned, t->lru_pages,
          t->objects, t->delta, t->total);
    }
    // Offsets are repeated here by hand, so moving a field means changing both `fields` and this
    // function. The "long" values are printed with `%d` because 4 bytes of each are stored.
    static int print(tracetext_buffer* b, const u8* r) {
        return tracetext_printf(b, "record=0x%x callback=0x%x carried=%d alloc_flags=0x%x pages_scanned=%u "
                                   "lru_pages=%u objects=%u delta=%llu total=%d\n",
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 16),
                                event_record_word<s32>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<u32>(r, 28), event_record_word<u32>(r, 32),
                                event_record_word<u32>(r, 36),
                                static_cast<unsigned long long>(event_record_word<u64>(r, 40)),
                                event_record_word<s32>(r, 48));
    }
};
// Takes the same two arguments as the start event, but reads the members that describe the
// outcome: `new_pending` is recorded as `pending` and `last_result` as `result`. `carried` and
// `total` appear in both records, so the two can be compared.
struct shrink_end_layout {
    static constexpr event_field fields[] = {pointer_field("record", 12),
                                             pointer_field("callback", 16),
                                             {"long", "carried", 20, 4, 1},
                                             {"long", "pending", 24, 4, 1},
                                             s32_field("result", 28),
                                             {"long", "total", 32, 4, 1}};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const shrink_callback_record* s, const shrink_callback_trace* t) {
        f(address(s), address_fn(s->shrink), t->carried, t->new_pending, t->last_result, t->total);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return tracetext_printf(b, "record=0x%x callback=0x%x carried=%d pending=%d result=%d total=%d\n",
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 16),
                                event_record_word<s32>(r, 20), event_record_word<s32>(r, 24),
                                event_record_word<s32>(r, 28), event_record_word<s32>(r, 32));
    }
};

// Nine 4-byte fields from offset 12 end at 12 + 36 = 48. The event passes one pointer to a
// filled-in trace record, and `values` spreads it over the fields.
struct isolate_layout {
    static constexpr event_field fields[] = {s32_field("order", 12),
                                             {"unsigned long", "requested", 16, 4},
                                             {"unsigned long", "scanned", 20, 4},
                                             {"unsigned long", "taken", 24, 4},
                                             {"unsigned long", "block_taken", 28, 4},
                                             {"unsigned long", "block_dirty", 32, 4},
                                             {"unsigned long", "block_failed", 36, 4},
                                             u32_field("mode", 40),
                                             s32_field("file", 44)};
    static constexpr u32 fixed_size = 48;
    template <typename F>
    static void values(F f, const lru_isolate_trace* t) {
        f(t->order, t->requested, t->scanned, t->taken, t->block_taken, t->block_dirty, t->block_failed, t->mode,
          t->file);
    }
};

// Stores the page's address and flags alone; the frame number is worked out at print time, which
// keeps the record at 20 bytes and the firing side cheap.
struct write_page_layout {
    static constexpr event_field fields[] = {pointer_field("page", 12), s32_field("flags", 16)};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const page_record* page, s32 flags) {
        f(address(page), flags);
    }
    // The address is printed twice, as it stands and as a frame number. `scratch` holds the flag
    // names while `b` receives the line.
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        u32 page = event_record_word<u32>(r, 12);
        return tracetext_printf(b, "page=0x%x pfn=%u flags=%s\n", page, frame_of(page),
                                reclaim_flags_text(scratch, event_record_word<s32>(r, 16)));
    }
};

// Six 4-byte fields, 12 + 24 = 36. There is no `values` here because the event's six arguments
// already match the fields one for one; just the printing needs code, for the flag names.
struct shrink_inactive_layout {
    static constexpr event_field fields[] = {s32_field("node", 12),
                                             s32_field("zone", 16),
                                             {"unsigned long", "scanned", 20, 4},
                                             {"unsigned long", "freed", 24, 4},
                                             u32_field("priority", 28),
                                             s32_field("flags", 32)};
    static constexpr u32 fixed_size = 36;
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        return tracetext_printf(b, "node=%d zone=%d scanned=%u freed=%u priority=%u flags=%s\n",
                                event_record_word<s32>(r, 12), event_record_word<s32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24),
                                event_record_word<u32>(r, 28),
                                reclaim_flags_text(scratch, event_record_word<s32>(r, 32)));
    }
};

// The name takes 16 bytes in the record itself, from 16 to 32, and the adjustment follows
// directly. The last `true`, set for no other field here, goes with this one text field.
struct oom_adjust_layout {
    static constexpr event_field fields[] = {s32_field("pid", 12),
                                             {"char[16]", "comm", 16, 16, 0, false, false, true},
                                             s32_field("adjustment", 32)};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const task_record* t, s32 adjustment) {
        f(s32(t->id_number), t->command_name, adjustment);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // `%.16s` stops after 16 characters, so a name that fills its field without a closing zero
        // does not run on into the adjustment.
        return tracetext_printf(b, "pid=%d comm=%.16s adjustment=%d\n", event_record_word<s32>(r, 12),
                                reinterpret_cast<const char*>(r + 16), event_record_word<s32>(r, 32));
    }
};

using thread_sleep_class = event_class<thread_sleep_layout, s32>;
using thread_wake_class = event_class<thread_wake_layout, s32, s32>;
using wake_request_class = event_class<wake_request_layout, s32, u32, s32>;
using reclaim_begin_class = event_class<reclaim_begin_layout, u32, s32, u32>;
using reclaim_end_class = event_class<reclaim_end_layout, u32>;
using shrink_start_class =
    event_class<shrink_start_layout, const shrink_callback_record*, const shrink_callback_trace*>;
using shrink_end_class = event_class<shrink_end_layout, const shrink_callback_record*, const shrink_callback_trace*>;
using isolate_class = event_class<isolate_layout, const lru_isolate_trace*>;
using write_page_class = event_class<write_page_layout, const page_record*, s32>;
using shrink_inactive_class = event_class<shrink_inactive_layout, s32, s32, u32, u32, u32, s32>;
using oom_adjust_class = event_class<oom_adjust_layout, const task_record*, s32>;

// `constinit` makes the compiler reject a family that would need code at start-up, so the families
// are ready before any constructor runs and do not depend on initialisation order.
constinit trace_event_family thread_sleep_family = thread_sleep_class::family(reclaim_system);
constinit trace_event_family thread_wake_family = thread_wake_class::family(reclaim_system);
constinit trace_event_family wake_request_family = wake_request_class::family(reclaim_system);
// One family serves three events, as does the end family below. Those events share record layout
// and printing and differ in name, so a change to the layout reaches all three.
constinit trace_event_family reclaim_begin_family = reclaim_begin_class::family(reclaim_system);
constinit trace_event_family reclaim_end_family = reclaim_end_class::family(reclaim_system);
constinit trace_event_family shrink_start_family = shrink_start_class::family(reclaim_system);
constinit trace_event_family shrink_end_family = shrink_end_class::family(reclaim_system);
constinit trace_event_family isolate_family = isolate_class::family(reclaim_system);
constinit trace_event_family write_page_family = write_page_class::family(reclaim_system);
constinit trace_event_family shrink_inactive_family = shrink_inactive_class::family(reclaim_system);
constinit trace_event_family oom_adjust_family = oom_adjust_class::family("oom");

}  // namespace

// The third argument is a string that itself holds a quoted format and its `REC` arguments. The
// compiler does not look inside, so a renamed field in a layout must be renamed here by hand as
// well.
KERN_TRACE_EVENT(thread_sleep_family, reclaim_thread_sleep, "\"node=%d\", REC->node");
KERN_TRACE_EVENT(thread_wake_family, reclaim_thread_wakeup, "\"node=%d order=%d\", REC->node, REC->order");
KERN_TRACE_EVENT(wake_request_family, reclaim_wake_request,
                 "\"node=%d zone=%d order=%d\", REC->node, REC->zone, REC->order");
// Kept in one macro so that the three begin events cannot drift apart in their format.
#define KERN_RECLAIM_BEGIN_FORMAT \
    "\"order=%d may_write=%d alloc_flags=0x%x\", REC->order, REC->may_write, REC->alloc_flags"
KERN_TRACE_EVENT(reclaim_begin_family, reclaim_direct_begin, KERN_RECLAIM_BEGIN_FORMAT);
KERN_TRACE_EVENT(reclaim_begin_family, reclaim_group_begin, KERN_RECLAIM_BEGIN_FORMAT);
KERN_TRACE_EVENT(reclaim_begin_family, reclaim_soft_begin, KERN_RECLAIM_BEGIN_FORMAT);
// `%lu` suits the declared type "unsigned long" of the field, whose stored size is 4 bytes.
KERN_TRACE_EVENT(reclaim_end_family, reclaim_direct_end, "\"freed=%lu\", REC->freed");
KERN_TRACE_EVENT(reclaim_end_family, reclaim_group_end, "\"freed=%lu\", REC->freed");
KERN_TRACE_EVENT(reclaim_end_family, reclaim_soft_end, "\"freed=%lu\", REC->freed");
// Lists the same fields in the same order as `shrink_start_layout::print`. Addresses are `%p` in
// this text and `0x%x` there, where the value is a plain 32-bit number; a change to one needs the
// matching change in the other.
KERN_TRACE_EVENT(shrink_start_family, reclaim_shrink_start,
                 "\"record=%p callback=%p carried=%ld alloc_flags=0x%x pages_scanned=%lu lru_pages=%lu "
                 "objects=%lu delta=%llu total=%ld\", REC->record, REC->callback, REC->carried, "
                 "REC->alloc_flags, REC->pages_scanned, REC->lru_pages, REC->objects, REC->delta, REC->total");
KERN_TRACE_EVENT(shrink_end_family, reclaim_shrink_end,
                 "\"record=%p callback=%p carried=%ld pending=%ld result=%d total=%ld\", REC->record, "
                 "REC->callback, REC->carried, REC->pending, REC->result, REC->total");
// Used by the zone's and the group's isolation events, which share a family. The layout has no
// print function of its own, so this text and the field list are the two places to keep in step.
#define KERN_RECLAIM_ISOLATE_FORMAT                                                                            \
    "\"order=%d requested=%lu scanned=%lu taken=%lu block_taken=%lu block_dirty=%lu "           \
    "block_failed=%lu mode=%u file=%d\", REC->order, REC->requested, REC->scanned, "          \
    "REC->taken, REC->block_taken, REC->block_dirty, REC->block_failed, REC->mode, "       \
    "REC->file"
KERN_TRACE_EVENT(isolate_family, reclaim_lru_isolate, KERN_RECLAIM_ISOLATE_FORMAT);
KERN_TRACE_EVENT(isolate_family, reclaim_group_lru_isolate, KERN_RECLAIM_ISOLATE_FORMAT);
// Does in text what `frame_of` does in code, but with the record size written as 32. If
// `page_record` changes size, `frame_of` follows through `sizeof` and this number has to be
// edited. The condition on the flags mirrors `reclaim_flags_text`, with "none" for zero.
KERN_TRACE_EVENT(write_page_family, reclaim_write_page,
                 "\"page=%p pfn=%lu flags=%s\", REC->page, (REC->page - page_record_array) / 32, "
                 "(REC->flags) ? print_flags(REC->flags, \"|\", " KERN_RECLAIM_FLAG_NAMES
                 ") : \"none\"");
// The flag table is spliced in by joining adjacent string literals, so the macro must expand to
// literals and nothing else.
KERN_TRACE_EVENT(shrink_inactive_family, reclaim_shrink_inactive,
                 "\"node=%d zone=%d scanned=%lu freed=%lu priority=%d flags=%s\", REC->node, REC->zone, "
                 "REC->scanned, REC->freed, REC->priority, (REC->flags) ? "
                 "print_flags(REC->flags, \"|\", " KERN_RECLAIM_FLAG_NAMES ") : \"none\"");
// `comm` is a plain `%s` in this text, while the layout's own print function limits it to the 16
// bytes of the field.
KERN_TRACE_EVENT(oom_adjust_family, oom_adjust,
                 "\"pid=%d comm=%s adjustment=%d\", REC->pid, REC->comm, REC->adjustment");

}  // namespace kern
