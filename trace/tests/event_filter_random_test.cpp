// Random filter expressions against a naive evaluator written here: random trees of && and ||
// over comparisons of every numeric width and signedness and string globs, printed with only
// the parentheses precedence needs (and some spare ones), built, and matched against random
// records; every verdict must equal the tree's own.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "memory/host/testing/fake_node.h"
#include "trace/event_filter.h"
#include "trace/tests/filter_fixture.h"

namespace kern {
namespace {

using filter_test::record;

// An operator node has both children. A leaf has neither, and uses value for a numeric field or
// pattern for comm; text() tells the two apart by left, eval() by op.
struct node {
    int op;  // filter_op_*
    std::unique_ptr<node> left, right;
    int field = 0;  // leaves: index into numeric_fields, or -1 for comm
    s64 value = 0;
    std::string pattern;
};

struct numeric_field {
    const char* name;
    bool is_signed;
    int bits;
};
// The order is shared: a leaf's field number indexes this table and also picks the case in
// field_value().
const numeric_field numeric_fields[] = {{"num", true, 32}, {"small", false, 8}, {"mid", false, 16},
                                        {"big", false, 64}, {"sb", true, 8},     {"wide", true, 64}};

s64 field_value(const record& r, int f) {
    switch (f) {
        case 0: return r.num;
        case 1: return r.small;
        case 2: return r.mid;
        case 3: return s64(r.big);
        case 4: return r.sb;
        default: return r.wide;
    }
}

// Leaves and records draw from the same seven values, so equality is often true: an unsigned field
// equals a leaf's value about once in seven. 127 and 255 are the largest signed and unsigned
// bytes.
const s64 pool[] = {0, 1, 2, 7, 100, 127, 255};

struct generator {
    std::mt19937 rng;
    explicit generator(u32 seed) : rng(seed) {}
    u32 pick(u32 n) { return rng() % n; }

    // Depth 0 forces a leaf, and above it a node is a leaf one time in three. Depth 2 therefore
    // gives at most four comparisons.
    std::unique_ptr<node> tree(int depth) {
        auto n = std::make_unique<node>();
        if (depth == 0 || pick(3) == 0) {
            if (pick(5) == 0) {
                n->field = -1;
                static const char* const pats[] = {"bash", "ba*", "*sh", "*as*", "!b*", "sshd", "*", "s*h"};
                n->pattern = pats[pick(8)];
                n->op = pick(3) == 0 ? filter_op_glob : (pick(2) ? filter_op_eq : filter_op_ne);
                // eval() compares == and != against the whole string, so patterns with a star or a
                // leading ! are kept for ~ alone.
                if (n->op != filter_op_glob && (n->pattern.find('*') != std::string::npos || n->pattern[0] == '!'))
                    n->pattern = "bash";
            } else {
                n->field = int(pick(6));
                // Needs the six comparison operators to have consecutive values starting at
                // filter_op_ne.
                n->op = filter_op_ne + int(pick(6));  // != == < <= > >=
                s64 v = pool[pick(7)];
                // Negative values stop at -127, which fits the narrowest signed field, while a
                // positive 255 is kept even for sb.
                if (numeric_fields[n->field].is_signed && pick(2)) v = -(v > 127 ? 127 : v);
                n->value = v;
            }
            return n;
        }
        n->op = pick(2) ? filter_op_and : filter_op_or;
        n->left = tree(depth - 1);
        n->right = tree(depth - 1);
        return n;
    }

    // parent_op is the operator around this subtree, -1 at the root. Grouping under the same
    // operator is dropped: a || (b || c) prints as a || b || c, which has the same verdict.
    std::string text(const node* n, int parent_op) {
        std::string t;
        if (!n->left) {
            // Indexed by the operator's value, so it must follow the order of the filter_op_*
            // constants.
            const char* ops[] = {"||", "&&", "~", "!=", "==", "<", "<=", ">", ">="};
            std::string name = n->field < 0 ? "comm" : numeric_fields[n->field].name;
            std::string value = n->field < 0 ? "\"" + n->pattern + "\"" : std::to_string(n->value);
            t = name + (pick(2) ? " " : "") + ops[n->op] + (pick(2) ? " " : "") + value;
        } else {
            t = text(n->left.get(), n->op) + (n->op == filter_op_and ? " && " : " || ") + text(n->right.get(), n->op);
        }
        // Printed bare, (a || b) && c would be read as a || (b && c). An && below || binds tighter
        // already.
        bool needed = n->left && parent_op == filter_op_and && n->op == filter_op_or;
        if (needed || pick(6) == 0) t = "(" + t + ")";
        return t;
    }

