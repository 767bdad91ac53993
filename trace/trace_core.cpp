// The trace core: record helpers, the on/off switches, sizes and tracer switching.
//
// Tracing on and off has three layers:
//   ring recording switch (tracing_is_on)      user's tracing_on file, panics
//   nestable stop count (tracing_stop/start)   listing readers, latency tracers
//   trace_disabled                             for good
#include "trace/trace_core.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_queue.h"
#include "trace/event_filter.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/trace_clock.h"
#include "trace/trace_event.h"
#include "trace/trace_files.h"
#include "trace/trace_iterator.h"
#include "memory/space/address_space.h"
#include "x86/entry/register_frame.h"
#include "x86/task/tls.h"

namespace kern {

namespace {
// Records trace events into per-CPU rings and controls when recording runs, how large the rings
// are and which tracer is active. A record is reserved, filled and then committed, and the commit
// helpers may append kernel and user stack records to the same ring. Two arrays share the work:
// trace_global takes the live records and trace_max holds the latency snapshot, and the two can
// exchange rings. Tracer registration, tracer switching, resizing and clock choice run under
// trace_types_mutex, while trace_max_lock covers ring exchanges. trace_core_start allocates both
// rings; until then the pointers are null and the switches keep their state in plain words.
trace_array_cpu global_data[trace_cpus];
trace_array_cpu max_data[trace_cpus];
spinlock trace_start_lock;
// The stack-record nesting and the user-stack guard, one per CPU.
s32 stack_nesting[trace_cpus];
// Set while a user stack record is being made on the CPU, so that a nested attempt on the same CPU
// gives up instead of recursing.
s32 user_stack_busy[trace_cpus];
// Room for 1024 addresses per CPU, too much for a kernel stack. Only the outermost
// trace_stack_record on a CPU uses it; nested calls work in a small local array.
uptr stack_scratch[trace_cpus][1024];
delayed_work_item trace_wake_work;
// Published with release order once the work item is initialised, so that a commit made before
// trace_core_start cannot queue an uninitialised item.
bool wake_work_ready;
}  // namespace

// Constant initialisation makes the data pointers valid before any start-up code runs. They stay
// with their array for good; a snapshot exchanges only the ring pointers.
constinit trace_array trace_global = {nullptr, 0, 0, 0, 0, {&global_data[0], &global_data[1], &global_data[2], &global_data[3]}};
constinit trace_array trace_max = {nullptr, 0, 0, 0, 0, {&max_data[0], &max_data[1], &max_data[2], &max_data[3]}};

// Printing the parent, the context prefix, the overwrite mode and command names by default.
u32 trace_option_word = trace_opt_print_parent | trace_opt_sym_offset | trace_opt_printk | trace_opt_annotate |
                        trace_opt_context_info | trace_opt_record_cmd | trace_opt_overwrite | trace_opt_irq_info;
bool trace_enabled = true;
int trace_disabled;
u32 trace_buffer_bytes_per_cpu = 1441792;   // 1408 KiB once a tracer or event needs the buffers
int trace_buffers_expanded;
// Nesting depth of tracing_stop, changed under trace_start_lock. The snapshot functions read it
// without that lock and do nothing while it is non-zero.
int trace_stop_count;
int trace_stopped;
int trace_selftest_running;
// Singly linked through next, newest first, and guarded by trace_types_mutex.
tracer_ops* trace_tracers;
tracer_ops* trace_current_tracer = &nop_tracer;
// Ready before the trace core starts: tracers of later folders may register first.
sleeping_mutex trace_types_mutex = SLEEPING_MUTEX_INIT(trace_types_mutex);
// Held while ring pointers or per-CPU buffers move between the two arrays. It is taken with
// interrupts already off, and inside trace_start_lock when both are needed.
spinlock trace_max_lock;
u64 trace_max_latency;
u64 trace_threshold_ns;
wait_head_record trace_wait_queue;
u32 trace_cpu_mask = (1u << trace_cpus) - 1;
char trace_boot_tracer[100];
s32 trace_function_off[trace_cpus];
int trace_clock_current;

namespace {

int cpu_now() { return this_cpu_id(); }

// Relaxed order makes the count itself atomic but orders no other memory; callers that need
// earlier writers to finish must wait for them separately.
void inc(s32* word) { __atomic_add_fetch(word, 1, __ATOMIC_RELAXED); }
void dec(s32* word) { __atomic_sub_fetch(word, 1, __ATOMIC_RELAXED); }

// Holds trace_types_mutex for a scope, so early returns release it too. The mutex sleeps, so this
// must not be used with interrupts off or under a spinlock, nor around a call that creates its own
// guard.
struct types_guard {
    types_guard() { mutex_acquire(&trace_types_mutex); }
    ~types_guard() { mutex_release(&trace_types_mutex); }
};

}  // namespace

// Recording helpers.

void trace_header_fill(trace_record_header* header, u32 saved_flags, u32 preempt) {
    task_record* task = this_cpu(running_task);
    header->preempt_count = u8(preempt);
    header->pid = task ? task->id_number : 0;
    header->reserved = 0;
    u8 f = 0;
    if (!(saved_flags & eflags_if)) f |= trace_flag_irqs_off;
    if (preempt & u32(hardirq_mask)) f |= trace_flag_in_interrupt;
    if (preempt & u32(softirq_mask)) f |= trace_flag_in_soft_interrupt;
    if (need_resched()) f |= trace_flag_need_resched;
    header->flags = f;
}

// A null result means that nothing was reserved, either for want of a ring or because the ring
// refused. A non-null event must be finished by a commit or a discard.
ring_event* trace_buffer_reserve(trace_ring* ring, u16 type, u32 size, u32 saved_flags, u32 preempt) {
    if (!ring) return nullptr;
    ring_event* e = ring_reserve(ring, size);
    if (!e) return nullptr;
    auto* h = static_cast<trace_record_header*>(ring_event_payload(e));
    trace_header_fill(h, saved_flags, preempt);
    h->type = type;   // last: a reader of a half-made record sees no type yet
    return e;
}

// Hands the chosen ring back through out, because a latency snapshot may exchange
// trace_global.ring before the commit. The caller commits to *out, not to a fresh read of the
// global.
ring_event* tracebuf_reserve_current(trace_ring** out, u16 type, u32 size, u32 saved_flags, u32 preempt) {
    *out = trace_global.ring;
    return trace_buffer_reserve(*out, type, size, saved_flags, preempt);
}

// One order for every caller: the event, its record, then the ring and the reservation.
int trace_record_filter_out(trace_event_desc* event, void* record, trace_ring* ring, ring_event* ring_ev) {
    if (!event || !(event->flags & trace_event_flag_filtered)) return 0;
    // Acquire order lets the filter's contents be read after its pointer. An event flagged as
    // filtered whose filter is null keeps its records.
    event_filter* filter = __atomic_load_n(&event->filter, __ATOMIC_ACQUIRE);
    if (!filter || filter_match(filter, record)) return 0;
    ring_discard_commit(ring, ring_ev);
    return 1;
}

void tracebuf_commit_current(trace_ring* ring, ring_event* event, u32 saved_flags, u32 preempt) {
    // The event is finished first because the stack helpers below reserve records of their own in
    // the same ring, which places them after the event they belong to.
    ring_commit(ring, event);
    trace_stack_record_opt(ring, saved_flags, 6, preempt);
    trace_user_stack_record(ring, saved_flags, preempt);
}

void trace_commit_wake(trace_ring* ring, ring_event* event, u32 saved_flags, u32 preempt) {
    tracebuf_commit_current(ring, event, saved_flags, preempt);
    trace_reader_wake_schedule();
}

void trace_commit_regs(trace_ring* ring, ring_event* event, u32 saved_flags, u32 preempt, register_frame* regs) {
    ring_commit(ring, event);
    if (trace_option_word & trace_opt_stacktrace) trace_stack_record(ring, saved_flags, 0, preempt, regs);
    trace_user_stack_record(ring, saved_flags, preempt);
}

struct function_record {
    trace_record_header header;
    u32 ip;
    u32 parent_ip;
};
// The two addresses take 8 bytes, which leaves 12 for the header. The stack records below rely on
// the same 12 when they write at offset 12.
static_assert(sizeof(function_record) == 20);

void trace_function_record(trace_array* tr, uptr ip, uptr parent_ip, u32 saved_flags, u32 preempt) {
    int cpu = cpu_now();
    // The count is raised while this CPU's buffer is being reset or swapped, so functions traced
    // during that work add no records to it.
    if (__atomic_load_n(&trace_function_off[cpu], __ATOMIC_RELAXED)) return;
    ring_event* e = trace_buffer_reserve(tr->ring, trace_type_function, sizeof(function_record), saved_flags, preempt);
    if (!e) return;
    auto* r = static_cast<function_record*>(ring_event_payload(e));
    r->ip = u32(ip);
    r->parent_ip = u32(parent_ip);
    ring_commit(tr->ring, e);
}

void trace_function_record_if_enabled(trace_array* tr, uptr ip, uptr parent_ip, u32 saved_flags, u32 preempt) {
    if (__atomic_load_n(&tr->data[cpu_now()]->disabled, __ATOMIC_RELAXED)) return;
    trace_function_record(tr, ip, parent_ip, saved_flags, preempt);
}

void trace_stack_record(trace_ring* ring, u32 saved_flags, int skip, u32 preempt, register_frame*) {
    if (!ring) return;
    // Keeps the task on one CPU, so the nesting count and the scratch area stay matched until the
    // count is lowered.
    preempt_disable();
    int cpu = cpu_now();
    // An interrupt that records a stack while this one is being captured gets depth 2 and the
    // eight-entry local array, leaving the outer call's scratch area intact.
    s32 depth = __atomic_add_fetch(&stack_nesting[cpu], 1, __ATOMIC_RELAXED);
    uptr nested[8] = {};
    uptr* frames = depth == 1 ? stack_scratch[cpu] : nested;
    u32 max = depth == 1 ? 1024 : 8;
    u32 n = call_stack_capture(reinterpret_cast<void**>(frames), max, u32(skip));
    // Records hold at least eight slots, with unused ones zeroed. Five captured addresses give
    // entries = 8 and a size of 16 + 32 = 48 bytes; twenty give 16 + 80 = 96.
    u32 entries = n > 8 ? n : 8;
    for (u32 i = n; i < entries; i++) frames[i] = 0;
    u32 size = 16 + 4 * entries;
    if (size <= ring_max_payload) {
        ring_event* e = trace_buffer_reserve(ring, trace_type_kernel_stack, size, saved_flags, preempt);
        if (e) {
            u8* p = static_cast<u8*>(ring_event_payload(e));
            // The slot count sits right after the 12-byte header and the addresses start at 16. A
            // stack too large for one ring payload is dropped whole, not shortened.
            memcpy(p + 12, &entries, 4);
            for (u32 i = 0; i < entries; i++) {
                u32 a = u32(frames[i]);
                memcpy(p + 16 + 4 * i, &a, 4);
            }
            ring_commit(ring, e);
        }
    }
    __atomic_sub_fetch(&stack_nesting[cpu], 1, __ATOMIC_RELAXED);
    preempt_enable();
}

void trace_stack_record_opt(trace_ring* ring, u32 saved_flags, int skip, u32 preempt) {
    if (trace_option_word & trace_opt_stacktrace) trace_stack_record(ring, saved_flags, skip, preempt, nullptr);
}

void trace_stack_record_now(trace_array* tr, u32 saved_flags, int skip, u32 preempt) {
    trace_stack_record(tr->ring, saved_flags, skip, preempt, nullptr);
}

void trace_stack_dump() {
    if (trace_disabled || trace_selftest_running) return;
    trace_stack_record(trace_global.ring, flags_read(), 3, u32(preempt_count()), nullptr);
}

// The interrupted program's address, then the return addresses of its frame-pointer chain, read
// with a copy that never faults (the caller may hold locks or run with interrupts off). The walk
// stops at a frame it cannot read, one below the stack pointer or past user space, or one that
// does not move up the stack. The number of entries written.
u32 user_stack_walk(const register_frame* frame, u32* at) {
    if (!frame) return 0;
    u32 n = 0;
    at[n++] = frame->ip;
    u32 fp = frame->bp, sp = frame->sp;
    while (n < user_stack_entries) {
        // Both words of the frame record must lie in user space, hence the 8 bytes taken off the
        // limit.
        if (fp < sp || fp > user_space_end - 8) break;
        u32 record[2];
        // Reads the saved frame pointer into record[0] and the return address into record[1]. A
        // non-zero result means the copy failed, and the entries found so far are kept.
        if (copy_from_user_space_nofault(record, reinterpret_cast<const void*>(uptr(fp)), 8)) break;
        if (!record[1]) break;
        at[n++] = record[1];
        // The return address is already stored when this test ends the walk, so the last frame
        // still counts. Requiring a strictly higher frame pointer keeps a corrupt chain from
        // looping.
        if (record[0] <= fp) break;
        fp = record[0];
    }
    return n;
}

void trace_user_stack_record(trace_ring* ring, u32 saved_flags, u32 preempt) {
    if (!(trace_option_word & trace_opt_userstacktrace) || in_nmi() || !ring) return;
    preempt_disable();
    int cpu = cpu_now();
    // Losing the exchange means that an outer call on this CPU is still at work; this stack is
    // skipped. The flag must be cleared even when the reservation below fails.
    if (__atomic_exchange_n(&user_stack_busy[cpu], 1, __ATOMIC_ACQUIRE)) {
        preempt_enable();
        return;
    }
    // 48 bytes are the 12-byte header, the 4-byte thread group id and eight 4-byte addresses.
    ring_event* e = trace_buffer_reserve(ring, trace_type_user_stack, 48, saved_flags, preempt);
    if (e) {
        u8* p = static_cast<u8*>(ring_event_payload(e));
        task_record* t = this_cpu(running_task);
        s32 tgid = t ? t->thread_group_id : 0;
        memcpy(p + 12, &tgid, 4);
        u32 at[user_stack_entries];
        u32 n = t && t->own_address_space ? user_stack_walk(task_user_frame(t), at) : 0;
        // Three addresses give the mark in slot 3 and zeros in slots 4 to 7. A task without its
        // own address space gives the mark in slot 0, and eight addresses leave no room for a
        // mark.
        if (n < user_stack_entries) at[n++] = user_stack_end_mark;
        while (n < user_stack_entries) at[n++] = 0;
        memcpy(p + 16, at, sizeof at);
        ring_commit(ring, e);
    }
    __atomic_store_n(&user_stack_busy[cpu], 0, __ATOMIC_RELEASE);
    preempt_enable();
}

namespace {
void wake_work_run(work_item*) { trace_readers_wake(); }
}  // namespace

void trace_readers_wake() { wait_queue_wake(&trace_wait_queue, 3, 0, nullptr); }

void trace_reader_wake_schedule() {
    // With the block option set, commits do not wake waiting readers at all.
    if (trace_option_word & trace_opt_block) return;
#if KERN_IMAGE
    if (!__atomic_load_n(&wake_work_ready, __ATOMIC_ACQUIRE)) return;
    // 2 ms, rounded up to whole ticks of 10 ms.
    system_work_enqueue_delayed(&trace_wake_work, 1);
#else
    trace_readers_wake();   // host tests run no work queue
#endif
}

// Switches.

int tracing_is_on() {
    // Before the ring exists, buffer_disabled is the only record of the switch.
    if (trace_global.ring) return ring_record_is_on(trace_global.ring);
    return !__atomic_load_n(&trace_global.buffer_disabled, __ATOMIC_RELAXED);
}

void trace_recording_stop() {
    if (trace_global.ring) ring_recording_off(trace_global.ring);
    // Set as well as the ring's own switch, so that a stop made before the ring is allocated is
    // carried over by trace_core_start.
    __atomic_store_n(&trace_global.buffer_disabled, 1, __ATOMIC_RELEASE);
}

void trace_recording_start() {
    if (trace_global.ring) ring_recording_on(trace_global.ring);
    __atomic_store_n(&trace_global.buffer_disabled, 0, __ATOMIC_RELEASE);
}

void tracing_stop() {
    u32 flags = spinlock_acquire_irqsave(&trace_start_lock);
    // Only the first stop disables the rings. Two stops followed by two starts take the count
    // through 1, 2, 1, 0, and recording resumes at the last step.
    if (trace_stop_count++ == 0) {
        trace_stopped = 1;
        // Without this lock a snapshot could exchange the two ring pointers between the calls
        // below, and one ring would be disabled twice and the other not at all.
        spinlock_raw_acquire(&trace_max_lock);
        if (trace_global.ring) ring_record_disable(trace_global.ring);
        if (trace_max.ring) ring_record_disable(trace_max.ring);
        spinlock_raw_release(&trace_max_lock);
    }
    spinlock_release_irqrestore(&trace_start_lock, flags);
}

void tracing_start() {
    if (trace_disabled) return;
    u32 flags = spinlock_acquire_irqsave(&trace_start_lock);
    // Non-zero means either that other stops are outstanding or that a start had no matching stop.
    // The second case warns once and puts the count back to 0 without enabling the rings again,
    // since their disable counts were not raised.
    if (--trace_stop_count) {
        if (trace_stop_count < 0) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_file_line(__FILE__, __LINE__);
            }
            trace_stop_count = 0;
        }
    } else {
        spinlock_raw_acquire(&trace_max_lock);
        if (trace_global.ring) ring_record_enable(trace_global.ring);
        if (trace_max.ring) ring_record_enable(trace_max.ring);
        spinlock_raw_release(&trace_max_lock);
        trace_stopped = 0;
    }
    spinlock_release_irqrestore(&trace_start_lock, flags);
}

