// Block-I/O tracing: the records, the notes and messages, and the probes on the block layer's
// trace points that produce them.
#include <cstdarg>

#include "base/block/block_layer.h"
#include "base/block/block_trace_points.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "services/data_channel.h"
#include "trace/block/blk_trace.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "vfs/block/block_request.h"

namespace kern {

int blk_tracer_on;
trace_array* blk_tracer_array;

namespace {

// Room for a record in this CPU's buffer, switching sub-buffers when it does not fit; null
// when the switch is refused. Nothing is published until channel_publish moves the offset.
char* channel_reserve(data_channel* chan, u32 length) {
    data_channel_buffer* buf = chan->buffers[this_cpu_id()];
    if (kern_unlikely(!buf)) return nullptr;
    if (kern_unlikely(buf->offset + length > chan->subbuf_size) && !datachan_next_subbuffer(buf, length))
        return nullptr;
    return static_cast<char*>(buf->data) + buf->offset;
}

void channel_publish(data_channel* chan, u32 length) {
    data_channel_buffer* buf = chan->buffers[this_cpu_id()];
    // A reader on another CPU goes by the offset: the bytes are there before it moves.
    __atomic_signal_fence(__ATOMIC_RELEASE);
    __atomic_store_n(&buf->offset, buf->offset + length, __ATOMIC_RELAXED);
}

task_record* running() { return this_cpu(running_task); }

// The trace generation a task's name was last noted for.
u32& generation_seen(task_record* t) { return t->block_trace_generation; }
u32 running_pid() {
    task_record* t = running();
    return t ? u32(t->id_number) : 0;
}

// The request flags' categories in an action.
u32 flags_categories(u32 rq_flags) {
    u32 c = (rq_flags & blk_rq_write) ? blk_tc_write : blk_tc_read;
    if (rq_flags & blk_rq_flush) c |= blk_tc_flush;
    if (rq_flags & blk_rq_sync) c |= blk_tc_sync;
    if (rq_flags & blk_rq_ahead) c |= blk_tc_ahead;
    if (rq_flags & blk_rq_meta) c |= blk_tc_meta;
    if (rq_flags & blk_rq_discard) c |= blk_tc_discard;
    if (rq_flags & blk_rq_fua) c |= blk_tc_fua;
    return blk_tc_act(c);
}

bool wanted(const blk_trace_state* bt) {
    return __atomic_load_n(&bt->state, __ATOMIC_ACQUIRE) == blk_state_running ||
           __atomic_load_n(&blk_tracer_on, __ATOMIC_RELAXED);
}

// The fields from offset 16 on, shared by the channel and the ring forms.
void fields_fill(blk_trace_record* t, const blk_trace_state* bt, u64 sector, u32 bytes, u32 action, u32 pid, int error,
                 u32 payload_length, const void* payload) {
    t->sector = sector;
    t->bytes = bytes;
    t->action = action;
    t->pid = pid;
    t->device = bt->device;
    t->cpu = u32(this_cpu_id());
    t->error = u16(error);
    t->payload_length = u16(payload_length);
    if (payload_length) memcpy(t + 1, payload, payload_length);
}

// Plugin mode: a type-13 ring record whose first 12 bytes are the ring's own header.
void ring_put(const blk_trace_state* bt, u64 sector, u32 bytes, u32 action, u32 pid, int error, u32 payload_length,
              const void* payload) {
    trace_array* tr = __atomic_load_n(&blk_tracer_array, __ATOMIC_ACQUIRE);
    if (!tr) return;
    u32 flags = flags_read();
    u32 preempt = u32(preempt_count());
    ring_event* e = trace_buffer_reserve(tr->ring, trace_type_block_io, sizeof(blk_trace_record) + payload_length,
                                         flags, preempt);
    if (!e) return;
    auto* t = static_cast<blk_trace_record*>(ring_event_payload(e));
    reinterpret_cast<u32*>(t)[3] = 0;  // the time's high word: unused here
    fields_fill(t, bt, sector, bytes, action, pid, error, payload_length, payload);
    tracebuf_commit_current(tr->ring, e, flags, preempt);
}

// Channel mode, interrupts off: one reserve, the fields, one publish.
void channel_put(blk_trace_state* bt, u64 sector, u32 bytes, u32 action, u32 pid, int error, u32 payload_length,
                 const void* payload, bool numbered) {
    u32 length = sizeof(blk_trace_record) + payload_length;
    char* at = channel_reserve(bt->channel, length);
    if (!at) return;
    auto* t = reinterpret_cast<blk_trace_record*>(at);
    t->magic = blk_trace_magic;
    // Notes carry no sequence number (readers ignore it, and the sector, bytes and error).
    t->sequence = numbered ? ++bt->sequence[this_cpu_id()] : 0;
    t->time = u64(mono_time_ns());
    fields_fill(t, bt, sector, bytes, action, pid, error, payload_length, payload);
    channel_publish(bt->channel, length);
}

}  // namespace

void blk_trace_note(blk_trace_state* bt, u32 pid, u32 action, const void* data, u32 length) {
    if (__atomic_load_n(&blk_tracer_on, __ATOMIC_RELAXED)) {
        ring_put(bt, 0, 0, action, pid, 0, length, data);
        return;
    }
    if (!bt->channel) return;
    channel_put(bt, 0, 0, action, pid, 0, length, data, false);
}

void blk_trace_add(blk_trace_state* bt, u64 sector, u32 bytes, u32 rq_flags, u32 action, int error, u32 payload_length,
                   const void* payload) {
    if (!wanted(bt)) return;
    action |= flags_categories(rq_flags);
    u32 pid = running_pid();
    if (!((u32(bt->category_mask) << 16) & action)) return;
    if (sector && (sector < bt->first_sector || sector > bt->last_sector)) return;
    if (bt->pid && bt->pid != pid) return;
    if (__atomic_load_n(&blk_tracer_on, __ATOMIC_RELAXED)) {
        if (task_record* t = running()) command_name_save(t);
        ring_put(bt, sector, bytes, action, pid, error, payload_length, payload);
        return;
    }
    if (!bt->channel) return;
    u32 flags = irq_save();
    task_record* t = running();
    u32 generation = __atomic_load_n(&blk_trace_generation, __ATOMIC_RELAXED);
    if (t && generation_seen(t) != generation) {
        generation_seen(t) = generation;
        channel_put(bt, 0, 0, blk_tn_process, pid, 0, sizeof t->command_name, t->command_name, false);
    }
    channel_put(bt, sector, bytes, action, pid, error, payload_length, payload, true);
    irq_restore(flags);
}

void blk_trace_message(blk_trace_state* bt, const char* fmt, ...) {
    if (!wanted(bt)) return;
    if (!(bt->category_mask & blk_tc_notify)) return;
    u32 flags = irq_save();
    char* buf = bt->message_buffers + this_cpu_id() * blk_message_size;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, blk_message_size, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (u32(n) >= blk_message_size) n = blk_message_size - 1;
    blk_trace_note(bt, running_pid(), blk_tn_message, buf, u32(n));
    irq_restore(flags);
}

namespace {

blk_trace_state* state_of(block_queue* q) { return q ? __atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE) : nullptr; }

// Request records: the request's position, size and the file-system category (this block
// layer has no packet-command requests).
void request_record(block_queue* q, block_request* r, u32 action, int error, u32 payload_length = 0,
                    const void* payload = nullptr) {
    blk_trace_state* bt = state_of(q);
    if (!bt) return;
    blk_trace_add(bt, r->sector, r->size, blk_mode_trace_flags(r->mode), action | blk_tc_act(blk_tc_fs), -error,
                  payload_length, payload);
}

// Records of a submitted piece: a piece not up to date without an error counts as -5.
void piece_record(block_queue* q, block_request* r, u32 action, int error, u32 payload_length = 0,
                  const void* payload = nullptr) {
    blk_trace_state* bt = state_of(q);
    if (!bt) return;
    if (!error && !blockreq_flag(r, br_up_to_date)) error = -eio;
    blk_trace_add(bt, r->sector, r->size, blk_mode_trace_flags(r->mode), action, -error, payload_length, payload);
}

void probe_rq_insert(void*, block_queue* q, block_request* r) { request_record(q, r, blk_ta_insert | blk_tc_act(blk_tc_queue), 0); }
void probe_rq_issue(void*, block_queue* q, block_request* r) { request_record(q, r, blk_ta_issue | blk_tc_act(blk_tc_issue), 0); }
void probe_rq_requeue(void*, block_queue* q, block_request* r) {
    request_record(q, r, blk_ta_requeue | blk_tc_act(blk_tc_requeue), 0);
}
void probe_rq_complete(void*, block_queue* q, block_request* r, int error) {
    request_record(q, r, blk_ta_complete | blk_tc_act(blk_tc_complete), error);
}
void probe_rq_abort(void*, block_queue* q, block_request* r) { request_record(q, r, blk_ta_abort | blk_tc_act(blk_tc_queue), 0); }

void probe_bio_queue(void*, block_queue* q, block_request* r) { piece_record(q, r, blk_ta_queue | blk_tc_act(blk_tc_queue), 0); }
void probe_bio_backmerge(void*, block_queue* q, block_request* r) {
    piece_record(q, r, blk_ta_backmerge | blk_tc_act(blk_tc_queue), 0);
}
void probe_bio_frontmerge(void*, block_queue* q, block_request* r) {
    piece_record(q, r, blk_ta_frontmerge | blk_tc_act(blk_tc_queue), 0);
}
void probe_bio_bounce(void*, block_queue* q, block_request* r) { piece_record(q, r, blk_ta_bounce, 0); }
void probe_bio_complete(void*, block_queue* q, block_request* r, int error) {
    piece_record(q, r, blk_ta_complete | blk_tc_act(blk_tc_complete), error);
}

void request_wait(block_queue* q, block_request* r, u32 mode, u32 action) {
    if (r) {
        piece_record(q, r, action | blk_tc_act(blk_tc_queue), 0);
        return;
    }
    blk_trace_state* bt = state_of(q);
    if (bt) blk_trace_add(bt, 0, 0, blk_mode_trace_flags(mode), action | blk_tc_act(blk_tc_queue), 0, 0, nullptr);
}
void probe_getrq(void*, block_queue* q, block_request* r, u32 mode) { request_wait(q, r, mode, blk_ta_getrq); }
void probe_sleeprq(void*, block_queue* q, block_request* r, u32 mode) { request_wait(q, r, mode, blk_ta_sleeprq); }

void probe_plug(void*, block_queue* q) {
    if (blk_trace_state* bt = state_of(q)) blk_trace_add(bt, 0, 0, 0, blk_ta_plug | blk_tc_act(blk_tc_queue), 0, 0, nullptr);
}
void unplug(block_queue* q, u32 depth, u32 action) {
    blk_trace_state* bt = state_of(q);
    if (!bt) return;
    u64 be = __builtin_bswap64(u64(depth));
    blk_trace_add(bt, 0, 0, 0, action | blk_tc_act(blk_tc_queue), 0, sizeof be, &be);
}
void probe_unplug_io(void*, block_queue* q, u32 depth) { unplug(q, depth, blk_ta_unplug_io); }
void probe_unplug_timer(void*, block_queue* q, u32 depth) { unplug(q, depth, blk_ta_unplug_timer); }

void probe_split(void*, block_queue* q, block_request* r, u64 new_sector) {
    blk_trace_state* bt = state_of(q);
    if (!bt) return;
    u64 be = __builtin_bswap64(new_sector);
    blk_trace_add(bt, r->sector, r->size, blk_mode_trace_flags(r->mode), blk_ta_split,
                  blockreq_flag(r, br_up_to_date) ? 0 : 1, sizeof be, &be);
}

void probe_remap(void*, block_queue* q, block_request* r, u32 device, u64 from) {
    blk_trace_state* bt = state_of(q);
    if (!bt) return;
    blk_remap_info info = {__builtin_bswap32(device), __builtin_bswap32(bt->device), __builtin_bswap64(from)};
    blk_trace_add(bt, r->sector, r->size, blk_mode_trace_flags(r->mode), blk_ta_remap | blk_tc_act(blk_tc_queue),
                  blockreq_flag(r, br_up_to_date) ? 0 : 1, sizeof info, &info);
}

struct probe_entry {
    tracepoint_record* point;
    void* function;
};
const probe_entry probes[] = {
    {&tracepoint_block_rq_insert, reinterpret_cast<void*>(probe_rq_insert)},
    {&tracepoint_block_rq_issue, reinterpret_cast<void*>(probe_rq_issue)},
    {&tracepoint_block_rq_requeue, reinterpret_cast<void*>(probe_rq_requeue)},
    {&tracepoint_block_rq_complete, reinterpret_cast<void*>(probe_rq_complete)},
    {&tracepoint_block_rq_abort, reinterpret_cast<void*>(probe_rq_abort)},
    {&tracepoint_block_bio_queue, reinterpret_cast<void*>(probe_bio_queue)},
    {&tracepoint_block_bio_backmerge, reinterpret_cast<void*>(probe_bio_backmerge)},
    {&tracepoint_block_bio_frontmerge, reinterpret_cast<void*>(probe_bio_frontmerge)},
    {&tracepoint_block_bio_bounce, reinterpret_cast<void*>(probe_bio_bounce)},
    {&tracepoint_block_bio_complete, reinterpret_cast<void*>(probe_bio_complete)},
    {&tracepoint_block_getrq, reinterpret_cast<void*>(probe_getrq)},
    {&tracepoint_block_sleeprq, reinterpret_cast<void*>(probe_sleeprq)},
    {&tracepoint_block_plug, reinterpret_cast<void*>(probe_plug)},
    {&tracepoint_block_unplug_io, reinterpret_cast<void*>(probe_unplug_io)},
    {&tracepoint_block_unplug_timer, reinterpret_cast<void*>(probe_unplug_timer)},
    {&tracepoint_block_split, reinterpret_cast<void*>(probe_split)},
    {&tracepoint_block_remap, reinterpret_cast<void*>(probe_remap)},
};
static_assert(sizeof probes / sizeof probes[0] == 17);

}  // namespace

void blk_probes_register() {
    for (const probe_entry& p : probes)
        if (int err = tracepoint_probe_add(p.point->name, p.function, nullptr))
            log_printf(KERN_WARNING "block trace: probe on %s not attached (%d)\n", p.point->name, err);
}

void blk_probes_unregister() {
    for (const probe_entry& p : probes) tracepoint_probe_remove(p.point->name, p.function, nullptr);
}

void blk_driver_data_add(block_queue* q, block_request* r, u32 payload_length, const void* payload) {
    blk_trace_state* bt = state_of(q);
    if (!bt || payload_length > 0xffff) return;
    if (r)
        blk_trace_add(bt, r->sector, r->size, blk_mode_trace_flags(r->mode), blk_ta_drv_data | blk_tc_act(blk_tc_drv_data), 0,
                      payload_length, payload);
    else
        blk_trace_add(bt, 0, 0, 0, blk_ta_drv_data | blk_tc_act(blk_tc_drv_data), 0, payload_length, payload);
}

}  // namespace kern
