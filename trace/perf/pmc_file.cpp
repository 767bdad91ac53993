// Event files: reading counts and groups in the read layout, control requests, polling and
// release.
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "trace/event_filter.h"
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_ring.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

int read_step(void* p) {
    auto* e = static_cast<pmc_event*>(p);
    pmc_context* ctx = e->context;
    pmc_cpu_context* cpuctx = cpu_context_of(ctx->unit, this_cpu_id());
    spinlock_acquire(&ctx->lock);
    if (ctx == &cpuctx->ctx || ctx == cpuctx->task_ctx) {
        context_time_update(ctx);
        times_update(e);
    }
    if (e->state == pmc_state_active) e->unit->read(e);
    spinlock_release(&ctx->lock);
    return 0;
}

pmc_event* event_of(open_file* f) { return static_cast<pmc_event*>(f->private_data); }

template <typename F>
void each_copy(pmc_event* e, F f) {
    f(e);
    mutex_acquire(&e->child_mutex);
    list_for_each(n, &e->child_list) f(container_of(n, pmc_event, child_link));
    mutex_release(&e->child_mutex);
}

// A request with the group flag goes to the leader, its members, and every copy of each.
template <typename F>
void apply(pmc_event* e, uptr argument, F f) {
    if (!(argument & 1)) {
        each_copy(e, f);
        return;
    }
    pmc_event* leader = e->leader;
    mutex_acquire(&leader->context->mutex);
    each_copy(leader, f);
    list_for_each(n, &leader->siblings) each_copy(container_of(n, pmc_event, group_link), f);
    mutex_release(&leader->context->mutex);
}

void event_reset(pmc_event* e) {
    event_count_read(e);
    __atomic_store_n(&e->count, 0, __ATOMIC_RELAXED);
}

int set_period(pmc_event* e, const void* user_value) {
    if (!e->attr.period_or_frequency) return -22;
    u64 v;
    if (copy_from_user_space(&v, user_value, 8)) return -14;
    if (!v) return -22;
    pmc_context* ctx = e->context;
    int rc = 0;
    u32 f = spinlock_acquire_irqsave(&ctx->lock);
    if (e->attr.flags & pmc_by_frequency) {
        if (v > u64(event_max_sample_rate)) rc = -22;
        else e->attr.period_or_frequency = v;
    } else {
        e->attr.period_or_frequency = v;
        e->hw.sample_period = v;
    }
    spinlock_release_irqrestore(&ctx->lock, f);
    return rc;
}

// The text is copied whole (4095 bytes at most) and built against the event's trace event;
// the function-entry event's filter goes to its own hook instead.
int set_filter(pmc_event* e, const char* user_text) {
    if (e->attr.kind != pmc_kind_tracepoint || !e->trace_source) return -22;
    char* text = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!text) return -12;
    long n = copy_string_from_user(text, user_text, 4096);
    int rc = n == -36 ? -22 : int(n);
    if (n >= 0) rc = event_filter_set_for_counter(e->trace_source, &e->filter, &e->function_hook, text);
    object_free(text);
    return rc;
}

}  // namespace

u64 event_count_read(pmc_event* e) {
    pmc_context* ctx = e->context;
    if (e->state == pmc_state_active && ctx) {
        if (ctx->kind_marker == 1 || e->on_cpu != this_cpu_id()) call_on_cpu(e->on_cpu, read_step, e);
        else call_on_task_cpu(ctx->task, read_step, e);
    } else if (e->state == pmc_state_inactive && ctx) {
        u32 f = spinlock_acquire_irqsave(&ctx->lock);
        if (ctx->active_kinds) context_time_update(ctx);
        times_update(e);
        spinlock_release_irqrestore(&ctx->lock, f);
    }
    return __atomic_load_n(&e->count, __ATOMIC_RELAXED) + __atomic_load_n(&e->child_count, __ATOMIC_RELAXED);
}

u64 event_value_read(pmc_event* e, u64* enabled, u64* running) {
    mutex_acquire(&e->child_mutex);
    u64 value = event_count_read(e);
    *enabled = e->total_time_enabled + __atomic_load_n(&e->child_time_enabled, __ATOMIC_RELAXED);
    *running = e->total_time_running + __atomic_load_n(&e->child_time_running, __ATOMIC_RELAXED);
    list_for_each(n, &e->child_list) {
        auto* c = container_of(n, pmc_event, child_link);
        value += event_count_read(c);
        *enabled += c->total_time_enabled;
        *running += c->total_time_running;
    }
    mutex_release(&e->child_mutex);
    return value;
}