void trace_disable_permanent() {
    trace_disabled = 1;
    trace_stopped = 1;
    ring_buffers_off_permanent();
}

u64 trace_now(trace_array* tr, int cpu) {
    if (!tr->ring) return tclock_local();
    // Keeps the caller on its CPU for the duration of the clock read.
    preempt_disable();
    u64 t = ring_clock_read(tr->ring, cpu);
    preempt_enable();
    return t;
}

namespace {
void reset_one(trace_array* tr, int cpu) {
    inc(&trace_function_off[cpu]);
    ring_reset_cpu(tr->ring, cpu);
    dec(&trace_function_off[cpu]);
}
}  // namespace

void trace_reset_cpu(trace_array* tr, int cpu) {
    if (!tr->ring || cpu < 0 || cpu >= trace_cpus) return;
    ring_record_disable(tr->ring);
    // Comes between the disable and the reset so that writers already inside the ring can finish
    // before its contents are thrown away.
    ring_env->grace_wait();
    reset_one(tr, cpu);
    ring_record_enable(tr->ring);
}

void trace_reset_online_cpus(trace_array* tr) {
    if (!tr->ring) return;
    ring_record_disable(tr->ring);
    ring_env->grace_wait();
    tr->start_time = trace_now(tr, tr->cpu);
    for (int cpu = 0; cpu < trace_cpus; cpu++)
        if (cpu_online_word & (1u << cpu)) reset_one(tr, cpu);
    ring_record_enable(tr->ring);
}

