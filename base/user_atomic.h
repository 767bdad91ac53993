#pragma once
// Atomic operations on 32-bit user words, for the user-lock calls. Each checks the range
// against the running thread's limit and reports -14 when the word cannot be reached. With
// preemption off a fault is never resolved (the fault handler goes straight to the fix-up),
// so callers under a spin lock get -14 and fault the page in after dropping it.
#include "base/types.h"

namespace kern {

// The processor offers an atomic compare-and-exchange on user memory.
constexpr int user_lock_cmpxchg_available = 1;

// Compare-and-exchange: *old receives the value found (the exchange happened when it equals
// expected). 0 or -14.
int user_word_cmpxchg(u32* user_addr, u32 expected, u32 desired, u32* old);

// The operations of the wake-with-operation command on the old value.
constexpr int user_word_set = 0;
constexpr int user_word_add = 1;
constexpr int user_word_or = 2;
constexpr int user_word_and_not = 3;
constexpr int user_word_xor = 4;
// Applies op with operand atomically; *old receives the previous value. 0, -14, or -38 for
// an unknown operation.
int user_word_op(int op, u32* user_addr, u32 operand, u32* old);

extern "C" {
// The raw instructions with fix-ups (no range check): 0 or -14.
// *expected_io holds the expected value and receives the value found.
int user_cmpxchg_4_raw(u32* addr, u32* expected_io, u32 desired) __attribute__((regparm(3)));
// *value_io holds the operand and receives the old value.
int user_xchg_4_raw(u32* addr, u32* value_io) __attribute__((regparm(3)));
int user_xadd_4_raw(u32* addr, u32* value_io) __attribute__((regparm(3)));
}

}  // namespace kern
