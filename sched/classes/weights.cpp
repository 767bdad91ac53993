// The nice-to-weight tables, computed at compile time in 32.32 fixed point: each step away
// from nice 0 multiplies (towards -20) or divides (towards 19) the weight by 5/4.
#include "sched/classes/weights.h"

#include "core/process/task_record.h"

namespace kern {

namespace {

// Computes the weight and inverse weight of each nice level at compile time, exports both as
// constant arrays indexed from nice -20, and loads a task's pair from them. Tasks of the idle
// policy bypass the tables and get fixed constants.
struct weight_tables {
    u32 weight[nice_count];
    u32 inverse[nice_count];
};

constexpr weight_tables make_tables() {
    weight_tables t{};
    for (int nice = nice_min; nice <= nice_max; ++nice) {
        u64 v = u64(weight_unit) << 32;
        for (int i = 0; i < nice; ++i) v = v * 4 / 5;
        for (int i = 0; i > nice; --i) v = v / 4 * 5;
        // Adding half a unit rounds to nearest: nice 1 gives 819.2 and stores 819, nice 19 gives
        // about 14.76 and stores 15.
        u32 w = u32((v + (u64(1) << 31)) >> 32);
        t.weight[nice - nice_min] = w;
        // Taken from the rounded weight, so the pair matches; the division truncates, as in 2^32 /
        // 819 = 5244160.
        t.inverse[nice - nice_min] = u32((u64(1) << 32) / w);
    }
    return t;
}

constexpr weight_tables tables = make_tables();
static_assert(tables.weight[20] == weight_unit);
static_assert(tables.inverse[20] == (1u << 22));


}  // namespace

#define KERN_W(i) tables.weight[i]
#define KERN_I(i) tables.inverse[i]
#define KERN_ROW(m, b) m(b + 0), m(b + 1), m(b + 2), m(b + 3), m(b + 4), m(b + 5), m(b + 6), m(b + 7)
constinit const u32 sched_weight_table[nice_count] = {KERN_ROW(KERN_W, 0), KERN_ROW(KERN_W, 8),
                                                      KERN_ROW(KERN_W, 16), KERN_ROW(KERN_W, 24),
                                                      KERN_ROW(KERN_W, 32)};
constinit const u32 sched_weight_inverse_table[nice_count] = {
    KERN_ROW(KERN_I, 0), KERN_ROW(KERN_I, 8), KERN_ROW(KERN_I, 16), KERN_ROW(KERN_I, 24), KERN_ROW(KERN_I, 32)};
#undef KERN_ROW
#undef KERN_I
#undef KERN_W

void task_load_weight_set(task_record* t) {
    if (t->sched_policy == sched_policy_idle) {
        t->fair.weight = idle_policy_weight;
        t->fair.weight_inverse = idle_policy_weight_inverse;
        return;
    }
    // Static priority 120 is nice 0. The clamp keeps the table index within 0..39: priority 90
    // would be nice -30 and uses -20.
    int nice = t->static_priority - 120;
    if (nice < nice_min) nice = nice_min;
    if (nice > nice_max) nice = nice_max;
    t->fair.weight = nice_weight(nice);
    t->fair.weight_inverse = nice_weight_inverse(nice);
}

}  // namespace kern