void trace_reset_cpu_global(int cpu) { trace_reset_cpu(&trace_global, cpu); }
void trace_reset_global() { trace_reset_online_cpus(&trace_global); }

// Sizes.

int trace_buffers_resize(u32 bytes) {
    trace_buffers_expanded = 1;
    if (!trace_global.ring) return -12;
    u32 old = trace_global.entries;
    s32 r = ring_resize(trace_global.ring, bytes);
    if (r < 0) return r;
    if (trace_current_tracer->use_max_tr && trace_max.ring) {
        s32 m = ring_resize(trace_max.ring, bytes);
        if (m < 0) {
            // The snapshot ring could not follow, so the global ring goes back to its old size to
            // keep the two equal. If that fails too, their sizes no longer match and tracing is
            // turned off.
            if (ring_resize(trace_global.ring, old) < 0) {
                warn_file_line_fmt(__FILE__, __LINE__, "trace: cannot restore the buffer size, tracing off\n");
                trace_disabled = 1;
            }
            return m;
        }
        trace_max.entries = bytes;
    }
    trace_global.entries = bytes;
    return 0;
}

// Returns the requested size, or -12 for whatever error the resize gave. Recording stops for the
// duration, and the raised disabled counts also turn away trace_function_record_if_enabled.
long trace_resize(u32 bytes) {
    types_guard g;
    tracing_stop();
    for (int cpu = 0; cpu < trace_cpus; cpu++) {
        inc(&trace_global.data[cpu]->disabled);
        inc(&trace_max.data[cpu]->disabled);
    }
    int err = 0;
    if (bytes != trace_global.entries) err = trace_buffers_resize(bytes);
    for (int cpu = 0; cpu < trace_cpus; cpu++) {
        dec(&trace_global.data[cpu]->disabled);
        dec(&trace_max.data[cpu]->disabled);
    }
    tracing_start();
    return err ? -12 : long(bytes);
}

