// Delay accounting on the real scheduler: a wait for I/O that puts the task to sleep is counted
// in its block-I/O figures and shows in the tick figure of its statistics line.
#include "base/block/block_layer.h"
#include "base/image_test.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "sched/waits/wait.h"
#include "services/delay_accounting.h"

namespace kern {

namespace {

u32 io_word;

// Ends the "I/O" a few ticks after the waiter went to sleep.
void late_completion(void*) {
    sleep_timeout_uninterruptible(3);
    __atomic_store_n(&io_word, 0u, __ATOMIC_RELEASE);
    bit_waiters_wake(&io_word, 0);
}

}  // namespace

KERN_IMAGE_TEST(an_io_wait_that_sleeps_counts_as_block_io_delay) {
    task_record* self = current_task();
    if (!self->delay_record)
        delay_record_attach(self);
    image_expect(self->delay_record != nullptr);
    if (!self->delay_record)
        return;
    task_delay_record* d = self->delay_record;
    u32 count = d->blkio_count;
    u64 total = d->blkio_delay_ns;
    u64 ticks = delay_blkio_ticks(self);
    io_word = 1;
    image_expect(!is_err(system_thread_run(late_completion, nullptr, "late_io", -1)));
    io_wait_bit_clear(&io_word, 0);
    image_expect(d->blkio_count > count);
    image_expect(d->blkio_delay_ns >= total + 10'000'000);  // at least a tick of the three
    image_expect(delay_blkio_ticks(self) >= ticks + 1);
    image_expect(d->swapin_count == 0);
}

}  // namespace kern
