// Block-I/O tracing: set-up, start and stop, removal and the control requests.
//
//   set-up:  check ─> busy? (-16) ─> state, per-CPU areas ─> directory, files ─> channel
//            ─> compare-exchange into the queue (-16 when another won) ─> probes attached
//   remove:  exchange out ─> probes detached when the last trace goes ─> grace period ─> free
#include "trace/block/blk_trace.h"

#include "base/block/block_layer.h"
#include "base/block/partition_table.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"
#include "services/data_channel.h"
#include "vfs/block/block_device.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

// Builds a trace state for a block queue, publishes it in the queue's trace_state pointer, and
// later takes it out and frees it. That pointer settles ownership: the set-up that swaps it from
// null wins, and the caller that swaps it back to null does the freeing. Control requests go
// through set-up, start, stop and remove while holding the device's open_mutex. A second set-up
// path makes a state with neither files nor channel. The probes are shared by all traces, so a
// count decides when they are attached and detached.
s32 blk_probe_users;
// Parent directory of the traces' own directories, created by the first set-up that needs it and
// reused by later ones.
direntry* blk_debug_root;
// Guards blk_debug_root and blk_probe_users. It stays held while probes are attached or detached,
// so the count and the attachment cannot disagree.
sleeping_mutex blk_tree_mutex = SLEEPING_MUTEX_INIT(blk_tree_mutex);
u32 blk_trace_generation;

namespace {

constexpr const char* channel_base_name = "trace";

// Dropped-count file: the refused sub-buffer switches as one decimal line.
long dropped_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    auto* bt = static_cast<blk_trace_state*>(file->inode->private_data);
    char text[16];
    // The largest u32 has ten digits, so with newline and terminator the text takes at most 12 of
    // the 16 bytes.
    int n = snprintf(text, sizeof text, "%u\n", __atomic_load_n(&bt->dropped, __ATOMIC_RELAXED));
    return buffer_copy_to_user(user_buffer, count, position, text, u32(n));
}
const file_ops dropped_ops = {.read = dropped_read};

// Message file: each write is one message note.
long message_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    auto* bt = static_cast<blk_trace_state*>(file->inode->private_data);
    // One byte is kept for the terminator, so a message of exactly blk_message_size bytes is
    // refused, not cut.
    if (count >= blk_message_size) return -einval;
    char text[blk_message_size];
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    text[count] = 0;
    // Passing the text through %s keeps percent signs in it from being read as format directives.
    blk_trace_message(bt, "%s", text);
    return long(count);
}
const file_ops message_ops = {.write = message_write};

// Returns 1 to let the channel move on to the next sub-buffer and 0 to refuse when the buffer is
// full. Each refusal is counted; the relaxed add suffices because the counter orders no other
// data.
int subbuffer_start(data_channel_buffer* buf, void*, void*, u32) {
    if (!datachan_buffer_full(buf)) return 1;
    auto* bt = static_cast<blk_trace_state*>(buf->channel->private_data);
    __atomic_fetch_add(&bt->dropped, 1u, __ATOMIC_RELAXED);
    return 0;
}
direntry* create_buf_file(const char* name, direntry* parent, u16 mode, data_channel_buffer* buf, int*) {
    direntry* d = debug_fs_file_create(name, mode, parent, buf, &datachan_file_ops);
    return is_err(d) ? nullptr : d;
}
int remove_buf_file(direntry* d) {
    debug_fs_remove(d);
    return 0;
}

}  // namespace

const datachan_callbacks blk_channel_callbacks = {
    .subbuffer_start = subbuffer_start,
    .create_buf_file = create_buf_file,
    .remove_buf_file = remove_buf_file,
};

