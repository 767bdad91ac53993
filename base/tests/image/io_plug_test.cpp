// The I/O plug on the real scheduler: a plugged task that blocks has its held requests sent
// to the device while it sleeps, and one that waits for its own held request gets it.
#include "base/block/block_layer.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/waits/completion.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"

namespace kern {
namespace {

// A disk that finishes every request at once, without touching memory.
void instant_transfer(block_queue*, block_request* r) { block_request_finish(r, 0); }
constexpr block_driver_ops instant_ops = {.transfer = instant_transfer};

block_queue instant_queue;
block_disk instant_disk;

block_device_record* instant_device() {
    static block_device_record* dev;
    if (dev)
        return dev;
    block_queue_init(&instant_queue, &instant_ops, nullptr);
    instant_disk.device_number = device_number_of(240, 7);
    instant_disk.minors = 1;
    instant_disk.capacity = 64;
    instant_disk.queue = &instant_queue;
    instant_disk.name[0] = 'i';
    if (block_disk_register(&instant_disk))
        return nullptr;
    dev = block_device_get_by_number(instant_disk.device_number);
    return dev;
}

block_request* bare_request(block_device_record* dev, block_sync_wait* w) {
    block_request* r = blockreq_alloc(alloc_kernel, 0);
    r->device = dev;
    r->sector = 0;
    r->size = 0;  // a bare request: the layer ends it without a transfer
    r->completion = block_sync_wait_done;
    r->private_data = w;
    return r;
}

struct watch_state {
    u64 before;
    completion_record* sent;
};

void watcher(void* p) {
    auto* w = static_cast<watch_state*>(p);
    while (__atomic_load_n(&instant_queue.requests_dispatched, __ATOMIC_ACQUIRE) == w->before)
        yield_cpu();
    completion_signal(w->sent);
}

// Starts the plug and submits one bare request into it: null without the device.
block_request* hold_one(io_plug* plug, block_sync_wait* w, u64* before) {
    block_device_record* dev = instant_device();
    image_expect(dev != nullptr);
    if (!dev)
        return nullptr;
    *before = instant_queue.requests_dispatched;
    io_plug_start(plug);
    block_request* r = bare_request(dev, w);
    submit_block_io(0, r);
    image_expect(instant_queue.requests_dispatched == *before);  // held
    return r;
}

}  // namespace

KERN_IMAGE_TEST(plugged_task_that_sleeps_sends_its_requests) {
    u64 before = 0;
    io_plug plug;
    block_sync_wait w{1, 0};
    block_request* r = hold_one(&plug, &w, &before);
    if (!r)
        return;
    block_device_record* dev = r->device;
    // The watcher lets this task go on only once the held request reached the device, which
    // happens only if blocking sends it.
    static completion_record sent;
    completion_init(&sent);
    static watch_state ws;
    ws = {before, &sent};
    image_expect(!is_err(system_thread_run(watcher, &ws, "plug_watch", -1)));
    completion_wait(&sent);
    image_expect(instant_queue.requests_dispatched == before + 1);
    image_expect(block_sync_wait_for(&w) == 0);
    blockreq_put(r);
    // Waiting for a request that is still held sends it first.
    block_sync_wait w2{1, 0};
    r = bare_request(dev, &w2);
    submit_block_io(0, r);
    image_expect(block_sync_wait_for(&w2) == 0);
    blockreq_put(r);
    io_plug_finish(&plug);
    image_expect(current_task()->block_plug == nullptr);
}

// Giving up the CPU of its own accord sends what the plug holds too: whoever waits for those
// requests does not wait for the task to be chosen again.
KERN_IMAGE_TEST(plugged_task_that_yields_sends_its_requests) {
    void (*const ways[])() = {
        [] {
            thread_flag_set(current_thread(), tif_need_resched);
            voluntary_resched();
        },
        [] { yield_cpu(); },
    };
    for (auto give_up : ways) {
        u64 before = 0;
        io_plug plug;
        block_sync_wait w{1, 0};
        block_request* r = hold_one(&plug, &w, &before);
        if (!r)
            return;
        give_up();
        image_expect(instant_queue.requests_dispatched == before + 1);
        image_expect(block_sync_wait_for(&w) == 0);
        blockreq_put(r);
        io_plug_finish(&plug);
    }
}

}  // namespace kern
