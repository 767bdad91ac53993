// The allocators' trace events: the object allocator's allocations and frees, and the page
// allocator's frees, allocations, zone-lock takes, per-CPU drains and fallback steals. Every
// field is a 4-byte word after the common header; page classes print the frame number after
// the block, flag words print as names.
#include "memory/pages/alloc_trace.h"

#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "trace/events/event_class.h"
#include "trace/trace_text.h"

namespace kern {

// Twelve points are defined here under the names that alloc_trace.h declares, and each has its
// KERN_TRACE_EVENT at the end under the same name. Between the two stand the layouts: one
// describes a record's fields, turns a site's arguments into words and prints the record back. An
// event class and a family wrap each layout, and events with the same arguments and text share a
// family. A new event needs its declaration, its definition, a family and a KERN_TRACE_EVENT.
KERN_TRACEPOINT_DEFINE(sized_alloc);
KERN_TRACEPOINT_DEFINE(cache_alloc);
KERN_TRACEPOINT_DEFINE(sized_alloc_node);
KERN_TRACEPOINT_DEFINE(cache_alloc_node);
KERN_TRACEPOINT_DEFINE(block_free);
KERN_TRACEPOINT_DEFINE(cache_free);
KERN_TRACEPOINT_DEFINE(page_free);
KERN_TRACEPOINT_DEFINE(page_free_batched);
KERN_TRACEPOINT_DEFINE(page_alloc);
KERN_TRACEPOINT_DEFINE(page_take);
KERN_TRACEPOINT_DEFINE(page_drain);
KERN_TRACEPOINT_DEFINE(page_fallback);

namespace {

// The system name that all nine families below are given.
constexpr const char* alloc_system = "alloc";

// The three helpers fix the size at 4 bytes, so a layout states only type, name and offset.
// Offsets are written by hand: the common header takes bytes 0 to 11, the first field starts at 12
// and each further one 4 bytes on.
constexpr event_field pointer(const char* type, const char* name, u16 offset) {
    return {type, name, offset, 4, 0, false, true};
}
constexpr event_field word(const char* type, const char* name, u16 offset) { return {type, name, offset, 4}; }
// The trailing 1 marks the field as signed; word() leaves it at its default. The layout's print
// must read such a field as s32, or -1 would show as 4294967295.
constexpr event_field signed_word(const char* type, const char* name, u16 offset) { return {type, name, offset, 4, 1}; }

// Pointers are recorded as numbers and not followed when the record is printed, so the object or
// block may be long gone by then.
u32 address(const void* p) { return u32(uptr(p)); }

// Composite words first, so a plain kernel request reads as one name; bits without a name
// print as a number after the names.
#define KERN_ALLOC_BIT_NAMES                                                                                    \
    {alloc_dma, "dma"}, {alloc_highmem, "highmem"}, {alloc_dma32, "dma32"}, {alloc_movable, "movable"},         \
        {alloc_may_sleep, "wait"}, {alloc_high_priority, "high"}, {alloc_may_io, "io"}, {alloc_may_fs, "fs"},   \
        {alloc_cold, "cold"}, {alloc_no_warn, "nowarn"}, {alloc_repeat, "repeat"}, {alloc_no_fail, "nofail"},   \
        {alloc_no_retry, "noretry"}, {alloc_compound, "compound"}, {alloc_zero, "zero"},                        \
        {alloc_no_reserves, "noreserves"}, {alloc_hardwall, "hardwall"}, {alloc_this_node, "thisnode"},         \
        {alloc_reclaimable, "reclaimable"}, {alloc_no_kswapd, "noreclaimer"}, {alloc_write, "write"}
// Order matters: with kernel ahead of its single bits, 0x80d0 reads kernel|zero and not
// wait|io|fs|zero. The {0, nullptr} entry ends the table and must stay last.
constexpr tracetext_flag object_flag_names[] = {
    {alloc_kernel, "kernel"}, {alloc_atomic, "atomic"}, KERN_ALLOC_BIT_NAMES, {0, nullptr}};
// Larger composites come first because each contains the next: 0x200da is 0xd0 with highmem,
// movable and hardwall, and 0xd2 is 0xd0 with highmem. Were kernel listed first, it would take its
// bits out of a user_movable request and the longer name could not match.
constexpr tracetext_flag page_flag_names[] = {{0x200da, "user_movable"}, {alloc_kernel_high, "kernel_high"},
                                              {alloc_kernel, "kernel"},   {alloc_atomic, "atomic"},
                                              KERN_ALLOC_BIT_NAMES,       {0, nullptr}};
#undef KERN_ALLOC_BIT_NAMES
// The same names as KERN_ALLOC_BIT_NAMES, as text for the events' format strings. The bits have to
// be spelled as numbers, since a constant's name inside a string literal is not replaced by its
// value. Nothing ties the two lists together at build time, so a changed, added or reordered bit
// must be edited in both.
#define KERN_ALLOC_BIT_FORMAT                                                                                   \
    "{0x1, \"dma\"}, {0x2, \"highmem\"}, {0x4, \"dma32\"}, {0x8, \"movable\"}, {0x10, \"wait\"}, "              \
    "{0x20, \"high\"}, {0x40, \"io\"}, {0x80, \"fs\"}, {0x100, \"cold\"}, {0x200, \"nowarn\"}, "                 \
    "{0x400, \"repeat\"}, {0x800, \"nofail\"}, {0x1000, \"noretry\"}, {0x4000, \"compound\"}, "                 \
    "{0x8000, \"zero\"}, {0x10000, \"noreserves\"}, {0x20000, \"hardwall\"}, {0x40000, \"thisnode\"}, "         \
    "{0x80000, \"reclaimable\"}, {0x400000, \"noreclaimer\"}, {0x1000000, \"write\"}"
// Composites lead here in the same order as in object_flag_names, so that both renderings pick the
// same names.
#define KERN_OBJECT_FLAG_FORMAT "{0xd0, \"kernel\"}, {0x20, \"atomic\"}, " KERN_ALLOC_BIT_FORMAT
// Follows page_flag_names in the same way, with the two composites that object events do not name:
// 0xd2 is kernel_high here but kernel|highmem in an object event.
#define KERN_PAGE_FLAG_FORMAT \
    "{0x200da, \"user_movable\"}, {0xd2, \"kernel_high\"}, {0xd0, \"kernel\"}, {0x20, \"atomic\"}, " KERN_ALLOC_BIT_FORMAT

// The names are assembled in `scratch`, apart from the line's own buffer, because the result is an
// argument of the printf that writes that line. A word of 0 has no bits to name and gives "none",
// leaving `scratch` untouched.
const char* flag_text(tracetext_buffer* scratch, u32 flags, const tracetext_flag* names) {
    return flags ? tracetext_print_flags(scratch, "|", flags, names) : "none";
}

// A block's frame from its record's place in the record array; a null block has none.
int print_block(tracetext_buffer* b, u32 block) {
    // Without this test a null block would have the array's base subtracted from 0, wrap around
    // and print as a large, plausible frame number.
    if (!block) return tracetext_printf(b, "page=0x0 pfn=none");
    // The byte distance divided by the record size is the index, and the index is the frame number
    // because bring-up starts the array at frame 0. A block three records past the base gives pfn
    // 3.
    u32 pfn = (block - u32(uptr(page_record_base))) / u32(sizeof(page_record));
    return tracetext_printf(b, "page=0x%x pfn=%u", block, pfn);
}

// Three parts of a layout must agree: `fields` gives names and offsets, `values` passes one word
// per field in the same order, and `print` reads the words back at those offsets. `fixed_size` is
// the last offset plus 4, here 28 + 4 = 32. Moving or adding a field means changing all of them,
// and the format text too.
struct object_alloc_layout {
    static constexpr event_field fields[] = {pointer("unsigned long", "caller", 12), pointer("const void*", "object", 16),
                                             word("size_t", "bytes_asked", 20), word("size_t", "bytes_given", 24),
                                             word("u32", "flags", 28)};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const void* caller, const void* object, u32 asked, u32 given, allocation_flags flags) {
        f(address(caller), address(object), asked, given, flags);
    }
    // A layout with a flags word takes a scratch buffer for the names; those without one take only
    // the output buffer and the record.
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        return tracetext_printf(b, "caller=0x%x object=0x%x bytes_asked=%u bytes_given=%u flags=%s\n",
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24),
                                flag_text(scratch, event_record_word<u32>(r, 28), object_flag_names));
    }
};
// The words up to offset 28 match object_alloc_layout; the node follows at 32, signed, and brings
// the size to 36.
struct object_alloc_node_layout {
    static constexpr event_field fields[] = {pointer("unsigned long", "caller", 12), pointer("const void*", "object", 16),
                                             word("size_t", "bytes_asked", 20), word("size_t", "bytes_given", 24),
                                             word("u32", "flags", 28),              signed_word("int", "node", 32)};
    static constexpr u32 fixed_size = 36;
    template <typename F>
    static void values(F f, const void* caller, const void* object, u32 asked, u32 given, allocation_flags flags,
                       s32 node) {
        f(address(caller), address(object), asked, given, flags, node);
    }
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        return tracetext_printf(b, "caller=0x%x object=0x%x bytes_asked=%u bytes_given=%u flags=%s node=%d\n",
                                event_record_word<u32>(r, 12), event_record_word<u32>(r, 16),
                                event_record_word<u32>(r, 20), event_record_word<u32>(r, 24),
                                flag_text(scratch, event_record_word<u32>(r, 28), object_flag_names),
                                event_record_word<s32>(r, 32));
    }
};
// Carries no size, so a reader who wants the bytes freed has to match the object's address with an
// earlier allocation event.
struct object_free_layout {
    static constexpr event_field fields[] = {pointer("unsigned long", "caller", 12), pointer("const void*", "object", 16)};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const void* caller, const void* object) {
        f(address(caller), address(object));
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return tracetext_printf(b, "caller=0x%x object=0x%x\n", event_record_word<u32>(r, 12),
                                event_record_word<u32>(r, 16));
    }
};
// The order is a power of two of frames: order=3 means the eight frames that start at the printed
// pfn.
struct page_free_layout {
    static constexpr event_field fields[] = {pointer("struct page*", "page", 12), word("unsigned int", "order", 16)};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const page_record* block, u32 order) {
        f(address(block), order);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        // The line is written in two steps, and a zero result from print_block skips the second
        // and becomes the result of the whole print. The other page layouts chain their prints in
        // the same way.
        return print_block(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, " order=%u\n", event_record_word<u32>(r, 16));
    }
};
// As long as a page_free record, but the word at 16 is the signed cold value and not an order, so
// it needs its own layout.
struct page_free_batched_layout {
    static constexpr event_field fields[] = {pointer("struct page*", "page", 12), signed_word("int", "cold", 16)};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const page_record* page, s32 cold) {
        f(address(page), cold);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        return print_block(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, " cold=%d\n", event_record_word<s32>(r, 16));
    }
};
// The block may be null, and the line then starts with page=0x0 pfn=none while order, flags and
// type still tell what was asked for.
struct page_alloc_layout {
    static constexpr event_field fields[] = {pointer("struct page*", "page", 12), word("unsigned int", "order", 16),
                                             word("u32", "flags", 20), signed_word("int", "type", 24)};
    static constexpr u32 fixed_size = 28;
    template <typename F>
    static void values(F f, const page_record* block, u32 order, allocation_flags flags, s32 type) {
        f(address(block), order, flags, type);
    }
    static int print(tracetext_buffer* b, tracetext_buffer* scratch, const u8* r) {
        return print_block(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, " order=%u flags=%s type=%d\n", event_record_word<u32>(r, 16),
                                flag_text(scratch, event_record_word<u32>(r, 20), page_flag_names),
                                event_record_word<s32>(r, 24));
    }
};
struct page_layout {
    static constexpr event_field fields[] = {pointer("struct page*", "page", 12), word("unsigned int", "order", 16),
                                             signed_word("int", "type", 20)};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const page_record* block, u32 order, s32 type) {
        f(address(block), order, type);
    }
    // A take of order 0 is a CPU list's refill.
    static int print(tracetext_buffer* b, const u8* r) {
        // The refill flag is not stored in the record; it is worked out from the order at print
        // time, and page_take's format text repeats the same test.
        u32 order = event_record_word<u32>(r, 16);
        return print_block(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, " order=%u type=%d refill=%d\n", order, event_record_word<s32>(r, 20), order == 0);
    }
};
// The drain's own line: no refill flag.
struct page_drain_layout : page_layout {
    // Hides the print inherited from page_layout, while fields, size and values stay shared. The
    // functions are static, so the choice falls at compile time by the layout type given to
    // event_class; that is why drains have a class and a family of their own.
    static int print(tracetext_buffer* b, const u8* r) {
        return print_block(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, " order=%u type=%d\n", event_record_word<u32>(r, 16), event_record_word<s32>(r, 20));
    }
};
// Only what was asked and what was taken is recorded; block_order, split and same_type are derived
// when the line is printed.
struct page_fallback_layout {
    static constexpr event_field fields[] = {pointer("struct page*", "page", 12), signed_word("int", "order", 16),
                                             signed_word("int", "taken_order", 20), signed_word("int", "type", 24),
                                             signed_word("int", "taken_type", 28)};
    static constexpr u32 fixed_size = 32;
    template <typename F>
    static void values(F f, const page_record* block, s32 order, s32 taken_order, s32 type, s32 taken_type) {
        f(address(block), order, taken_order, type, taken_type);
    }
    static int print(tracetext_buffer* b, const u8* r) {
        s32 taken_order = event_record_word<s32>(r, 20);
        s32 type = event_record_word<s32>(r, 24), taken_type = event_record_word<s32>(r, 28);
        // split is 1 when the block taken is smaller than a page block. With a block order of 9,
        // taken_order=4 gives split=1, while 9 and 10 give split=0.
        return print_block(b, event_record_word<u32>(r, 12)) &&
               tracetext_printf(b, " order=%d taken_order=%d block_order=%d type=%d taken_type=%d split=%d same_type=%d\n",
                                event_record_word<s32>(r, 16), taken_order, page_block_order, type, taken_type,
                                taken_order < page_block_order, type == taken_type);
    }
};