namespace {

// Also takes a half-built state, so failed set-ups end here too. The channel closes first and the
// directory goes last, because the channel was opened inside that directory. A state that was
// published must have gone through the grace period before this call.
void state_free(blk_trace_state* bt) {
    if (!bt) return;
    if (bt->channel) datachan_close(bt->channel);
    debug_fs_remove(bt->message_file);
    debug_fs_remove(bt->dropped_file);
    debug_fs_remove(bt->directory);
    object_free(bt->sequence);
    object_free(bt->message_buffers);
    object_free(bt);
}

// The last trace gone: the probes come off, and a site still inside one finishes first.
void probe_users_put() {
    mutex_acquire(&blk_tree_mutex);
    bool last = --blk_probe_users == 0;
    if (last) blk_probes_unregister();
    mutex_release(&blk_tree_mutex);
}

// The step from 0 to 1 attaches the probes; further traces only raise the count. Each published
// state takes one count, which state_retire gives back.
void probe_users_get() {
    mutex_acquire(&blk_tree_mutex);
    if (blk_probe_users++ == 0) blk_probes_register();
    mutex_release(&blk_tree_mutex);
}

// A state out of its queue: probes that read the pointer before the exchange may still be
// writing into it until every CPU passed a scheduling point.
void state_retire(blk_trace_state* bt) {
    probe_users_put();
    rcu_wait_grace_sched_flavour();
    state_free(bt);
}

// Zeroed memory leaves the members that set-up has not reached as null, which state_free relies
// on. Both arrays have room for max_cpus entries, and if either is missing the whole state is
// given back.
blk_trace_state* state_alloc() {
    auto* bt = static_cast<blk_trace_state*>(sized_alloc(sizeof(blk_trace_state), alloc_kernel | alloc_zero));
    if (!bt) return nullptr;
    bt->sequence = static_cast<u32*>(sized_alloc(sizeof(u32) * max_cpus, alloc_kernel | alloc_zero));
    bt->message_buffers = static_cast<char*>(sized_alloc(blk_message_size * max_cpus, alloc_kernel | alloc_zero));
    if (!bt->sequence || !bt->message_buffers) {
        state_free(bt);
        return nullptr;
    }
    return bt;
}

// The range a trace covers by default: the partition's sectors on the disk, else everything.
void default_range(block_device_record* bdev, u64* first, u64* last) {
    const auto* part = bdev ? static_cast<const disk_partition_record*>(bdev->partition) : nullptr;
    // A partition at sector 2048 with 1000 sectors gives 2048 and 3048. A whole disk, or a null
    // bdev, gives 0 and the largest u64.
    if (part) {
        *first = part->start;
        *last = part->start + part->count;
    } else {
        *first = 0;
        *last = ~0ull;
    }
}

// One compare-exchange publishes the finished state; the loser is told -16.
int state_publish(block_queue* q, blk_trace_state* bt) {
    blk_trace_state* expected = nullptr;
    // The strong form does not fail spuriously, so a failure means another trace is installed. Its
    // release half makes the fields filled in beforehand visible to whoever loads the pointer with
    // acquire.
    if (!__atomic_compare_exchange_n(&q->trace_state, &expected, bt, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return -ebusy;
    return 0;
}

}  // namespace

u32 blk_mode_trace_flags(u32 mode) {
    // These five flags have the same bit in both words and are copied as they are; flush and fua
    // are translated one by one.
    u32 f = mode & (blk_rq_write | blk_rq_sync | blk_rq_meta | blk_rq_discard | blk_rq_ahead);
    if (mode & blk_mode_flush) f |= blk_rq_flush;
    if (mode & blk_mode_fua) f |= blk_rq_fua;
    return f;
}

int blk_trace_setup_check(const blk_trace_setup_request* req) {
    if (!req->subbuf_size || !req->subbuf_count) return -einval;
    // The product is taken in 64 bits: 65536 times 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (u64(req->subbuf_size) * req->subbuf_count > blk_trace_buffer_max) return -einval;
    // Zero means "not given", so the order is checked only when both ends are set. Equal ends are
    // accepted.
    if (req->first_sector && req->last_sector && req->last_sector < req->first_sector) return -einval;
    return 0;
}

void blk_trace_name_fill(blk_trace_setup_request* req, const char* name) {
    // The request's name is the system's answer, whatever the caller left in it.
    memset(req->name, 0, sizeof req->name);
    strlcpy(req->name, name, sizeof req->name);
    // The name becomes a single directory entry, so "a/b" has to turn into "a_b".
    for (char& c : req->name)
        if (c == '/') c = '_';
}

int blk_trace_setup_core(block_queue* q, const char* name, u32 device, block_device_record* bdev,
                         blk_trace_setup_request* req) {
    if (int err = blk_trace_setup_check(req)) return err;
    blk_trace_name_fill(req, name);
    // A traced queue is refused before anything of a second trace exists.
    if (__atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE)) return -ebusy;
    blk_trace_state* bt = state_alloc();
    if (!bt) return -enomem;
    int err = 0;
    mutex_acquire(&blk_tree_mutex);
    // Checked under the mutex, so two first set-ups cannot both create the root. It is kept even
    // if this set-up fails later.
    if (!blk_debug_root) {
        direntry* root = debug_fs_dir_create("block", nullptr);
        if (!is_err(root)) blk_debug_root = root;
    }
    if (!blk_debug_root) {
        err = -enoent;
    } else {
        direntry* dir = debug_fs_dir_create(req->name, blk_debug_root);
        if (is_err(dir)) err = -enoent;
        else bt->directory = dir;
    }
    mutex_release(&blk_tree_mutex);
    if (!err) {
        bt->dropped_file = debug_fs_file_create("dropped", 0444, bt->directory, bt, &dropped_ops);
        bt->message_file = debug_fs_file_create("msg", 0222, bt->directory, bt, &message_ops);
        if (is_err(bt->dropped_file) || is_err(bt->message_file)) {
            // An error pointer is replaced by null before state_free hands the member to
            // debug_fs_remove.
            if (is_err(bt->dropped_file)) bt->dropped_file = nullptr;
            if (is_err(bt->message_file)) bt->message_file = nullptr;
            err = -eio;
        }
    }
    if (!err) {
        bt->channel = datachan_open(channel_base_name, bt->directory, req->subbuf_size, req->subbuf_count,
                                    &blk_channel_callbacks, bt);
        if (!bt->channel) err = -eio;
    }
    if (err) {
        state_free(bt);
        return err;
    }
    // A mask of zero selects all 16 categories.
    bt->category_mask = req->category_mask ? req->category_mask : 0xffff;
    default_range(bdev, &bt->first_sector, &bt->last_sector);
    // Each end given in the request replaces the default on its own; zero keeps the partition's or
    // disk's value.
    if (req->first_sector) bt->first_sector = req->first_sector;
    if (req->last_sector) bt->last_sector = req->last_sector;
    bt->pid = req->pid;
    bt->device = device;
    bt->state = blk_state_setup;
    // Publishing comes last because a probe may use the state from then on. A loser was never
    // visible to probes, so it is freed without a grace period.
    if ((err = state_publish(q, bt))) {
        state_free(bt);
        return err;
    }
    probe_users_get();
    return 0;
}

// Set-up without a request: all categories, the default range, no files and no channel. bdev must
// not be null, since the device number is read from it.
int blk_trace_setup_queue(block_queue* q, block_device_record* bdev) {
    if (__atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE)) return -ebusy;
    blk_trace_state* bt = state_alloc();
    if (!bt) return -enomem;
    bt->category_mask = 0xffff;
    default_range(bdev, &bt->first_sector, &bt->last_sector);
    bt->device = bdev->device_number;
    bt->state = blk_state_setup;
    if (int err = state_publish(q, bt)) {
        state_free(bt);
        return err;
    }
    probe_users_get();
    return 0;
}

