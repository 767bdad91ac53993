// Atomic user-word operations on top of the raw fix-up instructions.
#include "base/user_atomic.h"

#include "base/user_copy.h"

namespace kern {

namespace {

// A misaligned word is refused like an unreachable one, with -14.
bool word_ok(const u32* user_addr) { return !(uptr(user_addr) & 3) && user_range_ok(user_addr, 4); }

}  // namespace

// A mismatch also returns 0, so the caller must compare *old with expected; *old is written only
// on success.
int user_word_cmpxchg(u32* user_addr, u32 expected, u32 desired, u32* old) {
    if (!word_ok(user_addr)) return -efault;
    u32 v = expected;
    if (user_cmpxchg_4_raw(user_addr, &v, desired)) return -efault;
    *old = v;
    return 0;
}

int user_word_op(int op, u32* user_addr, u32 operand, u32* old) {
    if (op < user_word_set || op > user_word_xor) return -enosys;
    if (!word_ok(user_addr)) return -efault;
    // Operand on the way in, previous value on the way out, for both exchange and add.
    u32 v = operand;
    if (op == user_word_set) {
        if (user_xchg_4_raw(user_addr, &v)) return -efault;
        *old = v;
        return 0;
    }
    if (op == user_word_add) {
        if (user_xadd_4_raw(user_addr, &v)) return -efault;
        *old = v;
        return 0;
    }
    // The bit operations loop on compare-and-exchange until no one changed the word between.
    u32 cur;
    if (user_load_4_raw(user_addr, &cur)) return -efault;
    for (;;) {
        u32 next = op == user_word_or ? cur | operand : op == user_word_and_not ? cur & ~operand : cur ^ operand;
        // Goes in as the expected value and comes back as the value found.
        u32 seen = cur;
        if (user_cmpxchg_4_raw(user_addr, &seen, next)) return -efault;
        if (seen == cur) break;
        // Retry from the value just found, without another load: for "or" 8, 5 gives 13, but if 7
        // is found, the next try stores 15.
        cur = seen;
    }
    *old = cur;
    return 0;
}

}  // namespace kern
