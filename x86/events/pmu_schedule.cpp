// The generic counter scheduler: events keep the counters they had when they still may, else
// every event is placed from scratch, the most constrained (lowest weight) first.
//
// Constraints whose masks overlap without nesting can make a greedy choice wrong:
//
//   A: {0,1}  B: {0}      A takes 0 first, B finds nothing;
//                          back to the state saved at A, A takes 1, B takes 0.
//
// So before placing an event with an overlapping constraint the scheduler saves its state
// (at most two saves); when a later event finds no counter it returns to the last save and
// moves that event on to its next allowed counter.
#include "base/log.h"
#include "x86/events/pmu.h"

namespace kern {

namespace {

constexpr int max_saved_states = 2;

struct sched_state {
    int event;   // index into the event list, -1 before the first
    int weight;
    int counter; // search position: the fixed counters first, then the general ones
    u64 used;
};

struct scheduler {
    pmc_constraint** constraints;
    int n;
    int max_weight;
    sched_state state;
    sched_state saved[max_saved_states];
    int saved_count;
};

bool warned_saves;

// Position p of the search: fixed counter p, then general counter p - fixed count, last the
// branch-trace pseudo counter.
int counter_at(int p) {
    if (p == x86_pmu.fixed_counters + x86_pmu.counters) return pmu_branch_trace_index;
    return p < x86_pmu.fixed_counters ? pmu_fixed_base + p : p - x86_pmu.fixed_counters;
}
int positions() { return x86_pmu.fixed_counters + x86_pmu.counters + 1; }

// Moves to the next event of the current weight, then up the weights; false when done.
bool next_event(scheduler* s) {
    for (;;) {
        for (int i = s->state.event + 1; i < s->n; i++) {
            if (s->constraints[i]->weight == s->state.weight) {
                s->state.event = i;
                s->state.counter = 0;
                return true;
            }
        }
        if (++s->state.weight > s->max_weight) return false;
        s->state.event = -1;
    }
}

// Places the current event at the first allowed free counter from the search position.
bool place(scheduler* s, s32* assign) {
    pmc_constraint* c = s->constraints[s->state.event];
    for (int p = s->state.counter; p < positions(); p++) {
        int idx = counter_at(p);
        if (!(c->mask & pmu_bit(idx)) || (s->state.used & pmu_bit(idx))) continue;
        if (c->overlap) {
            if (s->saved_count < max_saved_states) {
                s->saved[s->saved_count] = s->state;
                s->saved[s->saved_count++].counter = p;
            } else if (!warned_saves) {
                warned_saves = true;
                log_printf(KERN_WARNING "x86 counters: more overlapping constraints than saved states\n");
            }
        }
        s->state.used |= pmu_bit(idx);
        assign[s->state.event] = idx;
        return true;
    }
    return false;
}

bool backtrack(scheduler* s) {
    if (!s->saved_count) return false;
    s->state = s->saved[--s->saved_count];
    s->state.counter++;
    return true;
}

void release_all(pmc_cpu_hw* cpuc, int n) {
    for (int i = 0; i < n; i++) {
        if (x86_pmu.put_constraints) x86_pmu.put_constraints(cpuc, cpuc->event_list[i]);
        cpuc->constraints[i] = nullptr;
    }
}

}  // namespace

int pmu_events_schedule(pmc_cpu_hw* cpuc, int n, s32* assign) {
    s32 scratch[pmu_max_events];
    s32* out = assign ? assign : scratch;
    int min_weight = pmu_max_events + 1, max_weight = 0;
    for (int i = 0; i < n; i++) {
        pmc_constraint* c = x86_pmu.get_constraints(cpuc, cpuc->event_list[i]);
        if (!c) c = &pmu_empty_constraint;
        cpuc->constraints[i] = c;
        if (c->weight < min_weight) min_weight = c->weight;
        if (c->weight > max_weight) max_weight = c->weight;
    }
    // Fast path: everyone keeps the counter it had.
    u64 used = 0;
    int kept = 0;
    for (; kept < n; kept++) {
        int idx = cpuc->event_list[kept]->hw.index;
        if (idx < 0 || idx >= pmu_max_events) break;
        if (!(cpuc->constraints[kept]->mask & pmu_bit(idx)) || (used & pmu_bit(idx))) break;
        used |= pmu_bit(idx);
        out[kept] = idx;
    }
    bool ok = kept == n;
    if (!ok) {
        ok = true;
        if (min_weight == 0) {
            ok = false;
        } else {
            scheduler s = {.constraints = cpuc->constraints, .n = n, .max_weight = max_weight,
                           .state = {.event = -1, .weight = min_weight, .counter = 0, .used = 0},
                           .saved = {}, .saved_count = 0};
            bool more = next_event(&s);
            while (more) {
                if (place(&s, out)) {
                    more = next_event(&s);
                } else if (!backtrack(&s)) {
                    ok = false;
                    break;
                }
            }
        }
    }
    if (!assign || !ok) release_all(cpuc, n);
    return ok ? 0 : -22;
}

}  // namespace kern
