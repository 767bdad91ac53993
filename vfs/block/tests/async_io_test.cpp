// Asynchronous I/O over files whose operations complete at once or queue the request for
// the test to complete later: ring sizes, the submission table, completions through the ring
// and event counters, a program's forged head, cancel, destroy and teardown with requests in
// flight, and the work the requests hand to process context: the deferred last file release
// and the retry worker.
#include <cstring>
#include <vector>

#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "vfs/block/async_io.h"
#include "vfs/block/tests/kernel_pages_pin.h"
#include "vfs/events/event_counter.h"
#include "vfs/events/tests/events_fixture.h"
#include "base/host/testing/kernel_stack.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "sched/work/work_internal.h"
#include "x86/paging/page_table.h"

namespace kern {
namespace {

// The file: completes at once with the bytes asked for, or queues the request.
bool queue_requests = false;
std::vector<async_request*> queued;
int cancels = 0;

int fake_cancel(async_request* r, async_io_event* e) {
    ++cancels;
    e->result = -4;
    async_io_complete(r, -4, 0);
    return 0;
}

long fake_rw(async_request* r, const void* segments, u32 count, s64) {
    if (queue_requests) {
        r->cancel = fake_cancel;
        queued.push_back(r);
        return async_queued;
    }
    auto* s = static_cast<const io_segment*>(segments);
    long n = 0;
    for (u32 i = 0; i < count; ++i)
        n += s[i].length;
    return n;
}
int fake_fsync(async_request*, int data_only) { return data_only ? 11 : 12; }

const file_ops aio_file_ops = {.aio_read = fake_rw, .aio_write = fake_rw, .aio_fsync = fake_fsync};
const file_ops plain_file_ops = {};

class async_io_test : public events_test {
public:
    int fd = -1, write_only_fd = -1, plain_fd = -1;

protected:
    address_space_record space{};
    // User memory: blocks, the pointer array, events, the id word.
    async_io_block* blocks = reinterpret_cast<async_io_block*>(user_good);
    u32* pointers = reinterpret_cast<u32*>(user_good + 64 * 1024);
    async_io_event* events = reinterpret_cast<async_io_event*>(user_good + 80 * 1024);
    u32* id_word = reinterpret_cast<u32*>(user_good + 120 * 1024);
    u8* buffer = user_good + 128 * 1024;

