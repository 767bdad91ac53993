// Hierarchical state ids: each state of a subsystem that asks for ids gets the lowest free id
// from 1 to 65535 and a stack of its ancestors' ids, so that "is this state below that one"
// is one comparison at the other's depth.
//
//   top (id 1, depth 0)  stack [1]
//    `- a (id 4, depth 1) stack [1 4]
//        `- b (id 9, depth 2) stack [1 4 9]      b below a: stack[1] == 4
#include "base/assertion.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/control_group.h"

namespace kern {

int group_state_id_alloc(group_subsystem_ops* ss, group_subsystem_state* state, group_subsystem_state* parent) {
    u32 depth = parent ? u32(parent->id->depth) + 1 : 0;
    auto* rec = static_cast<group_state_id_record*>(sized_alloc(group_state_id_record_size(depth), alloc_kernel | alloc_zero));
    if (!rec) return -enomem;
    int id = 0;
    for (;;) {
        if (id_allocator_preload(&ss->ids, alloc_kernel)) {
            object_free(rec);
            return -enomem;
        }
        spinlock_acquire(&ss->id_lock);
        int err = id_allocator_get_above(&ss->ids, rec, 1, &id);
        spinlock_release(&ss->id_lock);
        if (err == -eagain) continue;
        if (!err && id > group_state_id_max) {
            spinlock_guard g(&ss->id_lock);
            id_allocator_release(&ss->ids, id);
            err = -enospc;
        }
        if (err) {
            object_free(rec);
            return err == -enomem ? err : -enospc;
        }
        break;
    }
    rec->id = u16(id);
    rec->depth = u16(depth);
    if (parent) memcpy(rec->stack, parent->id->stack, 2 * depth);
    rec->stack[depth] = u16(id);
    state->id = rec;
    return 0;
}

namespace {

void id_record_free(rcu_callback_head* head) {
    object_free(reinterpret_cast<char*>(head) - __builtin_offsetof(group_state_id_record, rcu));
}

}  // namespace

void group_state_id_free(group_subsystem_ops* ss, group_subsystem_state* state) {
    group_state_id_record* rec = state->id;
    if (!rec) return;
    __atomic_store_n(&rec->state, nullptr, __ATOMIC_RELEASE);
    state->id = nullptr;
    {
        spinlock_guard g(&ss->id_lock);
        id_allocator_release(&ss->ids, rec->id);
    }
    rcu_defer_call(&rec->rcu, id_record_free);
}

u16 group_state_id(const group_subsystem_state* state) { return state->id ? state->id->id : 0; }

}  // namespace kern