    record make_record() {
        static const char* const comms[] = {"bash", "sshd", "basher", "sh", ""};
        // The narrowing casts wrap: as s8, 255 becomes -1 and -255 becomes 1.
        record r = filter_test::make(1, s32(pool[pick(7)] * (pick(2) ? 1 : -1)), u8(pool[pick(7)]), u16(pool[pick(7)]),
                                     u64(pool[pick(7)]), comms[pick(5)], "n", "p", s8(pool[pick(7)] * (pick(2) ? 1 : -1)),
                                     pool[pick(7)] * (pick(2) ? 1 : -1));
        return r;
    }
};

// Returns the match before negation and leaves it to the caller to apply the !.
bool glob(const std::string& pat_in, const std::string& s, bool* negated) {
    std::string p = pat_in;
    *negated = false;
    if (!p.empty() && p[0] == '!') {
        *negated = true;
        p = p.substr(1);
    }
    bool star_front = !p.empty() && p[0] == '*';
    // The leading star goes first, so that find() sees only a later one. Whatever follows that one
    // is dropped: "s*h" becomes a front match of "s" and accepts "sshd". A lone "*" leaves an
    // empty end match, true for every string.
    if (star_front) p = p.substr(1);
    size_t star = p.find('*');
    bool star_back = star != std::string::npos;
    if (star_back) p = p.substr(0, star);
    if (star_front && star_back) return s.find(p) != std::string::npos;
    if (star_front) return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
    if (star_back) return s.compare(0, p.size(), p) == 0;
    return s == p;
}

bool eval(const node* n, const record& r) {
    if (n->op == filter_op_and) return eval(n->left.get(), r) && eval(n->right.get(), r);
    if (n->op == filter_op_or) return eval(n->left.get(), r) || eval(n->right.get(), r);
    if (n->field < 0) {
        // Bounded by the array, in case the name fills it without a terminator.
        std::string comm(r.comm, strnlen(r.comm, sizeof(r.comm)));
        if (n->op == filter_op_glob) {
            bool neg;
            bool m = glob(n->pattern, comm, &neg);
            return m != neg;
        }
        return (comm == n->pattern) == (n->op == filter_op_eq);
    }
    const numeric_field& f = numeric_fields[n->field];
    s64 fv = field_value(r, n->field);
    // For sb == 255 the shifts by 56 bits up and down turn the value into -1, so a record with sb
    // = -1 matches.
    s64 v = n->value;
    // A value past the signed range of a narrow signed field is read as the width's bits.
    if (f.is_signed && f.bits < 64) v = (v << (64 - f.bits)) >> (64 - f.bits);
    // Compare in the field's own type: unsigned fields see a value as its bits of that width.
    auto cmp = [&](auto a, auto b) {
        switch (n->op) {
            case filter_op_eq: return a == b;
            case filter_op_ne: return a != b;
            case filter_op_lt: return a < b;
            case filter_op_le: return a <= b;
            case filter_op_gt: return a > b;
            default: return a >= b;
        }
    };
    // The type decides the order: as u64, -1 would be the largest value instead of one below 0.
    if (f.is_signed) return cmp(fv, v);
    return cmp(u64(fv), u64(v));
}

class event_filter_random_test : public fake_slab_test {
protected:
    filter_test::fields fields;
};

// The fixed seed repeats the same random sequence on each run. Depths go from 1 to 6, a hundred
// trees each, and 12 records per tree give 7200 verdicts.
TEST_F(event_filter_random_test, random_expressions_match_a_naive_evaluator) {
    generator g(20261230);
    int built = 0;
    for (int round = 0; round < 600; round++) {
        std::unique_ptr<node> t = g.tree(1 + round % 6);
        std::string text = g.text(t.get(), -1);
        event_filter* f;
        int r = event_filter_create_fields(&fields.head, text.c_str(), true, &f);
        // On a refusal the filter's text, when there is one, carries the error report, so it is
        // printed beside the expression.
        ASSERT_EQ(r, 0) << text << "\n" << (f && f->text ? f->text : "");
        built++;
        for (int k = 0; k < 12; k++) {
            record rec = g.make_record();
            ASSERT_EQ(filter_match(f, &rec), int(eval(t.get(), rec))) << text << " with num=" << rec.num
                                                                      << " comm=" << rec.comm;
        }
        event_filter_free(f);
    }
    EXPECT_EQ(built, 600);
}

}  // namespace
}  // namespace kern