    void SetUp() override {
        events_test::SetUp();
        space.structural_count = 1;
        space.user_count = 1;
        self->own_address_space = &space;
        async_ring_map = kernel_ring_map;
        async_ring_unmap = kernel_ring_unmap;
        queue_requests = false;
        queued.clear();
        cancels = 0;
        fd = open_at(3, 0, file_mode_read | file_mode_write, &aio_file_ops);
        write_only_fd = open_at(4, 0, file_mode_write, &aio_file_ops);
        plain_fd = open_at(5, 0, file_mode_read | file_mode_write, &plain_file_ops);
    }
    void TearDown() override {
        async_io_exit_mm(&space);
        EXPECT_EQ(async_io_events_total, 0u);
        self->own_address_space = nullptr;
        events_test::TearDown();
    }
    u32 setup(u32 nr) {
        *id_word = 0;
        EXPECT_EQ(async_io_setup_call(nr, id_word), 0) << nr;
        return *id_word;
    }
    async_ring_header* ring(u32 id) { return reinterpret_cast<async_ring_header*>(uptr(id)); }
    async_io_event* slot(u32 id, u32 i) {
        return reinterpret_cast<async_io_event*>(uptr(id) + 32 + 32 * i);
    }
    async_io_block& block(u32 i, u16 op = async_op_read, int on = -1, u32 count = 512) {
        async_io_block& b = blocks[i];
        b = {};
        b.user_data = 1000 + i;
        b.key = 0x55;
        b.opcode = op;
        b.descriptor = u32(on < 0 ? fd : on);
        b.buffer = uptr(buffer);
        b.count = count;
        pointers[i] = u32(uptr(&b));
        return b;
    }
    long submit(u32 id, u32 first, u32 n) {
        return async_io_submit_call(id, s32(n), reinterpret_cast<async_io_block**>(pointers + first));
    }
    long get_events(u32 id, s32 min, s32 max, const time_spec* timeout = nullptr) {
        time_spec* t = nullptr;
        if (timeout) {
            t = reinterpret_cast<time_spec*>(user_good + 124 * 1024);
            *t = *timeout;
        }
        return async_io_getevents_call(id, min, max, events, t);
    }
};

TEST_F(async_io_test, rings_have_room_for_the_events_asked_and_two_spare) {
    struct row {
        u32 nr, pages, slots;
    } rows[] = {{1, 1, 127}, {125, 1, 127}, {126, 2, 255}, {1000, 8, 1023}, {1021, 8, 1023}, {1022, 9, 1151}};
    for (const row& r : rows) {
        EXPECT_EQ(async_ring_pages_for(r.nr), r.pages) << r.nr;
        u32 id = setup(r.nr);
        ASSERT_NE(id, 0u);
        async_ring_header h = *ring(id);
        EXPECT_EQ(h.id, id);
        EXPECT_EQ(h.slots, r.slots) << r.nr;
        EXPECT_EQ(h.head, 0u);
        EXPECT_EQ(h.tail, 0u);
        EXPECT_EQ(h.magic, async_ring_magic);
        EXPECT_EQ(h.compatible_features, 1u);
        EXPECT_EQ(h.incompatible_features, 0u);
        EXPECT_EQ(h.header_length, 32u);
        EXPECT_EQ(async_io_destroy_call(id), 0);
    }
    EXPECT_EQ(async_io_events_total, 0u);
}

TEST_F(async_io_test, setup_refuses_bad_arguments_and_the_system_wide_limit) {
    *id_word = 7;
    EXPECT_EQ(async_io_setup_call(1, id_word), -22);  // the word must be 0
    *id_word = 0;
    EXPECT_EQ(async_io_setup_call(0, id_word), -22);
    EXPECT_EQ(async_io_setup_call(2236963, id_word), -22);
    EXPECT_EQ(async_io_setup_call(1, reinterpret_cast<u32*>(user_bad)), -14);
    u32 saved = async_io_max_events;
    async_io_max_events = 100;
    EXPECT_EQ(async_io_setup_call(101, id_word), -11);
    u32 a = setup(60);
    *id_word = 0;
    EXPECT_EQ(async_io_setup_call(41, id_word), -11);  // 60 + 41 over the total
    EXPECT_EQ(*id_word, 0u);
    u32 b = setup(40);
    EXPECT_EQ(async_io_events_total, 100u);
    EXPECT_EQ(async_io_destroy_call(a), 0);
    EXPECT_EQ(async_io_destroy_call(a), -22);
    EXPECT_EQ(async_io_destroy_call(b), 0);
    async_io_max_events = saved;
}

TEST_F(async_io_test, submission_checks_each_block_and_stops_at_the_first_error) {
    u32 id = setup(8);
    struct row {
        const char* what;
        void (*spoil)(async_io_block& b, async_io_test* t);
        long expect;
    } rows[] = {
        {"reserved word", [](async_io_block& b, async_io_test*) { b.reserved1 = 1; }, -22},
        {"reserved tail", [](async_io_block& b, async_io_test*) { b.reserved2 = 1; }, -22},
        {"buffer above 32 bits", [](async_io_block& b, async_io_test*) { b.buffer |= 1ull << 32; }, -22},
        {"count 0x80000000", [](async_io_block& b, async_io_test*) { b.count = 0x80000000u; }, -22},
        {"opcode 4", [](async_io_block& b, async_io_test*) { b.opcode = 4; }, -22},
        {"opcode 6", [](async_io_block& b, async_io_test*) { b.opcode = 6; }, -22},
        {"opcode 9", [](async_io_block& b, async_io_test*) { b.opcode = 9; }, -22},
        {"unknown flag", [](async_io_block& b, async_io_test*) { b.flags = 2; }, -22},
        {"bad descriptor", [](async_io_block& b, async_io_test*) { b.descriptor = 77; }, -9},
        {"read on write-only", [](async_io_block& b, async_io_test* t) { b.descriptor = u32(t->write_only_fd); }, -9},
        {"no asynchronous read", [](async_io_block& b, async_io_test* t) { b.descriptor = u32(t->plain_fd); }, -22},
        {"no asynchronous sync",
         [](async_io_block& b, async_io_test* t) {
             b.descriptor = u32(t->plain_fd);
             b.opcode = async_op_sync;
         },
         -22},
        {"buffer past the limit", [](async_io_block& b, async_io_test*) { b.buffer = uptr(user_bad); }, -14},
        {"1025 segments",
         [](async_io_block& b, async_io_test*) {
             b.opcode = async_op_read_vector;
             b.count = 1025;
         },
         -22},
        {"bad event counter",
         [](async_io_block& b, async_io_test* t) {
             b.flags = async_block_flag_event_counter;
             b.event_descriptor = u32(t->fd);
         },
         -22},
    };
    for (const row& r : rows) {
        block(0);
        block(1);
        r.spoil(blocks[1], this);
        block(2);
        blocks[1].key = 0x55;
        // The good first block goes in; the second stops the call.
        EXPECT_EQ(submit(id, 0, 3), 1) << r.what;
        EXPECT_EQ(submit(id, 1, 2), r.expect) << r.what;
        EXPECT_EQ(get_events(id, 0, 8), 1) << r.what;
        EXPECT_EQ(events[0].user_data, 1000u) << r.what;
    }
    // Negative counts, a bad array and an unknown context.
    EXPECT_EQ(async_io_submit_call(id, -1, reinterpret_cast<async_io_block**>(pointers)), -22);
    EXPECT_EQ(async_io_submit_call(id, 1, reinterpret_cast<async_io_block**>(user_bad)), -14);
    EXPECT_EQ(async_io_submit_call(id + 4096, 1, reinterpret_cast<async_io_block**>(pointers)), -22);
    EXPECT_EQ(async_io_submit_call(id, 0, reinterpret_cast<async_io_block**>(pointers)), 0);
    pointers[0] = u32(uptr(user_bad));
    EXPECT_EQ(submit(id, 0, 1), -14);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

TEST_F(async_io_test, completions_fill_the_ring_in_order_with_results_and_keys_cleared) {
    u32 id = setup(4);
    block(0, async_op_read, -1, 512);
    block(1, async_op_write, -1, 100);
    block(2, async_op_sync);
    block(3, async_op_data_sync);
    // A vectored read over three segments.
    auto* segs = reinterpret_cast<io_segment*>(user_good + 60 * 1024);
    segs[0] = {u32(uptr(buffer)), 10};
    segs[1] = {u32(uptr(buffer)) + 10, 0};
    segs[2] = {u32(uptr(buffer)) + 20, 30};
    block(4, async_op_read_vector);
    blocks[4].buffer = uptr(segs);
    blocks[4].count = 3;
    EXPECT_EQ(submit(id, 0, 5), 5);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(blocks[i].key, 0u) << i;
    EXPECT_EQ(ring(id)->tail, 5u);
    long expect[] = {512, 100, 12, 11, 40};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(slot(id, i)->user_data, 1000u + i);
        EXPECT_EQ(slot(id, i)->object, uptr(&blocks[i]));
        EXPECT_EQ(slot(id, i)->result, expect[i]) << i;
    }
    // Reading moves the head; min 2 of what is there returns at once.
    EXPECT_EQ(get_events(id, 2, 2), 2);
    EXPECT_EQ(ring(id)->head, 2u);
    EXPECT_EQ(events[1].result, 100);
    EXPECT_EQ(get_events(id, 0, 8), 3);
    EXPECT_EQ(events[2].result, 40);
    // Nothing left: a timed wait ends with what it found; min above max is refused.
    time_spec t{0, 5000000};
    EXPECT_EQ(get_events(id, 1, 8, &t), 0);
    EXPECT_EQ(get_events(id, 3, 2), -22);
    EXPECT_EQ(get_events(id, -1, 2), -22);
    EXPECT_EQ(async_io_getevents_call(id, 0, 1, events, user_bad), 0);  // nothing wanted, nothing read
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

TEST_F(async_io_test, queued_requests_complete_later_and_signal_their_event_counter) {
    u32 id = setup(8);
    long efd = event_counter_fd_call(0);
    ASSERT_GE(efd, 0);
    queue_requests = true;
    for (u32 i = 0; i < 3; ++i) {
        block(i);
        blocks[i].flags = async_block_flag_event_counter;
        blocks[i].event_descriptor = u32(efd);
    }
    EXPECT_EQ(submit(id, 0, 3), 3);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(ring(id)->tail, 0u);
    // A waiter with min 2 sleeps until two completions came.
    int step = 0;
    events_sleep_step = [&] {
        if (step < 2)
            async_io_complete(queued[step++], 4096, 7);
    };
    EXPECT_EQ(get_events(id, 2, 8), 2);
    EXPECT_EQ(events[0].result, 4096);
    EXPECT_EQ(events[0].result2, 7);
    EXPECT_EQ(events[1].user_data, 1001u);
    EXPECT_EQ(read_fd(int(efd), 8), 8);
    EXPECT_EQ(u64_at(), 2u);
    async_io_complete(queued[2], -5, 0);
    EXPECT_EQ(get_events(id, 1, 1), 1);
    EXPECT_EQ(events[0].result, -5);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

TEST_F(async_io_test, a_full_ring_refuses_further_blocks_and_a_forged_head_is_never_trusted) {
    u32 id = setup(1);  // 127 slots: 126 requests fit
    queue_requests = true;
    for (u32 i = 0; i < 130; ++i)
        block(i);
    EXPECT_EQ(submit(id, 0, 130), 126);
    EXPECT_EQ(submit(id, 126, 1), -11);
    for (u32 i = 0; i < 126; ++i)
        async_io_complete(queued[i], 1, 0);
    queued.clear();
    EXPECT_EQ(submit(id, 126, 1), -11);  // the events are still unread
    // A head past the slots is ignored (the kernel's own is kept); a head behind the tail
    // that leaves less room than the requests in flight gives -11, never a trap.
    ring(id)->head = 0xffffffffu;
    EXPECT_EQ(submit(id, 126, 1), -11);
    EXPECT_EQ(get_events(id, 0, 4), 4);
    EXPECT_EQ(ring(id)->head, 4u);
    EXPECT_EQ(submit(id, 126, 4), 4);  // four slots freed
    ring(id)->head = ring(id)->tail;    // the program "read" everything itself
    EXPECT_EQ(submit(id, 0, 100), 100);
    ring(id)->head = (ring(id)->tail + 1) % 127;  // as good as a full ring
    EXPECT_EQ(submit(id, 0, 1), -11);
    ring(id)->head = ring(id)->tail;
    for (async_request* r : queued)
        async_io_complete(r, 2, 0);
    queued.clear();
    EXPECT_EQ(get_events(id, 104, 127), 104);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

TEST_F(async_io_test, cancel_drops_its_reference_and_reports_through_the_record) {
    u32 id = setup(4);
    queue_requests = true;
    block(0);
    block(1);
    EXPECT_EQ(submit(id, 0, 2), 2);
    auto* result = reinterpret_cast<async_io_event*>(user_good + 100 * 1024);
    // The key the block was given must be quoted.
    blocks[0].key = 9;
    EXPECT_EQ(async_io_cancel_call(id, &blocks[0], result), -22);
    blocks[0].key = 0;
    EXPECT_EQ(async_io_cancel_call(id, &blocks[0], result), 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(result->user_data, 1000u);
    EXPECT_EQ(result->object, uptr(&blocks[0]));
    EXPECT_EQ(result->result, -4);
    EXPECT_EQ(async_io_cancel_call(id, &blocks[0], result), -22);  // gone
    EXPECT_EQ(ring(id)->tail, 0u);                                   // no event for it
    async_io_complete(queued[1], 3, 0);
    EXPECT_EQ(get_events(id, 1, 4), 1);
    // Every request is gone, the cancelled one too.
    async_io_context* c = async_io_context_lookup(id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->active, 0);
    async_io_context_put(c);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

TEST_F(async_io_test, destroy_and_teardown_cancel_requests_in_flight_and_write_no_events) {
    u32 id = setup(8);
    queue_requests = true;
    for (u32 i = 0; i < 3; ++i)
        block(i);
    EXPECT_EQ(submit(id, 0, 3), 3);
    EXPECT_EQ(async_io_destroy_call(id), 0);
    EXPECT_EQ(cancels, 3);
    EXPECT_EQ(get_events(id, 0, 8), -22);
    EXPECT_EQ(submit(id, 0, 1), -22);
    EXPECT_EQ(async_io_events_total, 0u);

    // A request without a cancel method keeps the teardown waiting until it completes.
    cancels = 0;
    queued.clear();
    u32 second = setup(8);
    block(0);
    EXPECT_EQ(submit(second, 0, 1), 1);
    queued[0]->cancel = nullptr;
    int sleeps = 0;
    events_sleep_step = [&] {
        if (++sleeps == 2)
            async_io_complete(queued[0], 1, 0);
    };
    async_io_exit_mm(&space);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(async_io_events_total, 0u);
    EXPECT_EQ(get_events(second, 0, 8), -22);
}

// A destroyer on another CPU may find the context idle as soon as a completion drops the
// context lock. It runs here from that very point; had the record been freed at once, the
// allocation after it would be handed the same block while the completion still used it.
u32 hooked_id = 0;
async_io_context* hooked = nullptr;
void* probe = nullptr;
void destroy_as_the_lock_drops(async_io_context* c) {
    async_io_complete_unlocked_hook = nullptr;
    hooked = c;
    EXPECT_EQ(async_io_destroy_call(hooked_id), 0);
    probe = sized_alloc(sizeof(async_io_context), alloc_kernel);
}

TEST_F(async_io_test, a_context_destroyed_as_its_last_completion_ends_is_freed_after_a_grace_period) {
    hooked_id = setup(4);
    queue_requests = true;
    block(0);
    EXPECT_EQ(submit(hooked_id, 0, 1), 1);
    ASSERT_EQ(queued.size(), 1u);
    async_io_complete_unlocked_hook = destroy_as_the_lock_drops;
    async_io_complete(queued[0], 9, 0);
    ASSERT_NE(hooked, nullptr);
    EXPECT_NE(probe, hooked) << "the context was freed while its completion ran";
    EXPECT_EQ(async_io_events_total, 0u);
    // Once the completion left its read section the record went: freed before the probe,
    // it comes back second.
    rcu_callbacks_run();
    object_free(probe);
    void* first = sized_alloc(sizeof(async_io_context), alloc_kernel);
    void* second = sized_alloc(sizeof(async_io_context), alloc_kernel);
    EXPECT_EQ(first, probe);
    EXPECT_EQ(second, hooked);
    object_free(first);
    object_free(second);
}

// Moves 100 bytes, then fails.
int partial_calls = 0;
long partial_then_error(async_request*, const void*, u32, s64) { return partial_calls++ ? -5 : 100; }
const file_ops failing_file_ops = {.aio_read = partial_then_error, .aio_write = partial_then_error};

TEST_F(async_io_test, a_failure_after_some_bytes_and_a_fault_copying_events) {
    u32 id = setup(8);
    int failing_fd = open_at(6, 0, file_mode_read | file_mode_write, &failing_file_ops);
    // A write reports the bytes that reached the file; a read reports the error.
    struct row {
        u16 op;
        long expect;
    } rows[] = {{async_op_read, -5}, {async_op_write, 100}};
    for (const row& r : rows) {
        partial_calls = 0;
        block(0, r.op, failing_fd, 512);
        EXPECT_EQ(submit(id, 0, 1), 1);
        EXPECT_EQ(partial_calls, 2);
        EXPECT_EQ(get_events(id, 1, 1), 1);
        EXPECT_EQ(events[0].result, r.expect) << r.op;
    }
    // Four events and room for one before the address limit: a fault short of the minimum is
    // -14, once the minimum was copied the count.
    for (u32 i = 0; i < 4; ++i)
        block(i);
    EXPECT_EQ(submit(id, 0, 4), 4);
    auto* last = reinterpret_cast<async_io_event*>(user_bad) - 1;
    EXPECT_EQ(async_io_getevents_call(id, 2, 4, last, nullptr), -14);
    EXPECT_EQ(last->user_data, 1000u);
    EXPECT_EQ(async_io_getevents_call(id, 1, 4, last, nullptr), 1);
    EXPECT_EQ(last->user_data, 1002u);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

// The work the requests hand to process context: a file's last release after the request
// that held it completed from an interrupt, and the retry of a request its file kicked.
// The system work queue's pool is driven by hand, as the work-queue tests drive theirs.
int releases = 0;
async_io_request* retried = nullptr;
int retry_attempts = 0;
int counting_release(inode_record*, open_file*) {
    ++releases;
    return 0;
}
// Asks to be tried again the first time, then moves its bytes.
long retry_rw(async_request* r, const void*, u32, s64) {
    if (retry_attempts++ == 0) {
        retried = r;
        return async_retry;
    }
    return 512;
}
const file_ops released_file_ops = {.aio_read = fake_rw, .aio_write = fake_rw, .release = counting_release};
const file_ops retrying_file_ops = {.aio_read = retry_rw, .aio_write = retry_rw};

class async_io_worker_test : public async_io_test {
protected:
    task_record idle{};
    thread_record idle_thread{};
    work_worker worker{};
    work_queue_record* saved_queue = nullptr;
    u64 saved_ticks = 0;
    u32 saved_online = 0;

    void SetUp() override {
        async_io_test::SetUp();
        releases = retry_attempts = 0;
        retried = nullptr;
        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        idle.stack = &idle_thread;
        idle_thread.owner_task = &idle;
        idle.priority = idle.normal_priority = idle.static_priority = 140;
        spinlock_init(&idle.inherit_lock, "idle");
        run_queue_init(0, &idle);
        self->use_count = 1;
        self->class_ops = &fair_sched_class;
        self->allowed_cpus.bits = 1;
        spinlock_init(&self->inherit_lock, "self");
        list_init(&self->fair.task_link);
        list_init(&self->rt.list_link);
        run_queue* rq = cpu_run_queue(0);
        spinlock_acquire_irq(&rq->lock);
        task_enqueue(rq, self, 0);
        self->queued = 1;
        spinlock_release_irq(&rq->lock);
        rq->active_task = self;
        self->running_on_cpu = 1;
        saved_online = cpu_online_word;
        cpu_online_word = 0x1;
        saved_ticks = tick_count;
        tick_count = 1000;
        wheel_base_init(0);
        work_pools_setup();
        list_init(&worker.entry);
        list_init(&worker.scheduled);
        worker.pool = work_pool_of_cpu(0);
        worker.task = self;
        worker.flags = worker_preparing;
        saved_queue = system_work_queue;
        system_work_queue = work_queue_create("events", 0, 0);
        ASSERT_NE(system_work_queue, nullptr);
    }
    void TearDown() override {
        run_work();
        // The retry work loaded the fixture's address space on this CPU: it goes with the test.
        this_cpu(tlb_state_active_space) = nullptr;
        this_cpu(tlb_state_mode) = 0;
        work_queue_destroy(system_work_queue);
        system_work_queue = saved_queue;
        wheel_base_init(0);
        tick_count = saved_ticks;
        cpu_online_word = saved_online;
        async_io_test::TearDown();
    }
    // The worker's turn: everything queued on this CPU's pool runs, in a task of its own
    // (the retry work takes the requests' address space over for the time it runs).
    void run_work() {
        task_record* worker_task = make_task(nullptr, 0, 0);
        spinlock_init(&worker_task->task_pointer_lock, "worker");
        run_as(worker_task);
        work_pool_record* p = work_pool_of_cpu(0);
        spinlock_acquire_irq(&p->lock);
        if (!list_empty(&p->worklist)) work_worker_process(&worker);
        spinlock_release_irq(&p->lock);
        EXPECT_EQ(worker_task->own_address_space, nullptr);
        run_as(self);
    }
    void advance(u32 ticks) {
        tick_count = tick_count + ticks;
        run_on_kernel_stack([] { wheel_run_expired(); });
    }
    u32 active(u32 id) {
        async_io_context* c = async_io_context_lookup(id);
        u32 n = c ? u32(c->active) : 0;
        if (c) async_io_context_put(c);
        return n;
    }
};

TEST_F(async_io_worker_test, the_last_file_reference_is_dropped_in_process_context_not_at_completion) {
    u32 id = setup(4);
    int released_fd = open_at(6, 0, file_mode_read | file_mode_write, &released_file_ops);
    queue_requests = true;
    block(0, async_op_read, released_fd);
    EXPECT_EQ(submit(id, 0, 1), 1);
    ASSERT_EQ(queued.size(), 1u);
    open_file* f = file_of(released_fd);
    EXPECT_EQ(close_call(released_fd), 0);
    EXPECT_EQ(f->use_count, 1);  // the request's
    // Completion as an interrupt handler makes it: the event is written, the file kept.
    async_io_complete(queued[0], 512, 0);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(f->use_count, 1);
    EXPECT_EQ(active(id), 1u);
    run_work();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(active(id), 0u);
    EXPECT_EQ(get_events(id, 1, 4), 1);
    EXPECT_EQ(events[0].result, 512);
    // A reference that is not the last is dropped at once: nothing waits for the worker.
    block(1);
    EXPECT_EQ(submit(id, 1, 1), 1);
    async_io_complete(queued[1], 7, 0);
    EXPECT_EQ(active(id), 0u);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

TEST_F(async_io_worker_test, a_kicked_request_is_tried_again_by_the_retry_worker) {
    u32 id = setup(4);
    int retry_fd = open_at(6, 0, file_mode_read | file_mode_write, &retrying_file_ops);
    block(0, async_op_read, retry_fd);
    EXPECT_EQ(submit(id, 0, 1), 1);
    ASSERT_NE(retried, nullptr);
    EXPECT_EQ(retry_attempts, 1);
    EXPECT_EQ(ring(id)->tail, 0u);
    // Not kicked, nothing runs it again.
    advance(20);
    run_work();
    EXPECT_EQ(retry_attempts, 1);
    // Kicked: the worker is due after its delay and makes the second attempt.
    async_io_request_kick(retried);
    async_io_request_kick(retried);  // a second kick before it ran queues nothing more
    run_work();
    EXPECT_EQ(retry_attempts, 1);
    advance(10);
    run_work();
    EXPECT_EQ(retry_attempts, 2);
    EXPECT_EQ(get_events(id, 1, 4), 1);
    EXPECT_EQ(events[0].result, 512);
    EXPECT_EQ(events[0].user_data, 1000u);
    EXPECT_EQ(active(id), 0u);
    EXPECT_EQ(async_io_destroy_call(id), 0);
}

}  // namespace
}  // namespace kern