int blk_trace_setup(block_queue* q, const char* name, u32 device, block_device_record* bdev, uptr user_argument) {
    blk_trace_setup_request req;
    void* user = reinterpret_cast<void*>(user_argument);
    if (copy_from_user_space(&req, user, sizeof req)) return -efault;
    if (int err = blk_trace_setup_core(q, name, device, bdev, &req)) return err;
    // The caller needs the filled-in name back. If it cannot be delivered, the new trace is
    // removed so that a failed call leaves none behind.
    if (copy_to_user_space(user, &req, sizeof req)) {
        blk_trace_remove(q);
        return -efault;
    }
    return 0;
}

int blk_trace_startstop(block_queue* q, int start) {
    blk_trace_state* bt = __atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE);
    // A trace made through the attributes has no channel to write into or flush.
    if (!bt || !bt->channel) return -einval;
    if (start) {
        // Starting a trace that is already running is refused, as is stopping one that is not.
        if (bt->state != blk_state_setup && bt->state != blk_state_stopped) return -einval;
        __atomic_fetch_add(&blk_trace_generation, 1u, __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // The release store keeps the generation step ahead of the running state.
        __atomic_store_n(&bt->state, blk_state_running, __ATOMIC_RELEASE);
        time_spec now;
        wall_time_read(&now);
        u32 words[2] = {u32(now.seconds), u32(now.nanoseconds)};
        u32 flags = irq_save();
        blk_trace_note(bt, 0, blk_tn_timestamp, words, sizeof words);
        irq_restore(flags);
        return 0;
    }
    if (bt->state != blk_state_running) return -einval;
    // The state changes before the flush, so the flush follows the end of recording.
    __atomic_store_n(&bt->state, blk_state_stopped, __ATOMIC_RELEASE);
    datachan_flush(bt->channel);
    return 0;
}

