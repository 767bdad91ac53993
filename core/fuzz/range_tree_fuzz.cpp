// Fuzz target for the range tree: insertions over existing records, busy claims, releases and
// allocations in a 256-address root, driven from the input, five bytes per step. The model is a
// plain list of the records that should be linked; from it alone it predicts each step's
// outcome and each record's parent:
//
//   insert over [s, e]   fits unless some record overlaps it partly (neither holds the other)
//   claim [s, e]         fits unless some overlapping record is busy or does not hold it
//   release [s, e]       frees the outermost busy record holding the range, if it is exactly it
//   allocate size, align the lowest aligned start whose block no record touches
//
// and a record's parent is the smallest record holding it (of two equal ranges the busy one
// lies inside). After every step the tree must be well formed and hold exactly the model's
// records under those parents. A mismatch, a hang or a sanitizer report is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/host/testing/linear_window.h"
#include "base/log.h"
#include "core/kernel/range_tree.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/sized_alloc.h"

namespace {

using namespace kern;

constexpr u64 space = 256;
constexpr int max_records = 96;

struct model_record {
    range_record* r;
    u64 start, end;
    bool busy;
};

range_record root;
range_record pool[max_records];
int pool_used;
model_record model[max_records];
int model_count;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool overlaps(u64 s, u64 e, const model_record& m) { return m.start <= e && s <= m.end; }
bool holds(const model_record& m, u64 s, u64 e) { return m.start <= s && e <= m.end; }

// Whether a lies outside b in the nesting: the larger range, or the non-busy one of two equal.
bool outside(const model_record& a, const model_record& b) {
    if (a.start == b.start && a.end == b.end)
        return !a.busy && b.busy;
    return holds(a, b.start, b.end);
}

range_record* model_parent(int i) {
    const model_record* best = nullptr;
    for (int j = 0; j < model_count; j++) {
        if (j == i || !outside(model[j], model[i]))
            continue;
        if (!best || outside(*best, model[j]))
            best = &model[j];
    }
    return best ? best->r : &root;
}

int walk(range_record* parent, range_record** seen, int n) {
    u64 previous_end = 0;
    bool first = true;
    for (range_record* c = parent->child; c; c = c->sibling) {
        check(c->parent == parent && c->start <= c->end && c->start >= parent->start && c->end <= parent->end);
        check(first || c->start > previous_end);
        first = false;
        previous_end = c->end;
        check(n < max_records);
        seen[n++] = c;
        n = walk(c, seen, n);
    }
    return n;
}

void compare() {
    range_record* seen[max_records];
    int n = walk(&root, seen, 0);
    check(n == model_count);
    for (int i = 0; i < model_count; i++) {
        const model_record& m = model[i];
        check(m.r->start == m.start && m.r->end == m.end);
        check(m.r->parent == model_parent(i));
        check(bool(m.r->flags & range_flag_busy) == m.busy);
    }
}

void remove_model(int i) { model[i] = model[--model_count]; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!getenv("RANGE_TREE_VERBOSE"))
        log_set_sink([](const char*, size_t) {});
    if (!linear_window_map())
        __builtin_trap();
    fake_cpus_setup();
    host_set_current_cpu(0);
    fake_node_build(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    root = {.start = 0, .end = space - 1, .name = "root"};
    pool_used = 0;
    model_count = 0;
    for (size_t at = 0; at + 5 <= size && model_count < max_records && pool_used < max_records; at += 5) {
        const uint8_t op = data[at] & 3;
        // Starts and ends a little past the root too, so that ranges outside it are tried.
        u64 a = data[at + 1] | u64(data[at + 2] & 1) << 8;
        u64 b = data[at + 3] | u64(data[at + 4] & 1) << 8;
        switch (op) {
        case 0: {  // insert over [a, b]
            bool valid = a <= b && b < space;
            bool fits = valid;
            for (int i = 0; i < model_count && fits; i++) {
                const model_record& m = model[i];
                if (m.start == a && m.end == b)
                    goto skip;  // equal ranges only by a claim inside a record
                if (overlaps(a, b, m) && !holds(m, a, b) && !(a <= m.start && m.end <= b))
                    fits = false;
            }
            {
                range_record* r = &pool[pool_used++];
                *r = {.start = a, .end = b, .name = "insert"};
                range_record* conflict = range_insert_locked(&root, r);
                check(!conflict == fits);
                if (fits)
                    model[model_count++] = {r, a, b, false};
                else
                    check(!r->parent);
            }
            break;
        }
        case 1: {  // claim a count of b + 1 at a (b = 0x1ff stands for an empty claim)
            u64 count = b == 0x1ff ? 0 : b + 1;
            u64 end = a + count - 1;
            bool fits = count && end >= a && end < space;
            for (int i = 0; i < model_count && fits; i++)
                if (overlaps(a, end, model[i]) && (model[i].busy || !holds(model[i], a, end)))
                    fits = false;
            range_record* r = busy_region_claim(&root, a, count, "claim", 0);
            check(!r == !fits);
            if (r)
                model[model_count++] = {r, a, end, true};
            break;
        }
        case 2: {  // release a count of b + 1 at a
            u64 end = a + b;
            int outer = -1;
            for (int i = 0; i < model_count; i++)
                if (model[i].busy && holds(model[i], a, end) && (outer < 0 || outside(model[i], model[outer])))
                    outer = i;
            // The walk reaches the outermost busy holder only through non-busy ones.
            if (outer >= 0 && (model[outer].start != a || model[outer].end != end))
                outer = -1;
            busy_region_release(&root, a, b + 1);
            if (outer >= 0)
                remove_model(outer);
            break;
        }
        case 3: {  // allocate a size of a % 64 (0 is refused) aligned to 2^(b % 8)
            u64 length = a % 64, alignment = u64(1) << (b % 8);
            s64 want = -1;
            for (u64 s = 0; length && s + length <= space && want < 0; s += alignment) {
                bool free = true;
                for (int i = 0; i < model_count && free; i++)
                    if (overlaps(s, s + length - 1, model[i])) free = false;
                if (free) want = s64(s);
            }
            range_record* r = &pool[pool_used++];
            *r = {.name = "allocated"};
            int result = range_allocate(&root, r, length, 0, space - 1, alignment, nullptr, nullptr);
            check((result == 0) == (want >= 0));
            if (result == 0) {
                check(r->start == u64(want) && r->end == u64(want) + length - 1);
                model[model_count++] = {r, r->start, r->end, false};
            } else {
                check(result == -16 && !r->parent);
            }
            break;
        }
        }
    skip:
        compare();
    }
    // The claims are the tree's to free.
    for (int i = 0; i < model_count; i++)
        if (model[i].busy) object_free(model[i].r);
    return 0;
}