using object_alloc_class = event_class<object_alloc_layout, const void*, const void*, u32, u32, allocation_flags>;
using object_alloc_node_class =
    event_class<object_alloc_node_layout, const void*, const void*, u32, u32, allocation_flags, s32>;
using object_free_class = event_class<object_free_layout, const void*, const void*>;
using page_free_class = event_class<page_free_layout, const page_record*, u32>;
using page_free_batched_class = event_class<page_free_batched_layout, const page_record*, s32>;
using page_alloc_class = event_class<page_alloc_layout, const page_record*, u32, allocation_flags, s32>;
using page_class = event_class<page_layout, const page_record*, u32, s32>;
using page_drain_class = event_class<page_drain_layout, const page_record*, u32, s32>;
using page_fallback_class = event_class<page_fallback_layout, const page_record*, s32, s32, s32, s32>;

// constinit makes the build fail unless a family can be set up at compile time, so none of them
// depends on the order in which constructors run. The first three families serve two events each,
// the other six one each.
constinit trace_event_family object_alloc_family = object_alloc_class::family(alloc_system);
constinit trace_event_family object_alloc_node_family = object_alloc_node_class::family(alloc_system);
constinit trace_event_family object_free_family = object_free_class::family(alloc_system);
constinit trace_event_family page_free_family = page_free_class::family(alloc_system);
constinit trace_event_family page_free_batched_family = page_free_batched_class::family(alloc_system);
constinit trace_event_family page_alloc_family = page_alloc_class::family(alloc_system);
constinit trace_event_family page_family = page_class::family(alloc_system);
constinit trace_event_family page_drain_family = page_drain_class::family(alloc_system);
constinit trace_event_family page_fallback_family = page_fallback_class::family(alloc_system);

}  // namespace

