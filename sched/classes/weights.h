#pragma once
// Load weights of the fair class: nice -20..19 map to weights that shrink by a factor of 1.25
// per nice step (nice 0 = 1024), each with its inverse 2^32 / weight for division-free scaling.
#include "base/types.h"

namespace kern {

struct task_record;

constexpr int nice_min = -20;
constexpr int nice_max = 19;
constexpr int nice_count = 40;
constexpr u32 weight_unit = 1024;
constexpr u32 idle_policy_weight = 3;
constexpr u32 idle_policy_weight_inverse = 0x55555555;

extern const u32 sched_weight_table[nice_count];
extern const u32 sched_weight_inverse_table[nice_count];

// Weight and inverse of a nice value (index nice + 20).
inline u32 nice_weight(int nice) { return sched_weight_table[nice - nice_min]; }
inline u32 nice_weight_inverse(int nice) { return sched_weight_inverse_table[nice - nice_min]; }

// Sets the task's load weight from its policy and static priority.
void task_load_weight_set(task_record* t);

}  // namespace kern