int trace_buffers_expand() {
    types_guard g;
    if (trace_buffers_expanded) return 0;
    return trace_buffers_resize(trace_buffer_bytes_per_cpu);
}

// Tracers.

namespace {
tracer_option empty_option_set;
tracer_opt empty_opts[1] = {{nullptr, 0}};
}  // namespace

int tracer_default_set_flag(u32, u32, int) { return 0; }

// For tracers that depend on overwrite mode: clearing that option yields -22, while setting it or
// changing another option yields 0.
int tracer_refuse_overwrite_clear(tracer_ops*, u32 mask, int set) {
    return (mask & trace_opt_overwrite) && !set ? -22 : 0;
}

int tracer_init_call(tracer_ops* tracer, trace_array* tr) {
    // The rings are emptied before init runs, so the new tracer does not start among its
    // predecessor's records.
    trace_reset_online_cpus(tr);
    return tracer->init ? tracer->init(tr) : 0;
}

namespace {
tracer_ops* tracer_find(const char* name) {
    for (tracer_ops* t = trace_tracers; t; t = t->next)
        if (!strcmp(t->name, name)) return t;
    return nullptr;
}
}  // namespace

// Links the caller's structure itself, so it and its name must stay valid until tracer_remove.
// Missing callbacks and options get defaults here, which lets other code call set_flag and
// wait_pipe without a null test. Returns 0, or -1 for a missing, overlong or duplicate name.
int tracer_add(tracer_ops* tracer) {
    if (!tracer->name) {
        log_printf(KERN_INFO "trace: a tracer needs a name\n");
        return -1;
    }
    if (strnlen(tracer->name, 100) >= 100) {
        log_printf(KERN_INFO "trace: tracer name too long\n");
        return -1;
    }
    bool boot_match = false;
    {
        types_guard g;
        if (tracer_find(tracer->name)) {
            log_printf(KERN_INFO "trace: tracer %s already registered\n", tracer->name);
            return -1;
        }
        trace_selftest_running = 1;
        if (!tracer->set_flag) tracer->set_flag = tracer_default_set_flag;
        // Every tracer without options of its own shares this one set, so its value must not carry
        // state for a particular tracer.
        if (!tracer->flags) tracer->flags = &empty_option_set;
        if (!tracer->flags->opts) tracer->flags->opts = empty_opts;
        if (!tracer->wait_pipe) tracer->wait_pipe = tracer_default_wait;
        tracer->next = trace_tracers;
        trace_tracers = tracer;
        trace_selftest_running = 0;
        boot_match = trace_boot_tracer[0] && !strncmp(trace_boot_tracer, tracer->name, 100);
    }
    // Runs after the guard's block has ended because trace_tracer_switch takes trace_types_mutex
    // itself. Clearing the name makes the boot choice apply once.
    if (boot_match) {
        log_printf(KERN_INFO "trace: starting the boot tracer '%s'\n", tracer->name);
        trace_tracer_switch(tracer->name);
        trace_boot_tracer[0] = 0;
    }
    return 0;
}