// Format text that describes the line print writes, for use on the raw record. Each REC-> name
// must be spelled as in the layout's `fields`, and the wording should change together with print.
#define KERN_OBJECT_ALLOC_FORMAT                                                                           \
    "\"caller=%lx object=%p bytes_asked=%zu bytes_given=%zu flags=%s\", REC->caller, REC->object, "        \
    "REC->bytes_asked, REC->bytes_given, REC->flags ? print_flags(REC->flags, \"|\", " KERN_OBJECT_FLAG_FORMAT \
    ") : \"none\""
#define KERN_OBJECT_ALLOC_NODE_FORMAT                                                                      \
    "\"caller=%lx object=%p bytes_asked=%zu bytes_given=%zu flags=%s node=%d\", REC->caller, REC->object, " \
    "REC->bytes_asked, REC->bytes_given, REC->flags ? print_flags(REC->flags, \"|\", " KERN_OBJECT_FLAG_FORMAT \
    ") : \"none\", REC->node"
#define KERN_OBJECT_FREE_FORMAT "\"caller=%lx object=%p\", REC->caller, REC->object"
// REC->page has the type struct page*, so the subtraction already counts records and needs no
// division. A null page yields 0 here, where print_block writes "none"; the page value tells it
// from frame 0.
#define KERN_PAGE_PFN "REC->page ? (REC->page - page_records) : 0"

