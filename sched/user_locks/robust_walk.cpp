// The robust-list walk and the wake-with-operation decoder: pure logic over the reads and
// handlers the caller gives.
#include "sched/user_locks/robust_walk.h"

namespace kern {

namespace {

// Bit 0 of a list pointer carries the PI flag: reading 0x1001 gives entry 0x1000 and pi true. A
// failed read leaves both outputs unwritten.
int entry_read(const robust_walk_ops* ops, void* ctx, u32 at, u32* entry, bool* pi) {
    u32 v;
    if (ops->read(ctx, at, &v)) return -efault;
    *entry = v & ~1u;
    *pi = v & 1;
    return 0;
}

int entry_handle(const robust_walk_ops* ops, void* ctx, u32 entry, s32 offset, bool pi, u32* handled) {
    // Unsigned addition wraps, so a negative offset works: entry 0x1000 with offset -4 gives word
    // 0xffc.
    u32 word = entry + u32(offset);
    if (word & 3) return -einval;
    int r = ops->handle(ctx, word, pi);
    if (!r) (*handled)++;
    return r;
}

}  // namespace

u32 robust_walk(u32 head, u32 limit, const robust_walk_ops* ops, void* ctx) {
    u32 entry = 0, pending = 0, offset_word = 0, handled = 0;
    bool pi = false, pending_pi = false;
    if (entry_read(ops, ctx, head, &entry, &pi) || ops->read(ctx, head + 4, &offset_word) ||
        entry_read(ops, ctx, head + 8, &pending, &pending_pi))
        return 0;
    s32 offset = s32(offset_word);
    while (entry != head) {
        u32 next = 0;
        bool next_pi = false;
        // The next pointer first: the handling may let another thread free the entry.
        int nr = entry_read(ops, ctx, entry, &next, &next_pi);
        // The pending entry is left for after the loop, so it is not handled twice. A failed read
        // of the next pointer counts only once this entry is handled.
        if (entry != pending && entry_handle(ops, ctx, entry, offset, pi, &handled)) return handled;
        if (nr) return handled;
        entry = next;
        pi = next_pi;
        // Reaching the limit ends a cyclic list but still goes on to the pending entry, unlike the
        // error returns above.
        if (!--limit) break;
        ops->pause(ctx);
    }
    if (pending) entry_handle(ops, ctx, pending, offset, pending_pi, &handled);
    return handled;
}

int user_lock_wake_op_decode(u32 encoded, user_lock_wake_op_code* out) {
    out->op = int((encoded >> 28) & 7);
    out->cmp = int((encoded >> 24) & 15);
    // Shifting the 12-bit field to the top and back sign-extends it: 0xffd becomes -3.
    out->oparg = s32(encoded << 8) >> 20;
    out->cmparg = s32(encoded << 20) >> 20;
    // With bit 31 set the operand is a bit number, taken modulo 32: 3 becomes 8.
    if (encoded & 0x80000000u) out->oparg = s32(1u << (u32(out->oparg) & 31));
    if (out->op > 4 || out->cmp > 5) return -enosys;
    return 0;
}

bool user_lock_wake_op_compare(const user_lock_wake_op_code* code, u32 old) {
    s32 o = s32(old);
    switch (code->cmp) {
    case 0: return o == code->cmparg;
    case 1: return o != code->cmparg;
    case 2: return o < code->cmparg;
    case 3: return o <= code->cmparg;
    case 4: return o > code->cmparg;
    // Decode refuses a cmp above 5, so a decoded code gets here only with 5.
    default: return o >= code->cmparg;
    }
}

}  // namespace kern
