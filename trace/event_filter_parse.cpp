// Filter text to postfix order (shunting-yard): operands and operators in the order a stack
// machine evaluates them. Comparisons bind more tightly than && and ||, && more than ||, and
// "(" lowest, so that nothing is moved past an open parenthesis.
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "trace/event_filter.h"

namespace kern {

// Reads filter text one character at a time and leaves its operands and operators on ps->postfix
// in evaluation order. Operand characters gather in a buffer that operand_flush copies to the
// list, while operators wait on op_stack until one of lower or equal precedence, a closing
// parenthesis or the end of the text moves them over. Call filter_parse_state_init first, and
// filter_parse_state_clear after success and failure alike, since both lists own their elements.
// "a == 1 || b == 2 && c == 3" becomes a 1 == b 2 == c 3 == && ||.
const filter_operator filter_operators[] = {
    {filter_op_or, "||", 1},  {filter_op_and, "&&", 2}, {filter_op_glob, "~", 4}, {filter_op_ne, "!=", 4},
    {filter_op_eq, "==", 4},  {filter_op_lt, "<", 5},   {filter_op_le, "<=", 5},  {filter_op_gt, ">", 5},
    {filter_op_ge, ">=", 5},  {filter_op_none, "", 0},
};
// precedence_of indexes the table by operator id, so each row must stand at the position of its
// id. This checks only the number of rows.
static_assert(sizeof(filter_operators) / sizeof(filter_operators[0]) == filter_op_none + 1);

namespace {

constexpr s32 open_precedence = 0;

s32 precedence_of(const filter_parse_state* ps, s32 op) {
    if (op == filter_op_open) return open_precedence;
    return ps->ops[op].precedence;
}

// A first character is enough, so an unquoted "!" or "=" inside a value is taken as an operator. A
// pattern such as "!foo" therefore needs quotes.
bool starts_operator(const filter_parse_state* ps, char c) {
    for (const filter_operator* o = ps->ops; o->id != filter_op_none; o++)
        if (o->text[0] == c) return true;
    return false;
}

// The id of the operator text (one or two characters), or filter_op_none.
s32 operator_lookup(const filter_parse_state* ps, char a, char b) {
    for (const filter_operator* o = ps->ops;; o++) {
        if (o->id == filter_op_none) return filter_op_none;
        size_t len = strlen(o->text);
        if (len == 2 && o->text[0] == a && o->text[1] == b) return o->id;
    }
}
s32 operator_lookup_one(const filter_parse_state* ps, char a) {
    for (const filter_operator* o = ps->ops;; o++) {
        if (o->id == filter_op_none) return filter_op_none;
        if (o->text[0] == a && o->text[1] == 0) return o->id;
    }
}

// The operand is copied because the parse buffer is reused for the next one; the element owns the
// copy.
filter_postfix_element* element_new(s32 op, const char* operand) {
    auto* e = static_cast<filter_postfix_element*>(sized_alloc(sizeof(filter_postfix_element), alloc_kernel));
    if (!e) return nullptr;
    e->op = op;
    e->operand = nullptr;
    if (operand) {
        e->operand = string_duplicate(operand, alloc_kernel);
        if (!e->operand) {
            object_free(e);
            return nullptr;
        }
    }
    return e;
}

int postfix_append(filter_parse_state* ps, s32 op, const char* operand) {
    filter_postfix_element* e = element_new(op, operand);
    if (!e) return -enomem;
    list_add_tail(&e->link, &ps->postfix);
    return 0;
}

int stack_push(filter_parse_state* ps, s32 op) {
    filter_postfix_element* e = element_new(op, nullptr);
    if (!e) return -enomem;
    list_add(&e->link, &ps->op_stack);
    return 0;
}

// -1 means an empty stack. It is no valid index for precedence_of, so callers test for emptiness
// first.
s32 stack_top(const filter_parse_state* ps) {
    if (list_empty(&ps->op_stack)) return -1;
    return list_first_entry(&ps->op_stack, filter_postfix_element, link)->op;
}

// Moves the top of the stack to the postfix list.
void stack_move_top(filter_parse_state* ps) {
    // Relinks the same element without allocating, so emptying the stack cannot fail.
    list_move_tail(ps->op_stack.next, &ps->postfix);
}

void stack_drop_top(filter_parse_state* ps) {
    filter_postfix_element* e = list_first_entry(&ps->op_stack, filter_postfix_element, link);
    list_del(&e->link);
    object_free(e);
}

int operand_flush(filter_parse_state* ps) {
    // Tests pending and not the length, so that an empty pair of quotes still yields an empty
    // operand.
    if (!ps->operand.pending) return 0;
    ps->operand.buffer[ps->operand.tail] = 0;
    int r = postfix_append(ps, filter_op_none, ps->operand.buffer);
    ps->operand.tail = 0;
    ps->operand.pending = false;
    return r;
}

int operand_add(filter_parse_state* ps, char c) {
    // Keeps tail at filter_max_operand or less, the highest index where operand_flush writes the
    // terminator.
    if (u32(ps->operand.tail) >= filter_max_operand) return -1;
    ps->operand.buffer[ps->operand.tail++] = c;
    ps->operand.pending = true;
    return 0;
}

int parse_error(filter_parse_state* ps, s32 code) {
    ps->last_error = code;
    ps->error_position = 0;
    return -einval;
}

void elements_free(list_node* list) {
    list_for_each_entry_safe(e, tmp, list, filter_postfix_element, link) {
        list_del(&e->link);
        object_free(e->operand);
        object_free(e);
    }
}

}  // namespace

void filter_parse_state_init(filter_parse_state* ps, const char* text, s32 length) {
    memset(ps, 0, sizeof(*ps));
    ps->ops = filter_operators;
    list_init(&ps->op_stack);
    list_init(&ps->postfix);
    // The text is not copied, so it must stay valid until parsing ends.
    ps->input.text = text;
    ps->input.remaining = length;
}

void filter_parse_state_clear(filter_parse_state* ps) {
    elements_free(&ps->op_stack);
    elements_free(&ps->postfix);
}

int event_filter_parse(filter_parse_state* ps) {
    bool in_quotes = false;
    int r;
    while (ps->input.remaining > 0) {
        char c = ps->input.text[ps->input.position];
        ps->input.position++;
        ps->input.remaining--;
        // Quotes only switch the mode and are not stored: ab"c d" is the single operand abc d.
        if (c == '"') {
            in_quotes = !in_quotes;
            ps->operand.pending = true;
            continue;
        }
        if (in_quotes) {
            if (operand_add(ps, c)) return parse_error(ps, filter_err_operand_too_long);
            continue;
        }
        if (is_blank(c)) {
            if ((r = operand_flush(ps))) return r;
            continue;
        }
        if (starts_operator(ps, c)) {
            char next = ps->input.remaining > 0 ? ps->input.text[ps->input.position] : 0;
            // Two characters are tried first; otherwise "<=" would be read as "<" followed by a
            // stray "=".
            s32 op = operator_lookup(ps, c, next);
            bool two = op != filter_op_none;
            if (!two) op = operator_lookup_one(ps, c);
            if (op == filter_op_none) return parse_error(ps, filter_err_invalid_op);
            // The operand must reach the list before any operator is moved: in "a==1&&b==2" the 1
            // has to precede its ==.
            if ((r = operand_flush(ps))) return r;
            // Equal precedence moves too, which groups from the left: a || b || c is (a || b) ||
            // c.
            while (!list_empty(&ps->op_stack) && precedence_of(ps, stack_top(ps)) >= precedence_of(ps, op))
                stack_move_top(ps);
            if ((r = stack_push(ps, op))) return r;
            if (two) {
                ps->input.position++;
                ps->input.remaining--;
            }
            continue;
        }
        if (c == '(') {
            if ((r = stack_push(ps, filter_op_open))) return r;
            continue;
        }
        if (c == ')') {
            if ((r = operand_flush(ps))) return r;
            // Moves the operators inside the parentheses; the "(" itself is dropped and never
            // reaches the postfix list.
            for (;;) {
                if (list_empty(&ps->op_stack)) return parse_error(ps, filter_err_unbalanced_parens);
                if (stack_top(ps) == filter_op_open) {
                    stack_drop_top(ps);
                    break;
                }
                stack_move_top(ps);
            }
            continue;
        }
        if (operand_add(ps, c)) return parse_error(ps, filter_err_operand_too_long);
    }
    if ((r = operand_flush(ps))) return r;
    while (!list_empty(&ps->op_stack)) {
        // A "(" still on the stack at the end was never closed.
        if (stack_top(ps) == filter_op_open) return parse_error(ps, filter_err_unbalanced_parens);
        stack_move_top(ps);
    }
    return 0;
}

}  // namespace kern