// Both events of a pair use the same family and the same text, so their lines differ only in the
// event they belong to.
KERN_TRACE_EVENT(object_alloc_family, sized_alloc, KERN_OBJECT_ALLOC_FORMAT);
KERN_TRACE_EVENT(object_alloc_family, cache_alloc, KERN_OBJECT_ALLOC_FORMAT);
KERN_TRACE_EVENT(object_alloc_node_family, sized_alloc_node, KERN_OBJECT_ALLOC_NODE_FORMAT);
KERN_TRACE_EVENT(object_alloc_node_family, cache_alloc_node, KERN_OBJECT_ALLOC_NODE_FORMAT);
KERN_TRACE_EVENT(object_free_family, block_free, KERN_OBJECT_FREE_FORMAT);
KERN_TRACE_EVENT(object_free_family, cache_free, KERN_OBJECT_FREE_FORMAT);
KERN_TRACE_EVENT(page_free_family, page_free,
                 "\"page=%p pfn=%lu order=%u\", REC->page, " KERN_PAGE_PFN ", REC->order");
KERN_TRACE_EVENT(page_free_batched_family, page_free_batched,
                 "\"page=%p pfn=%lu cold=%d\", REC->page, " KERN_PAGE_PFN ", REC->cold");
KERN_TRACE_EVENT(page_alloc_family, page_alloc,
                 "\"page=%p pfn=%lu order=%u flags=%s type=%d\", REC->page, " KERN_PAGE_PFN
                 ", REC->order, REC->flags ? print_flags(REC->flags, \"|\", " KERN_PAGE_FLAG_FORMAT
                 ") : \"none\", REC->type");
// The record has no refill field to name, so the text computes it from REC->order.
KERN_TRACE_EVENT(page_family, page_take,
                 "\"page=%p pfn=%lu order=%u type=%d refill=%d\", REC->page, " KERN_PAGE_PFN
                 ", REC->order, REC->type, REC->order == 0");
KERN_TRACE_EVENT(page_drain_family, page_drain,
                 "\"page=%p pfn=%lu order=%u type=%d\", REC->page, " KERN_PAGE_PFN ", REC->order, REC->type");
// The 9 appears twice as a literal, for block_order and in the split test, whereas print uses
// page_block_order. If that constant changes, both places must follow.
KERN_TRACE_EVENT(page_fallback_family, page_fallback,
                 "\"page=%p pfn=%lu order=%d taken_order=%d block_order=9 type=%d taken_type=%d split=%d "
                 "same_type=%d\", REC->page, " KERN_PAGE_PFN
                 ", REC->order, REC->taken_order, REC->type, REC->taken_type, REC->taken_order < 9, "
                 "REC->type == REC->taken_type");

}  // namespace kern
