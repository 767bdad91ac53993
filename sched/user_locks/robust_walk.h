#pragma once
// The walk over a thread's robust lock list, apart from how user memory is read and how one
// word is handled, so that any list a thread leaves behind can be tried against it.
#include "base/types.h"

namespace kern {

struct robust_walk_ops {
    int (*read)(void* ctx, u32 address, u32* value);   // 0, or -14
    int (*handle)(void* ctx, u32 word, bool pi);       // 0, or an error that ends the walk
    void (*pause)(void* ctx);                          // between entries: a chance to reschedule
};

// Walks from the head at `head`: at most `limit` entries, the pending entry last. Returns the
// number of words handled.
u32 robust_walk(u32 head, u32 limit, const robust_walk_ops* ops, void* ctx);

// The encoded operation of wake-with-operation, decoded: -38 for an unknown operation or
// comparison.
struct user_lock_wake_op_code {
    int op, cmp;
    s32 oparg, cmparg;
};
int user_lock_wake_op_decode(u32 encoded, user_lock_wake_op_code* out);
// Whether the old value passes the comparison (signed).
bool user_lock_wake_op_compare(const user_lock_wake_op_code* code, u32 old);

}  // namespace kern
