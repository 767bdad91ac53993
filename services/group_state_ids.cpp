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
#include "services/group_internal.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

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
u16 group_state_depth(const group_subsystem_state* state) { return state->id ? state->id->depth : 0; }

bool group_state_is_descendant(const group_subsystem_state* state, const group_subsystem_state* root) {
    rcu_reader_enter();
    const group_state_id_record* mine = __atomic_load_n(&state->id, __ATOMIC_ACQUIRE);
    const group_state_id_record* top = __atomic_load_n(&root->id, __ATOMIC_ACQUIRE);
    bool below = mine && top && mine->depth >= top->depth && mine->stack[top->depth] == top->id;
    rcu_reader_exit();
    return below;
}

// The caller holds the reader side of read-copy-update for as long as it uses the state.
group_subsystem_state* group_state_by_id(group_subsystem_ops* ss, int id) {
    KERN_ASSERT(ss->uses_ids);
    if (id < 1 || id > group_state_id_max) return nullptr;
    auto* rec = static_cast<group_state_id_record*>(id_table_find(&ss->ids, id));
    return rec ? __atomic_load_n(&rec->state, __ATOMIC_ACQUIRE) : nullptr;
}

// Ids are few and bounded by what the table holds: the walk steps through them in order.
group_subsystem_state* group_state_next_by_id(group_subsystem_ops* ss, int start, const group_subsystem_state* root,
                                              int* found) {
    KERN_ASSERT(ss->uses_ids);
    const group_state_id_record* top = root->id;
    if (!top) return nullptr;
    int last = __atomic_load_n(&ss->ids.max_id, __ATOMIC_ACQUIRE);
    if (last > group_state_id_max) last = group_state_id_max;
    // The table's limit is far above the ids in use: no id lies past what its layers hold.
    u32 layers = __atomic_load_n(&ss->ids.layers, __ATOMIC_ACQUIRE);
    if (id_layer_shift * layers < 31) {
        int held = int((1u << (id_layer_shift * layers)) - 1);
        if (last > held) last = held;
    }
    for (int id = start < 1 ? 1 : start; id <= last; id++) {
        auto* rec = static_cast<group_state_id_record*>(id_table_find(&ss->ids, id));
        if (!rec || rec->depth < top->depth || rec->stack[top->depth] != top->id) continue;
        group_subsystem_state* state = __atomic_load_n(&rec->state, __ATOMIC_ACQUIRE);
        if (!state) continue;
        *found = id;
        return state;
    }
    return nullptr;
}

group_subsystem_state* group_state_from_directory(open_file* f, int id) {
    inode_record* inode = f->path.entry ? f->path.entry->inode : nullptr;
    if (!inode || inode->ops != &group_dir_inode_ops) return err_ptr<group_subsystem_state>(-ebadf);
    if (id < 0 || id >= group_subsystem_slots) return err_ptr<group_subsystem_state>(-einval);
    auto* g = static_cast<control_group*>(inode->private_data);
    group_subsystem_state* state = g->states[id];
    return state ? state : err_ptr<group_subsystem_state>(-enoent);
}

}  // namespace kern