long event_file_read(open_file* file, char* user_buffer, u32 length, s64*) {
    pmc_event* e = event_of(file);
    if (e->state == pmc_state_error) return 0;
    if (length < e->read_size) return -28;
    u64 layout = e->attr.read_layout;
    u64 out[3 + 2];
    u32 n = 0;
    u64 enabled, running;
    if (layout & read_group) {
        pmc_event* leader = e->leader;
        mutex_acquire(&leader->context->mutex);
        out[n++] = 1 + u64(leader->member_count);
        u64 v = event_value_read(leader, &enabled, &running);
        if (layout & read_time_enabled) out[n++] = enabled;
        if (layout & read_time_running) out[n++] = running;
        out[n++] = v;
        if (layout & read_event_id) out[n++] = leader->parent ? leader->parent->id : leader->id;
        long rc = copy_to_user_space(user_buffer, out, n * 8) ? -14 : long(n * 8);
        u32 at = n * 8;
        list_for_each(it, &leader->siblings) {
            if (rc < 0) break;
            auto* m = container_of(it, pmc_event, group_link);
            u64 entry[2] = {event_value_read(m, &enabled, &running), m->parent ? m->parent->id : m->id};
            u32 size = (layout & read_event_id) ? 16 : 8;
            if (copy_to_user_space(user_buffer + at, entry, size)) rc = -14;
            at += size;
        }
        mutex_release(&leader->context->mutex);
        return rc < 0 ? rc : long(at);
    }
    out[n++] = event_value_read(e, &enabled, &running);
    if (layout & read_time_enabled) out[n++] = enabled;
    if (layout & read_time_running) out[n++] = running;
    if (layout & read_event_id) out[n++] = e->parent ? e->parent->id : e->id;
    return copy_to_user_space(user_buffer, out, n * 8) ? -14 : long(n * 8);
}

int event_output_redirect(pmc_event* e, pmc_event* target) {
    if (target) {
        if (target == e || target->cpu != e->cpu) return -22;
        if (target->cpu == -1 && target->context != e->context) return -22;
    }
    // The target's ring is referenced, so it outlives the target's unmapping while this event
    // still writes into it.
    pmc_ring* ring = nullptr;
    if (target && !(ring = ring_get(target))) return -22;  // nothing to write into until the target maps
    mutex_acquire(&e->mapping_mutex);
    int rc = 0;
    pmc_ring* old = nullptr;
    if (e->mapping_count) {
        rc = -22;
    } else {
        old = static_cast<pmc_ring*>(e->ring);
        if (old) ring_detach(e, old);
        __atomic_store_n(&e->ring, static_cast<void*>(ring), __ATOMIC_RELEASE);
        if (ring) ring_attach(e, ring);
        ring = nullptr;
    }
    mutex_release(&e->mapping_mutex);
    if (old) ring_put(old);
    if (ring) ring_put(ring);
    return rc;
}

long event_file_control(open_file* file, u32 request, uptr argument) {
    pmc_event* e = event_of(file);
    switch (request) {
    case event_request_enable:
        apply(e, argument, [](pmc_event* x) { event_enable(x); });
        return 0;
    case event_request_disable:
        apply(e, argument, [](pmc_event* x) { event_disable(x); });
        return 0;
    case event_request_reset:
        apply(e, argument, [](pmc_event* x) { event_reset(x); });
        return 0;
    case event_request_refresh:
        if ((e->attr.flags & pmc_to_children) || !e->attr.period_or_frequency) return -22;
        __atomic_add_fetch(&e->event_limit, s32(argument), __ATOMIC_RELAXED);
        event_enable(e);
        return 0;
    case event_request_period:
        return set_period(e, reinterpret_cast<const void*>(argument));
    case event_request_redirect: {
        if (s32(argument) == -1) return event_output_redirect(e, nullptr);
        open_file* f = file_from_descriptor(u32(argument));
        if (!f) return -9;
        long rc = f->ops == &event_file_ops ? event_output_redirect(e, event_of(f)) : -9;
        file_put(f);
        return rc;
    }
    case event_request_filter:
        return set_filter(e, reinterpret_cast<const char*>(argument));
    default:
        return -25;
    }
}

u32 event_file_poll(open_file* file, poll_table_record* table) {
    pmc_event* e = event_of(file);
    poll_wait(file, &e->wait, table);
    return event_file_poll_mask(e);
}

int event_file_release(inode_record*, open_file* file) {
    event_ref_put(event_of(file));
    return 0;
}

// Signal-driven readers: registered under the inode mutex, signalled by the ring's deferred
// wake-up with the overflow's reason.
int event_file_async_switch(int fd, open_file* file, int on) {
    pmc_event* e = event_of(file);
    mutex_acquire(&file->inode->mutex);
    int rc = async_notify_switch(fd, file, on, reinterpret_cast<async_notify_entry**>(&e->async_list));
    mutex_release(&file->inode->mutex);
    return rc < 0 ? rc : 0;
}

const file_ops event_file_ops = {
    .read = event_file_read,
    .poll = event_file_poll,
    .ioctl = event_file_control,
    .compat_ioctl = event_file_control,
    .mmap = event_file_mmap,
    .release = event_file_release,
    .fasync = event_file_async_switch,
};

}  // namespace kern
