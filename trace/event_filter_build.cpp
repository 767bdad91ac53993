// Postfix list to predicate tree: every operator becomes a predicate, comparisons are leaves,
// and a logical operator takes the two predicates built last as its children. Trees are
// walked without recursion through the parent links (a filter may hold 16383 predicates).
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/assertion.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "trace/event_filter.h"
#include "trace/event_filter_walk.h"

namespace kern {

// Turns the postfix list left by the parser into the predicate tree that filter_match walks.
// event_filter_build counts the operators, allocates one predicate for each, then runs the list
// like a stack machine: comparison_prepare resolves the field and picks a match function by kind
// and width, and a logical operator pops two indexes and links those predicates under itself. The
// links are then checked, runs of one logical operator are folded into flat lists, and the root is
// set last. A dry run uses a scratch predicate and touches no filter, so a caller can ask whether
// a text fits an event's fields.
u32 filter_kind_from_type(const char* type) {
    if (!type || !strstr(type, "char")) return filter_kind_numeric;
    // Tested before the bracket, since a type such as "__data_loc char[]" has both, and its field
    // holds a packed offset and length instead of characters. "char[16]" goes on to the array
    // case; a plain "char" stays numeric.
    if (strstr(type, "__data_loc")) return filter_kind_dyn_string;
    if (strchr(type, '[')) return filter_kind_char_array;
    return filter_kind_numeric;
}

namespace {

const trace_field_record* field_in(list_node* fields, const char* name) {
    // A null list counts as empty, so the common fields can still be found for an event without
    // fields of its own.
    if (!fields) return nullptr;
    list_for_each_entry(f, fields, trace_field_record, link)
        if (strcmp(f->name, name) == 0) return f;
    return nullptr;
}

bool is_logical(s32 op) { return op == filter_op_or || op == filter_op_and; }

// Leaf functions.
template <typename T>
int match_ordered(filter_predicate* pred, void* record) {
    T f;
    // Copied out because the offset need not suit T's alignment.
    memcpy(&f, static_cast<const u8*>(record) + pred->offset, sizeof(T));
    T v = T(pred->value);
    switch (pred->op) {
        case filter_op_lt: return f < v;
        case filter_op_le: return f <= v;
        case filter_op_gt: return f > v;
        case filter_op_ge: return f >= v;
        default: return 0;
    }
}

// Equality depends on the bits alone, so one unsigned version per width serves signed fields too:
// for a 4-byte field, -1 is kept as 64 one bits, cut to 0xffffffff here, and equals the field's
// own bits. negate must be 0 or 1, as it flips the result for !=.
template <typename T>
int match_equal(filter_predicate* pred, void* record) {
    T f;
    memcpy(&f, static_cast<const u8*>(record) + pred->offset, sizeof(T));
    return (f == T(pred->value)) ^ pred->negate;
}

int string_result(filter_predicate* pred, const char* str, size_t len) {
    return int(glob_match(pred->pattern.kind, str, len, pred->pattern.text, size_t(pred->pattern.length))) ^ pred->negate;
}

int filter_match_string(filter_predicate* pred, void* record) {
    const char* s = static_cast<const char*>(record) + pred->offset;
    // The field's size bounds the read: an array filled to its end has no terminator.
    return string_result(pred, s, size_t(pred->pattern.field_length));
}

int filter_match_dyn_string(filter_predicate* pred, void* record) {
    u32 loc;
    memcpy(&loc, static_cast<const u8*>(record) + pred->offset, 4);
    // The low 16 bits are the offset from the record's start, the high 16 the length: 0x00080020
    // means 8 bytes at offset 32.
    const char* s = static_cast<const char*>(record) + (loc & 0xffff);
    return string_result(pred, s, loc >> 16);
}

int filter_match_string_ptr(filter_predicate* pred, void* record) {
    const char* s;
    memcpy(&s, static_cast<const u8*>(record) + pred->offset, sizeof(s));
    // A null pointer counts as a string that does not match, so != and negated patterns accept it.
    if (!s) return pred->negate;
    return string_result(pred, s, strlen(s) + 1);
}

// Used where no record test applies: logical operators, which are decided by their children, and
// function address fields, whose patterns go to the function tracer. It keeps match non-null,
// which leaf_eval checks.
int filter_match_none(filter_predicate*, void*) { return 0; }

// Signedness matters for order: the byte 0xff is -1 or 255. A width other than 1, 2, 4 or 8 gives
// null, which comparison_prepare reports as an invalid operator.
filter_match_fn ordered_fn(u32 size, bool is_signed) {
    switch (size) {
        case 1: return is_signed ? match_ordered<s8> : match_ordered<u8>;
        case 2: return is_signed ? match_ordered<s16> : match_ordered<u16>;
        case 4: return is_signed ? match_ordered<s32> : match_ordered<u32>;
        case 8: return is_signed ? match_ordered<s64> : match_ordered<u64>;
        default: return nullptr;
    }
}

filter_match_fn equal_fn(u32 size) {
    switch (size) {
        case 1: return match_equal<u8>;
        case 2: return match_equal<u16>;
        case 4: return match_equal<u32>;
        case 8: return match_equal<u64>;
        default: return nullptr;
    }
}

// A signed or unsigned 64-bit value in any base the number parser takes.
int value_parse(const char* text, bool is_signed, u64* out) {
    if (!is_signed) return parse_uint64(text, 0, out);
    bool minus = text[0] == '-';
    u64 v;
    int r = parse_uint64(text + (minus || text[0] == '+'), 0, &v);
    if (r) return r;
    // A magnitude of 2^63 is allowed only with a minus sign. The result is kept in two's
    // complement, so "-5" becomes 0xfffffffffffffffb.
    if (v > (minus ? u64(1) << 63 : (u64(1) << 63) - 1)) return -erange;
    *out = minus ? u64(0) - v : v;
    return 0;
}

int build_error(filter_parse_state* ps, s32 code, int err = -einval) {
    ps->last_error = code;
    ps->error_position = 0;
    return err;
}

// The comparison's predicate from its field and value text; 0 or -22 with the error recorded.
int comparison_prepare(list_node* fields, filter_parse_state* ps, s32 op, const char* field_name, const char* value,
                       filter_predicate* pred) {
    const trace_field_record* field = filter_field_find(fields, field_name);
    if (!field) return build_error(ps, filter_err_field_not_found);
    size_t vlen = strnlen(value, filter_max_operand + 1);
    // Holds because operand_add refuses to grow an operand past filter_max_operand characters.
    KERN_ASSERT(vlen <= filter_max_operand);
    memcpy(pred->pattern.text, value, vlen);
    pred->pattern.text[vlen] = 0;
    pred->pattern.length = s32(vlen);
    pred->field = field;
    pred->offset = field->offset;
    pred->op = op;
    pred->negate = 0;
    u32 kind = field->filter_kind;
    if (kind == filter_kind_char_array || kind == filter_kind_dyn_string || kind == filter_kind_string_ptr) {
        if (op != filter_op_glob && op != filter_op_ne && op != filter_op_eq)
            return build_error(ps, filter_err_illegal_field_op);
        // With == and != the text is compared whole, so a "*" in it is an ordinary character; only
        // ~ interprets patterns.
        pred->pattern.kind = glob_full;
        if (op == filter_op_glob) {
            char* search;
            size_t search_len;
            pred->pattern.kind = filter_regex_parse(pred->pattern.text, vlen, &search, &search_len, &pred->negate);
            // search points into the same buffer, so the regions can overlap. "!*ab*" sets negate
            // to 1, gives glob_middle and moves "ab", length 2, to the front.
            memmove(pred->pattern.text, search, search_len);
            pred->pattern.text[search_len] = 0;
            pred->pattern.length = s32(search_len);
        }
        if (kind == filter_kind_char_array) {
            pred->match = filter_match_string;
            pred->pattern.field_length = s32(field->size);
        } else if (kind == filter_kind_dyn_string) {
            pred->match = filter_match_dyn_string;
        } else {
            pred->match = filter_match_string_ptr;
        }
        if (op == filter_op_ne) pred->negate ^= 1;
        return 0;
    }
    if (kind == filter_kind_function_address) {
        if (op == filter_op_glob) return build_error(ps, filter_err_illegal_field_op);
        // The value is not parsed as a number here: it stays in pattern.text, where
        // function_filters_set reads it as a list of function patterns.
        if (strcmp(field->name, filter_function_address_field) != 0) return build_error(ps, filter_err_ip_field_only);
        pred->match = filter_match_none;
        return 0;
    }
    if (op == filter_op_glob) return build_error(ps, filter_err_illegal_field_op);
    u64 v;
    if (value_parse(value, field->is_signed != 0, &v)) return build_error(ps, filter_err_illegal_intval);
    pred->value = v;
    filter_match_fn fn = (op == filter_op_eq || op == filter_op_ne) ? equal_fn(field->size) : ordered_fn(field->size, field->is_signed != 0);
    if (!fn) return build_error(ps, filter_err_invalid_op);
    // A value the field cannot hold would be compared cut to its width: refused. Either
    // reading of the width's bits is taken (a mask in hexadecimal for a signed field).
    if (field->size < 8) {
        // For a 1-byte signed field, -128 to 255 pass, so 0xff is accepted and -129 or 256 is not;
        // for an unsigned one, 0 to 255 pass.
        u32 bits = field->size * 8;
        s64 sv = s64(v);
        bool fits = field->is_signed ? (sv >= -(s64(1) << (bits - 1)) && sv <= (s64(1) << bits) - 1) : v < (u64(1) << bits);
        if (!fits) return build_error(ps, filter_err_illegal_intval);
    }
    pred->match = fn;
    if (op == filter_op_ne) pred->negate = 1;
    return 0;
}

// Every node is visited at most three times (down, up from each child): more steps mean the
// links do not form a tree.
int tree_check(event_filter* filter, filter_predicate* root) {
    u32 steps = 0, limit = 3 * u32(filter->used);
    return filter_tree_walk(filter->predicates, root, [&](filter_predicate*, filter_walk_move) {
        return ++steps > limit ? filter_walk_error : filter_walk_continue;
    });
}

u32 leaves_count(event_filter* filter, filter_predicate* node) {
    u32 n = 0;
    filter_tree_walk(filter->predicates, node, [&](filter_predicate* p, filter_walk_move move) {
        if (move == filter_walk_down && p->left == filter_leaf) n++;
        return filter_walk_continue;
    });
    return n;
}

int fold_node(event_filter* filter, filter_predicate* node) {
    u32 n = leaves_count(filter, node);
    node->folded = static_cast<u16*>(sized_alloc(n * sizeof(u16), alloc_kernel));
    if (!node->folded) return -enomem;
    // On a folded node, value is the length of the folded list, and filter_match reads it as such.
    node->value = n;
    u32 i = 0;
    filter_tree_walk(filter->predicates, node, [&](filter_predicate* p, filter_walk_move move) {
        if (move == filter_walk_down && p->left == filter_leaf) node->folded[i++] = u16(p - filter->predicates);
        return filter_walk_continue;
    });
    return 0;
}

// Folds only the topmost node of each foldable run: filter_walk_parent skips everything beneath
// it, as its list already names all the leaves there. If an allocation fails, lists made earlier
// stay attached and are released with the filter.
int tree_fold(event_filter* filter, filter_predicate* root) {
    int err = 0;
    filter_tree_walk(filter->predicates, root, [&](filter_predicate* p, filter_walk_move move) {
        if (move != filter_walk_down || p->left == filter_leaf) return filter_walk_continue;
        if (!(p->index & filter_foldable)) return filter_walk_continue;
        p->index &= u16(~filter_foldable);
        if ((err = fold_node(filter, p))) return filter_walk_error;
        return filter_walk_parent;
    });
    return err;
}

}  // namespace

// Common fields are searched first, so one of them hides an event's own field of the same name.
const trace_field_record* filter_field_find(list_node* fields, const char* name) {
    const trace_field_record* f = field_in(&common_field_list, name);
    return f ? f : field_in(fields, name);
}

int event_filter_build(list_node* fields, event_filter* filter, filter_parse_state* ps, bool dry_run) {
    u32 operators = 0, logical = 0;
    list_for_each_entry(e, &ps->postfix, filter_postfix_element, link) {
        // Operands take no predicate: "a == 1 && b == 2" counts three operators, one of them
        // logical.
        if (e->op == filter_op_none) continue;
        operators++;
        logical += is_logical(e->op);
    }
    if (operators > filter_max_predicates) return build_error(ps, filter_err_too_many_preds, -enospc);
    // Joining n comparisons takes n - 1 logical operators, so as many or more cannot form a tree.
    // Too few show up later as a depth other than 1.
    if (operators - logical == 0 || logical >= operators - logical) return build_error(ps, filter_err_invalid_filter);

    u16* stack = nullptr;
    u32 depth = 0;
    if (!dry_run) {
        filter->predicates = static_cast<filter_predicate*>(sized_alloc(operators * sizeof(filter_predicate), alloc_kernel | alloc_zero));
        stack = static_cast<u16*>(sized_alloc(operators * sizeof(u16), alloc_kernel));
        if (!filter->predicates || !stack) {
            object_free(stack);
            object_free(filter->predicates);
            // The caller still owns the filter and frees it later, so the pointer must not keep
            // naming freed memory.
            filter->predicates = nullptr;
            return -enomem;
        }
        filter->allocated = s32(operators);
        filter->used = 0;
        for (u32 i = 0; i < operators; i++) filter->predicates[i].match = filter_match_none;
    }

    int err = 0;
    const char* operand1 = nullptr;
    const char* operand2 = nullptr;
    filter_predicate scratch;
    list_for_each_entry(e, &ps->postfix, filter_postfix_element, link) {
        if (e->op == filter_op_none) {
            if (!operand1) {
                operand1 = e->operand;
            } else if (!operand2) {
                operand2 = e->operand;
            } else {
                err = build_error(ps, filter_err_too_many_operands);
                break;
            }
            continue;
        }
        if (!dry_run && u32(filter->used) >= filter_max_predicates) {
            err = build_error(ps, filter_err_too_many_preds, -enospc);
            break;
        }
        filter_predicate* pred = dry_run ? &scratch : &filter->predicates[filter->used];
        memset(pred, 0, sizeof(*pred));
        pred->match = filter_match_none;
        pred->op = e->op;
        if (!is_logical(e->op)) {
            // Both operands must have come since the last comparison; "== 1" has only one and ends
            // here.
            if (!operand1 || !operand2) {
                err = build_error(ps, filter_err_missing_field);
                break;
            }
            if ((err = comparison_prepare(fields, ps, e->op, operand1, operand2, pred))) break;
            operand1 = operand2 = nullptr;
        }
        if (dry_run) continue;
        // Counted only once the comparison was accepted. Cleanup goes by allocated instead, so it
        // covers the slots not reached.
        u16 index = u16(filter->used++);
        pred->index = index;
        if (is_logical(e->op)) {
            if (depth < 2) {
                err = build_error(ps, filter_err_invalid_filter);
                break;
            }
            // The right child was built last and so lies on top; popping in the other order would
            // swap the sides.
            u16 right = stack[--depth], left = stack[--depth];
            filter_predicate* l = &filter->predicates[left];
            filter_predicate* r = &filter->predicates[right];
            pred->left = left;
            pred->right = right;
            l->parent = index;
            // The flag in the parent link records which side the node hangs on.
            r->parent = index | filter_right_child;
            auto fits = [&](filter_predicate* c) {
                // A child fits if it is a comparison or a foldable node with the same operator. "a
                // == 1 && b == 2 && c == 3" gives leaves 0, 1 and 3 under nodes 2 and 4, and node
                // 4 folds to the list 0, 1, 3. In "a == 1 || b == 2 && c == 3" the && node folds
                // but the || above it does not.
                return (c->index & filter_foldable) && (c->left == filter_leaf || c->op == pred->op);
            };
            if (fits(l) && fits(r)) pred->index |= filter_foldable;
        } else {
            pred->left = filter_leaf;
            pred->right = filter_leaf;
            pred->index |= filter_foldable;
        }
        stack[depth++] = index;
    }

    // An operand no comparison took ("a == 1 b") would be dropped silently: refused.
    if (!err && operand1) err = build_error(ps, filter_err_invalid_filter);
    if (!err && !dry_run) {
        // Exactly one tree: leftover predicates mean comparisons no operator joined.
        if (depth != 1) err = build_error(ps, filter_err_invalid_filter);
    }
    filter_predicate* root = (!err && !dry_run) ? &filter->predicates[stack[0]] : nullptr;
    if (root) {
        // Must come before folding, whose walks have no step limit and rely on the links ending.
        if (tree_check(filter, root)) err = build_error(ps, filter_err_invalid_filter);
    }
    if (!err && root) err = tree_fold(filter, root);
    object_free(stack);
    // Set only on success: without a root, filter_match accepts every record.
    if (!err && root) filter->root = root;
    return err;
}

}  // namespace kern