void tracer_remove(tracer_ops* tracer) {
    types_guard g;
    // Walks the links rather than the nodes, so removing the first tracer needs no special case.
    tracer_ops** at = &trace_tracers;
    while (*at && *at != tracer) at = &(*at)->next;
    if (!*at) {
        log_printf(KERN_INFO "trace: tracer %s not registered\n", tracer->name ? tracer->name : "?");
        return;
    }
    *at = tracer->next;
    // A removed tracer never stays current, whatever trace_enabled says: it may live in a
    // module that goes away next.
    if (trace_current_tracer == tracer) {
        if (trace_enabled) {
            trace_enabled = false;
            tracing_stop();
            if (tracer->stop) tracer->stop(&trace_global);
        }
        tracer->enabled = 0;
        trace_tracer_option_files_update(tracer, &nop_tracer);
        trace_current_tracer = &nop_tracer;
    }
}

int trace_tracer_switch(const char* name) {
    types_guard g;
    // The first switch grows the rings from their small start-up size, even if the name then
    // proves unknown.
    if (!trace_buffers_expanded) {
        if (int err = trace_buffers_resize(trace_buffer_bytes_per_cpu)) return err;
    }
    tracer_ops* t = tracer_find(name);
    if (!t) return -22;
    if (t == trace_current_tracer) return 0;
    tracer_ops* old = trace_current_tracer;
    old->enabled = 0;
    if (old->reset) old->reset(&trace_global);
    if (old->use_max_tr && trace_max.ring) {
        // The outgoing tracer no longer needs a snapshot, so its ring shrinks back to the minimum.
        ring_resize(trace_max.ring, trace_buffer_min_bytes);
        trace_max.entries = 1;
    }
    trace_tracer_option_files_update(old, t);
    trace_current_tracer = t;
    if (t->use_max_tr && trace_max.ring) {
        // Snapshots exchange the rings, so both must have the same size before the tracer starts.
        s32 r = ring_resize(trace_max.ring, trace_global.entries);
        if (r < 0) return r;
        trace_max.entries = trace_global.entries;
    }
    if (int err = tracer_init_call(t, &trace_global)) return err;
    t->enabled = 1;
    return 0;
}

