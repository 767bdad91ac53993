// The event-open call, event allocation and freeing, kernel-owned counters, and the task's
// switch over the events it owns.
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "core/signals/trace_access.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/events/anon_inode.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_callchain.h"
#include "trace/perf/pmc_group.h"
#include "trace/perf/pmc_ring.h"

namespace kern {

// Defaults: CPU-wide events need capability 21 (paranoia 1); 100,000 samples a second; 516 KB.
int event_paranoia = 1;
// The per-tick limit below is derived from this, so a new rate takes effect only after
// event_max_sample_rate_changed has run; event_tunable_write does both.
int event_max_sample_rate = 100000;
int event_lock_allowance_kb = 516;
int event_max_samples_per_tick = 1000;
// Counts task-attached events plus branch-sampling events. A task event that samples branches
// counts twice, and counters_undo takes it back twice.
long pmc_task_switch_users;
s32 pmc_branch_events[max_cpus];
// Events that want mapping, name and task records: without any, the notifications do nothing.
long mapping_users, name_users, task_users;

namespace {
// The last id handed out. event_alloc adds before it reads, so the first event gets 1.
u64 event_ids;

// The mirror of the counting at the end of event_alloc: each condition here must match the one
// there, or a user count drifts and its notifications stay on for nobody or stop too early. Child
// events were never counted, hence the early return.
void counters_undo(pmc_event* e) {
    if (e->parent) return;
    if (e->attach & attach_task) __atomic_sub_fetch(&pmc_task_switch_users, 1, __ATOMIC_RELAXED);
    if (e->attr.flags & (pmc_report_mappings | pmc_report_data_mappings))
        __atomic_sub_fetch(&mapping_users, 1, __ATOMIC_RELAXED);
    if (e->attr.flags & pmc_report_names) __atomic_sub_fetch(&name_users, 1, __ATOMIC_RELAXED);
    if (e->attr.flags & pmc_report_tasks) __atomic_sub_fetch(&task_users, 1, __ATOMIC_RELAXED);
    if (e->attr.sample_content & sample_branches) {
        __atomic_sub_fetch(&pmc_task_switch_users, 1, __ATOMIC_RELAXED);
        if (!(e->attach & attach_task) && e->cpu >= 0)
            __atomic_sub_fetch(&pmc_branch_events[e->cpu], 1, __ATOMIC_RELAXED);
    }
}

void event_free_rcu(rcu_callback_head* h) { object_free(container_of(h, pmc_event, rcu)); }

}  // namespace

// Converts samples per second to samples per tick at 100 ticks a second, rounding up: 100,000
// gives 1000 and 250 gives 3. Rounding up keeps a small positive rate from becoming a limit of 0.
void event_max_sample_rate_changed() { event_max_samples_per_tick = (event_max_sample_rate + 99) / 100; }

int event_tunable_write(int* tunable, int value) {
    if (!capability_check(capability_sys_admin)) return -1;
    // The rate has its own branch because the per-tick limit must be recomputed with it; a plain
    // store would leave the throttle in event_overflow on the old value.
    if (tunable == &event_max_sample_rate) {
        if (value <= 0) return -22;
        event_max_sample_rate = value;
        event_max_sample_rate_changed();
        return 0;
    }
    if (tunable == &event_lock_allowance_kb && value < 0) return -22;
    *tunable = value;
    return 0;
}

// Eight bytes for each selected identity field, so time plus CPU gives 16. The list must name the
// same fields that event_identity_write emits.
void event_id_size_compute(pmc_event* e) {
    u64 s = e->attr.sample_content;
    u16 size = 0;
    for (u64 bit : {sample_task_ids, sample_time, sample_event_id, sample_stream_id, sample_cpu})
        if (s & bit) size += 8;
    e->identity_size = size;
}

// Needs e->leader to be set, since a group read covers the leader and its members. With a group
// layout, event ids, enabled time and two members, entries take 16 x 3 = 48 bytes, and the time
// and the group's count word bring read_size to 64.
void event_sizes_compute(pmc_event* e) {
    u64 layout = e->attr.read_layout;
    u16 entry = (layout & read_event_id) ? 16 : 8;
    u16 entries = (layout & read_group) ? u16(1 + e->leader->member_count) : 1;
    u16 size = u16(entry * entries);
    if (layout & read_time_enabled) size += 8;
    if (layout & read_time_running) size += 8;
    if (layout & read_group) size += 8;
    e->read_size = size;
    u64 s = e->attr.sample_content;
    u16 header = 0;
    for (u64 bit : {sample_ip, sample_address, sample_period})
        if (s & bit) header += 8;
    // Samples that carry read values embed the whole read layout, so its size must be known before
    // this step.
    if (s & sample_read_values) header += size;
    e->header_size = header;
    event_id_size_compute(e);
}

// Returns an error pointer on failure, never null, so callers test with is_err. The event comes
// back with one reference but in no context: the caller must find a context and install it, or
// give the event to event_free.
pmc_event* event_alloc(const pmc_attributes* attr, int cpu, task_record* task, pmc_event* leader,
                       pmc_event* parent, pmc_overflow_fn overflow, void* handler_context) {
    // A CPU of -1 means any CPU, which makes sense only when a task is followed; without a task a
    // real CPU number is needed.
    if (cpu < -1 || cpu >= max_cpus || (cpu == -1 && !task)) return err_ptr<pmc_event>(-22);
    if ((attr->flags & pmc_to_children) && (attr->sample_content & sample_read_values))
        return err_ptr<pmc_event>(-22);
    // Zeroed memory matters later: event_free tests the ring, context, destroy and deferred
    // callback fields, and finds them null if setup stopped before they were filled.
    auto* e = static_cast<pmc_event*>(sized_alloc(sizeof(pmc_event), alloc_kernel | alloc_zero));
    if (!e) return err_ptr<pmc_event>(-12);
    // An event without a group leads itself, so e->leader is never null and leader->leader ==
    // leader identifies a leader.
    e->leader = leader ? leader : e;
    mutex_init(&e->child_mutex);
    list_init(&e->child_list);
    list_init(&e->child_link);
    list_init(&e->group_link);
    list_init(&e->context_link);
    list_init(&e->siblings);
    list_init(&e->ring_link);
    list_init(&e->owner_link);
    list_init(&e->hw.sw_link);
    wait_head_init(&e->wait);
    mutex_init(&e->mapping_mutex);
    e->cpu = cpu;
    e->refs = 1;
    e->attr = *attr;
    e->on_cpu = -1;
    e->parent = parent;
    e->id = __atomic_add_fetch(&event_ids, 1, __ATOMIC_RELAXED);
    e->state = pmc_state_inactive;
    e->hw.index = -1;
    if (task) {
        e->attach |= attach_task;
        if (attr->kind == pmc_kind_breakpoint) e->target = task;
    }
    e->overflow_handler = overflow;
    e->handler_context = handler_context;
    // A child created without its own handler takes over the parent's handler together with its
    // context, as the two belong together.
    if (!overflow && parent) {
        e->overflow_handler = parent->overflow_handler;
        e->handler_context = parent->handler_context;
    }
    if (attr->flags & pmc_start_off) e->state = pmc_state_off;
    e->hw.sample_period = attr->period_or_frequency;
    // In frequency mode the attribute holds a rate, not a period. Sampling starts with a period of
    // 1, and event_period_adapt then moves it towards the requested rate.
    if ((attr->flags & pmc_by_frequency) && attr->period_or_frequency) e->hw.sample_period = 1;
    e->hw.last_period = e->hw.sample_period;
    e->hw.period_left = s64(e->hw.sample_period);
    pmc_unit_ops* unit = unit_select(e);
    if (is_err(unit)) {
        // Freed at once rather than through RCU, since nobody else has seen the event and no user
        // count has been taken yet.
        object_free(e);
        return err_ptr<pmc_event>(ptr_err(unit));
    }
    e->unit = unit;
    if (attr->sample_content & sample_call_chain) {
        if (int rc = callchain_buffers_get()) {
            // Choosing the unit may have set a destroy hook, so from here on a failure must run it
            // before the memory goes.
            if (e->destroy) e->destroy(e);
            object_free(e);
            return err_ptr<pmc_event>(rc);
        }
    }
    // Counted last, after everything that can fail, so the error returns above have no counts to
    // undo. Children are left out because their parent already stands for them.
    if (!parent) {
        if (e->attach & attach_task) __atomic_add_fetch(&pmc_task_switch_users, 1, __ATOMIC_RELAXED);
        if (attr->flags & (pmc_report_mappings | pmc_report_data_mappings))
            __atomic_add_fetch(&mapping_users, 1, __ATOMIC_RELAXED);
        if (attr->flags & pmc_report_names) __atomic_add_fetch(&name_users, 1, __ATOMIC_RELAXED);
        if (attr->flags & pmc_report_tasks) __atomic_add_fetch(&task_users, 1, __ATOMIC_RELAXED);
        if (attr->sample_content & sample_branches) {
            __atomic_add_fetch(&pmc_task_switch_users, 1, __ATOMIC_RELAXED);
            if (!(e->attach & attach_task) && e->cpu >= 0)
            __atomic_add_fetch(&pmc_branch_events[e->cpu], 1, __ATOMIC_RELAXED);
        }
    }
    return e;
}

// Takes no context lock and unlinks nothing from a context or group, so the event must already be
// detached, as event_release does, or never have been installed, as on the error paths of the two
// creators.
void event_free(pmc_event* e) {
    // A pending disable from an overflow must not run on a freed event.
    if (e->deferred.callback) nmi_callback_sync(&e->deferred);
    counters_undo(e);
    group_event_unbind(e);
    // A redirected event holds a reference on its target's ring (a mapped one is dropped at unmap).
    if (auto* ring = static_cast<pmc_ring*>(e->ring)) {
        e->ring = nullptr;
        ring_detach(e, ring);
        ring_put(ring);
    }
    if (e->destroy) e->destroy(e);
    if (e->attr.sample_content & sample_call_chain) callchain_buffers_put();
    // Drops the reference the event took over from context_find_get or, for a moved event, from
    // context_get.
    if (e->context) context_put(e->context);
    // RCU readers may still hold a pointer to the event, so the memory is freed only after they
    // have finished.
    rcu_defer_call(&e->rcu, event_free_rcu);
}

namespace {

// Detaches the event from its group and context, then frees it.
void event_release(pmc_event* e) {
    pmc_context* ctx = e->context;
    if (ctx) {
        // The context mutex is taken before its spinlock. The spinlock covers only the group
        // change and is released before the removal, while the mutex is held across both steps.
        mutex_acquire(&ctx->mutex);
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        group_detach(e);
        spinlock_release_irqrestore(&ctx->lock, f);
        event_remove_from_context(e);
        mutex_release(&ctx->mutex);
    }
    event_free(e);
}

}  // namespace

// Only the last reference does the work. The event must leave its owner's list before it is
// released, or task_events_enable and task_events_disable could walk into freed memory.
void event_ref_put(pmc_event* e) {
    if (__atomic_sub_fetch(&e->refs, 1, __ATOMIC_ACQ_REL)) return;
    if (task_record* owner = __atomic_load_n(&e->owner, __ATOMIC_ACQUIRE)) {
        mutex_acquire(&owner->event_mutex);
        // The first look at the owner was made without the mutex, so it is repeated here; an event
        // already unlinked is left alone.
        if (e->owner) {
            list_del_init(&e->owner_link);
            e->owner = nullptr;
        }
        mutex_release(&owner->event_mutex);
    }
    event_release(e);
}

// The event gets no descriptor and no owner, so the task-wide enable and disable do not reach it.
// The creator ends it with event_kernel_counter_release.
pmc_event* event_kernel_counter_create(const pmc_attributes* attr, int cpu, task_record* task,
                                       pmc_overflow_fn overflow, void* handler_context) {
    pmc_event* e = event_alloc(attr, cpu, task, nullptr, nullptr, overflow, handler_context);
    if (is_err(e)) return e;
    pmc_context* ctx = context_find_get(e->unit, task, cpu);
    if (is_err(ctx)) {
        event_free(e);
        return err_ptr<pmc_event>(ptr_err(ctx));
    }
    mutex_acquire(&ctx->mutex);
    event_install(ctx, e, cpu);
    context_unpin(ctx);
    mutex_release(&ctx->mutex);
    event_sizes_compute(e);
    return e;
}

// Skips the reference count and tears the event down at once, so the caller must make sure nothing
// else still uses it.
void event_kernel_counter_release(pmc_event* e) { event_release(e); }

namespace {

// The mutex is held while f runs, so f must not drop the last reference of an owned event:
// event_ref_put takes the same mutex.
template <typename F>
int owned_events_each(task_record* task, F f) {
    mutex_acquire(&task->event_mutex);
    list_for_each(n, &task->event_list) f(container_of(n, pmc_event, owner_link));
    mutex_release(&task->event_mutex);
    return 0;
}

}  // namespace

// Acts on events this task opened, not on events that measure it. Children are not on the owner's
// list and are reached through child_list, under the parent's child_mutex, which nests inside the
// task's event_mutex.
int task_events_enable(task_record* task) {
    return owned_events_each(task, [](pmc_event* e) {
        event_enable(e);
        mutex_acquire(&e->child_mutex);
        list_for_each(n, &e->child_list) event_enable(container_of(n, pmc_event, child_link));
        mutex_release(&e->child_mutex);
    });
}

int task_events_disable(task_record* task) {
    return owned_events_each(task, [](pmc_event* e) {
        event_disable(e);
        mutex_acquire(&e->child_mutex);
        list_for_each(n, &e->child_list) event_disable(container_of(n, pmc_event, child_link));
        mutex_release(&e->child_mutex);
    });
}

// The operations table identifies an event file; private_data may be read as an event only after
// this test.
pmc_event* event_of_file(open_file* f) { return f->ops == &event_file_ops ? static_cast<pmc_event*>(f->private_data) : nullptr; }

// Everything that can fail is done before an existing group is touched, because moving a group has
// no undo. The labels at the end release in reverse order of acquisition, each falling through to
// the next.
long event_open_syscall(const void* user_attr, int pid, int cpu, int group_fd, u32 flags) {
    if (flags & ~open_flags_all) return -22;
    pmc_attributes attr;
    if (int rc = event_attr_fetch(&attr, user_attr)) return rc;
    if (int rc = event_attr_check(&attr, pid, cpu, flags)) return rc;
    // Only reserves the number. The file is put behind it at the very end, so other threads cannot
    // reach a half-built event.
    int fd = fd_alloc(0, 0);
    if (fd < 0) return fd;
    long rc = 0;
    open_file* group_file = nullptr;
    pmc_event* leader = nullptr;
    pmc_event* output = nullptr;
    task_record* task = nullptr;
    pmc_event* e = nullptr;
    pmc_context* ctx = nullptr;
    pmc_context* old_ctx = nullptr;
    bool move_group = false;
    open_file* file = nullptr;
    if (group_fd != -1) {
        // This file reference keeps the leader or output event alive until the new event is in
        // place.
        group_file = file_from_descriptor(u32(group_fd));
        pmc_event* g = group_file ? event_of_file(group_file) : nullptr;
        if (!g) {
            rc = -9;
            goto out_fd;
        }
        if (flags & open_output) output = g;
        if (!(flags & open_no_group)) leader = g;
    }
    // With the control-group flag the process id is a group directory's descriptor.
    if (pid != -1 && !(flags & open_control_group)) {
        if (pid == 0) {
            task = current_task();
            task_record_get(task);
        } else {
            // The RCU section keeps the record valid between the lookup and the moment a reference
            // is taken.
            rcu_reader_enter();
            task = task_by_number(pid);
            if (task) task_record_get(task);
            rcu_reader_exit();
            if (!task) {
                rc = -3;
                goto out_fd;
            }
        }
        if (!trace_access_allowed(task, trace_mode_read)) {
            rc = -13;
            goto out_task;
        }
    }
    e = event_alloc(&attr, cpu, task, leader, nullptr, nullptr, nullptr);
    if (is_err(e)) {
        rc = ptr_err(e);
        e = nullptr;
        goto out_task;
    }
    if ((flags & open_control_group) && (rc = group_event_bind(e, pid, leader))) goto out_event;
    {
        pmc_unit_ops* ctx_unit = e->unit;
        if (leader && event_is_software(e) != event_is_software(leader)) {
            // A software event in a hardware group lives in the leader's context; a software-only
            // group joined by a hardware event moves whole into the new event's context.
            if (event_is_software(e)) ctx_unit = leader->unit;
            else if (leader->group_flags & group_software_only) move_group = true;
        }
        ctx = context_find_get(ctx_unit, task, cpu);
    }
    if (task) {
        task_record_put(task);
        // Cleared so that the later error paths, which all pass out_task, do not drop the
        // reference twice.
        task = nullptr;
    }
    if (is_err(ctx)) {
        rc = ptr_err(ctx);
        ctx = nullptr;
        goto out_event;
    }
    if (leader) {
        // Groups do not nest, so the given event must itself be a leader. Members must share one
        // context, or after a move one kind of context, and only a leader may ask to always run or
        // to run alone.
        if (leader->leader != leader) rc = -22;
        else if (move_group && leader->context->kind_marker != ctx->kind_marker) rc = -22;
        else if (!move_group && leader->context != ctx) rc = -22;
        else if (attr.flags & (pmc_must_run | pmc_runs_alone)) rc = -22;
        if (rc) goto out_ctx;
    }
    if (output && (rc = event_output_redirect(e, output))) goto out_ctx;
    // The last step that can fail. A redirected ring needs no cleanup of its own here, since
    // event_free detaches it.
    file = anonymous_file_create("[pmc_event]", &event_file_ops, e, 2);
    if (is_err(file)) {
        rc = ptr_err(file);
        goto out_ctx;
    }
    if (move_group) {
        old_ctx = leader->context;
        mutex_acquire(&old_ctx->mutex);
        event_remove_from_context(leader);
        list_for_each(n, &leader->siblings) {
            event_remove_from_context(container_of(n, pmc_event, group_link));
            // Each moved event gives up its own reference: a leader with two siblings makes three
            // puts here and three matching gets below.
            context_put(old_ctx);
        }
        mutex_release(&old_ctx->mutex);
        // The leader's reference goes after the unlock, since it may be the last one and the mutex
        // lives inside the context.
        context_put(old_ctx);
    }
    mutex_acquire(&ctx->mutex);
    if (move_group) {
        leader->state = pmc_state_off;
        // The reference from context_find_get belongs to the new event, so every moved event needs
        // another.
        context_get(ctx);
        event_install(ctx, leader, cpu);
        list_for_each(n, &leader->siblings) {
            context_get(ctx);
            event_install(ctx, container_of(n, pmc_event, group_link), cpu);
        }
    }
    event_install(ctx, e, cpu);
    ctx->generation++;
    context_unpin(ctx);
    mutex_release(&ctx->mutex);
    {
        task_record* me = current_task();
        e->owner = me;
        mutex_acquire(&me->event_mutex);
        list_add_tail(&e->owner_link, &me->event_list);
        mutex_release(&me->event_mutex);
    }
    event_sizes_compute(e);
    if (group_file) file_put(group_file);
    // Done last because another thread can close the descriptor as soon as it is visible, and the
    // event may then be gone.
    fd_slot_install(u32(fd), file);
    return fd;

out_ctx:
    context_unpin(ctx);
    // The event's reference to the context goes with it.
    e->context = ctx;
out_event:
    event_free(e);
out_task:
    if (task) task_record_put(task);
out_fd:
    if (group_file) file_put(group_file);
    fd_number_release(u32(fd));
    return rc;
}

}  // namespace kern
