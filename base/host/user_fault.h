#pragma once
// Host tests make chosen user words fault: the raw word accesses, byte loads and the
// user-word atomics consult this predicate and report -14 where it says so.
namespace kern {
extern bool (*host_user_fault)(const void* addr);
}