// Latency snapshots.

namespace {
void irqs_off_expected() {
    static bool warned;
    if (irqs_enabled() && !warned) {
        warned = true;
        warn_file_line(__FILE__, __LINE__);
    }
}
void warn_once(bool& flag) {
    if (!flag) {
        flag = true;
        warn_file_line(__FILE__, __LINE__);
    }
}
}  // namespace

// Callers hold trace_max_lock. Nice comes from the static priority: 120 gives 0 and 100 gives -20.
// With a null task the identity fields are left as they were.
void trace_latency_snapshot_fill(trace_array* tr, task_record* task, int cpu) {
    trace_array_cpu* src = tr->data[cpu];
    trace_array_cpu* dst = trace_max.data[cpu];
    trace_max.cpu = cpu;
    dst->saved_latency = trace_max_latency;
    dst->critical_start = src->critical_start;
    dst->critical_end = src->critical_end;
    if (task) {
        memcpy(dst->command_name, task->command_name, 16);
        dst->pid = task->id_number;
        dst->uid = 0;
        dst->nice = task->static_priority - 120;
        dst->policy = task->sched_policy;
        dst->rt_priority = task->realtime_priority;
        command_name_save(task);
    }
}

// Keeps a whole trace by exchanging ring pointers, so no records are copied; the previous
// snapshot's ring becomes the live one. Interrupts must be off, because the lock is taken without
// saving flags.
void trace_latency_snapshot(trace_array* tr, task_record* task, int cpu) {
    irqs_off_expected();
    if (trace_stop_count) return;
    if (!trace_current_tracer->use_max_tr) {
        static bool warned;
        warn_once(warned);
        return;
    }
    spinlock_raw_acquire(&trace_max_lock);
    trace_ring* r = tr->ring;
    tr->ring = trace_max.ring;
    trace_max.ring = r;
    trace_latency_snapshot_fill(tr, task, cpu);
    spinlock_raw_release(&trace_max_lock);
}