int blk_trace_remove(block_queue* q) {
    // The exchange gives the pointer to one caller only; a second remove finds null and gets
    // -einval, so nothing is freed twice.
    blk_trace_state* bt = __atomic_exchange_n(&q->trace_state, nullptr, __ATOMIC_ACQ_REL);
    if (!bt) return -einval;
    // Running or not, the trace goes now: a later set-up on the queue must succeed.
    state_retire(bt);
    return 0;
}

// Stops a running trace first so its channel is flushed, then removes it. A queue without a trace
// is left alone.
void blk_trace_shutdown(block_queue* q) {
    blk_trace_state* bt = __atomic_load_n(&q->trace_state, __ATOMIC_ACQUIRE);
    if (!bt) return;
    if (bt->channel && bt->state == blk_state_running) blk_trace_startstop(q, 0);
    blk_trace_remove(q);
}

long blk_trace_control(block_device_record* dev, u32 code, uptr user_argument) {
    // Unknown codes are turned away before the privilege check, so they get -enotty whoever asks.
    // This also leaves teardown as the one code that reaches the switch's default.
    if (code != blk_trace_cmd_setup && code != blk_trace_cmd_start && code != blk_trace_cmd_stop &&
        code != blk_trace_cmd_teardown)
        return -enotty;
    // A trace sees every process's I/O on the device.
    if (!capability_check(capability_sys_admin)) return -eperm;
    block_queue* q = dev->queue;
    if (!q) return -enxio;
    long r;
    // Held across the whole request, so set-up, start, stop and teardown on one device record do
    // not overlap.
    mutex_acquire(&dev->open_mutex);
    switch (code) {
    case blk_trace_cmd_setup: {
        char name[32];
        block_device_name(dev, name);
        r = blk_trace_setup(q, name, dev->device_number, dev, user_argument);
        break;
    }
    case blk_trace_cmd_start: r = blk_trace_startstop(q, 1); break;
    case blk_trace_cmd_stop: r = blk_trace_startstop(q, 0); break;
    default: r = blk_trace_remove(q); break;
    }
    mutex_release(&dev->open_mutex);
    return r;
}

#if !KERN_IMAGE
void blk_trace_forget() { blk_debug_root = nullptr; }
#endif

}  // namespace kern
