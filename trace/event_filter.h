#pragma once
// Event filters: a boolean expression over a record's fields, written as text, parsed into
// postfix order, checked, and built into a tree of predicates that matching walks without
// locks or recursion. Inner nodes are || and &&, leaves compare one field with a constant:
//
//   a == 1 && (b < 3 || name ~ "ab*")       postfix: a 1 == b 3 < name ab* ~ || &&
//
//            &&(4)                 each node: parent (bit 15: right child), left, right
//           /     \                a subtree of one logical operator over leaves is folded
//      ==(0)      ||(3)            into a flat list of its leaves (here the ||,
//                /     \           with its two leaves)
//             <(1)     ~(2)
#include "base/lib/list.h"
#include "base/types.h"
#include "trace/event_filter_glob.h"
#include "trace/trace_event.h"
#include "trace/trace_record.h"

namespace kern {

enum filter_op_id : s32 {
    filter_op_or = 0,
    filter_op_and = 1,
    filter_op_glob = 2,
    filter_op_ne = 3,
    filter_op_eq = 4,
    filter_op_lt = 5,
    filter_op_le = 6,
    filter_op_gt = 7,
    filter_op_ge = 8,
    filter_op_none = 9,    // an operand in the postfix list; ends the table
    filter_op_open = 10,   // "(" on the stack only
};

enum filter_error_code : s32 {
    filter_err_none = 0,
    filter_err_invalid_op = 1,
    filter_err_unbalanced_parens = 2,
    filter_err_too_many_operands = 3,
    filter_err_operand_too_long = 4,
    filter_err_field_not_found = 5,
    filter_err_illegal_field_op = 6,
    filter_err_illegal_intval = 7,
    filter_err_bad_subsys_filter = 8,
    filter_err_too_many_preds = 9,
    filter_err_missing_field = 10,
    filter_err_invalid_filter = 11,
    filter_err_ip_field_only = 12,
};

constexpr u32 filter_max_operand = 255;
constexpr u32 filter_max_predicates = 16383;
constexpr u16 filter_leaf = 0xffff;
constexpr u16 filter_right_child = 0x8000;
constexpr u16 filter_foldable = 0x8000;
// The function-record event's address field: the only name such a field may be compared under.
inline constexpr const char filter_function_address_field[] = "ip";

struct filter_operator {
    s32 id;
    const char* text;
    s32 precedence;
};
extern const filter_operator filter_operators[];

struct filter_postfix_element {
    list_node link;
    s32 op;
    char* operand;   // own copy, for op == filter_op_none
};

struct filter_parse_state {
    const filter_operator* ops;
    list_node op_stack;      // filter_postfix_element, top first
    list_node postfix;
    s32 last_error;
    s32 error_position;
    struct {
        const char* text;
        s32 remaining;
        s32 position;
    } input;
    struct {
        char buffer[filter_max_operand + 1];
        s32 tail;
        bool pending;        // a quote opens an operand even when it stays empty
    } operand;
};

struct filter_predicate;
using filter_match_fn = int (*)(filter_predicate* pred, void* record);

struct filter_pattern {
    char text[filter_max_operand + 1];
    s32 length;
    s32 field_length;
    glob_kind kind;
};

struct filter_predicate {
    filter_match_fn match;
    u64 value;                      // a folded node: how many leaves it holds
    filter_pattern pattern;
    u16* folded;                    // the folded leaves' indexes
    const trace_field_record* field;
    u32 offset;
    s32 negate;
    s32 op;
    u16 index;                      // bit 15 while the node may be folded
    u16 parent;                     // bit 15 when the right child
    u16 left;                       // filter_leaf for a comparison
    u16 right;
};

struct event_filter {
    s32 allocated;
    s32 used;
    filter_predicate* predicates;
    filter_predicate* root;
    char* text;                     // the text written, then any error report
};

// Parsing and building (the parse state is the caller's; filter_parse_state_init before and
// filter_parse_state_clear after).
void filter_parse_state_init(filter_parse_state* ps, const char* text, s32 length);
void filter_parse_state_clear(filter_parse_state* ps);
// 0, -22 with the error recorded in the state, -12.
int event_filter_parse(filter_parse_state* ps);
// Checks the postfix list against the fields (the common header's, then the given list) and,
// unless a dry run, builds the predicate tree into the filter. 0, -22, -28, -12.
int event_filter_build(list_node* fields, event_filter* filter, filter_parse_state* ps, bool dry_run);
// The field's filter kind from its type text.
u32 filter_kind_from_type(const char* type);
// A field by name: the common header's, then the list's; null when neither has it.
const trace_field_record* filter_field_find(list_node* fields, const char* name);

// 1 when the record matches (no filter, no predicates or no root match everything), else 0.
int filter_match(event_filter* filter, void* record);

// Whole filters over an event's fields (null: the common header's only). The filter is
// returned in every case, holding the text and, with reporting, the error report.
int event_filter_create_fields(list_node* fields, const char* text, bool report, event_filter** out);
int event_filter_create(trace_event_desc* event, const char* text, bool report, event_filter** out);
void event_filter_free(event_filter* filter);
// Appends the caret line and the message of the recorded error to the filter's text.
void filter_error_append(event_filter* filter, filter_parse_state* ps);
const char* filter_error_message(s32 code);

// Filter files (each under trace_event_mutex). "0" removes the filter.
int event_filter_apply(trace_event_desc* event, const char* text);
int system_filter_apply(event_system_record* system, const char* text);
// The text into buf (at most size bytes with the terminator); the length written.
size_t event_filter_show(trace_event_desc* event, char* buf, size_t size);
size_t system_filter_show(event_system_record* system, char* buf, size_t size);
void event_filter_destroy(trace_event_desc* event);

// Performance events that take a trace event as their source.
struct fnhook_ops;
// 0, -22 (no trace event), -17 (a filter is set already), or the build's error. For the
// function-record event the filter instead selects the functions `fn_ops` traces.
int event_filter_set_for_counter(trace_event_desc* source, event_filter** slot, fnhook_ops* fn_ops, const char* text);
void counter_filter_free(event_filter** slot);
// The function tracer's record event (a test may stand another in).
extern trace_event_desc* function_record_event;

}  // namespace kern