void trace_latency_snapshot_cpu(trace_array* tr, task_record* task, int cpu) {
    irqs_off_expected();
    if (trace_stop_count) return;
    if (!trace_current_tracer->use_max_tr) {
        static bool warned;
        warn_once(warned);
        return;
    }
    spinlock_raw_acquire(&trace_max_lock);
    // Keeps function records off this CPU while its buffer changes hands.
    inc(&trace_function_off[cpu]);
    int r = ring_swap_cpu(trace_max.ring, tr->ring, cpu);
    dec(&trace_function_off[cpu]);
    // A commit in progress prevents the swap, and a message in the snapshot ring says so. -11
    // passes silently and other errors warn once. The latency and task details are filled in
    // whatever the result.
    if (r == -16) {
        trace_array_printk(&trace_max, uptr(__builtin_return_address(0)),
                           "Failed to swap buffers due to commit in progress\n");
    } else if (r && r != -11) {
        static bool warned;
        warn_once(warned);
    }
    trace_latency_snapshot_fill(tr, task, cpu);
    spinlock_raw_release(&trace_max_lock);
}

// Clocks and start-up.

int trace_clock_select(int index) {
    if (index < 0 || index >= trace_clock_count) return -22;
    types_guard g;
    trace_clock_index = u32(index);
    trace_clock_current = index;
    // Both rings get the same clock because a snapshot can turn either into the live one. If they
    // do not exist yet, trace_core_start applies the stored index.
    if (trace_global.ring) ring_clock_set(trace_global.ring, trace_clock_table[index].clock);
    if (trace_max.ring) ring_clock_set(trace_max.ring, trace_clock_table[index].clock);
    return 0;
}

int trace_core_start(u32 bytes_per_cpu) {
    static bool locks_ready;
    // The locks, wait queue and work item are set up once, even if the core is started again after
    // its rings were dropped.
    if (!locks_ready) {
        spinlock_init(&trace_start_lock, "trace_start_lock");
        spinlock_init(&trace_max_lock, "trace_max_lock");
        wait_head_init(&trace_wait_queue);
        delayed_work_init(&trace_wake_work, wake_work_run);
        __atomic_store_n(&wake_work_ready, true, __ATOMIC_RELEASE);
        locks_ready = true;
    }
    u32 ring_flags = (trace_option_word & trace_opt_overwrite) ? ring_flag_overwrite : 0;
    trace_global.ring = ring_alloc(bytes_per_cpu, ring_flags, nullptr);
    if (!trace_global.ring) return -12;
    trace_max.ring = ring_alloc(trace_buffer_min_bytes, ring_flags, nullptr);
    if (!trace_max.ring) {
        // Either both rings exist or neither does, so a failed start leaves trace_global.ring null
        // again.
        ring_destroy(trace_global.ring);
        trace_global.ring = nullptr;
        return -12;
    }
    trace_global.entries = bytes_per_cpu;
    trace_max.entries = 1;
    ring_clock_set(trace_global.ring, trace_clock_table[trace_clock_index].clock);
    ring_clock_set(trace_max.ring, trace_clock_table[trace_clock_index].clock);
    // Applies a trace_recording_stop made before there was a ring to switch off.
    if (trace_global.buffer_disabled) ring_recording_off(trace_global.ring);
    tracer_add(&nop_tracer);
    trace_current_tracer = &nop_tracer;
    nop_tracer.enabled = 1;
    return 0;
}

#if !KERN_IMAGE
// Nothing may be recording or reading, as the rings are destroyed without waiting. The locks and
// the work item keep their state, matching the one-time set-up in trace_core_start.
void trace_core_forget() {
    if (trace_global.ring) ring_destroy(trace_global.ring);
    if (trace_max.ring) ring_destroy(trace_max.ring);
    trace_global.ring = trace_max.ring = nullptr;
    trace_global.entries = trace_max.entries = 0;
    trace_global.buffer_disabled = 0;
    trace_global.start_time = trace_max.start_time = 0;
    for (int cpu = 0; cpu < trace_cpus; cpu++) {
        global_data[cpu] = {};
        max_data[cpu] = {};
        trace_function_off[cpu] = 0;
    }
    trace_tracers = nullptr;
    trace_current_tracer = &nop_tracer;
    nop_tracer.next = nullptr;
    trace_enabled = true;
    trace_disabled = 0;
    trace_buffers_expanded = 0;
    trace_stop_count = 0;
    trace_stopped = 0;
    trace_boot_tracer[0] = 0;
    trace_clock_index = 0;
    trace_clock_current = 0;
    trace_option_word = trace_opt_print_parent | trace_opt_sym_offset | trace_opt_printk | trace_opt_annotate |
                        trace_opt_context_info | trace_opt_record_cmd | trace_opt_overwrite | trace_opt_irq_info;
}
#endif

}  // namespace kern
