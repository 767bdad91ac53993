#pragma once
// Delay accounting: how long each task waited for things other than the CPU (block I/O,
// swap-in, direct reclaim), as nanosecond totals and counts in a small per-task record.
//
// The start stamps are written only by the task itself; totals and counts change and are read
// under the record's lock with interrupts off, since readers run on other CPUs.
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/time/timekeeping.h"

namespace kern {

struct task_record;
struct task_stats_record;

constexpr u32 delay_flag_swapin = 0x1;  // the current block-I/O wait is a swap-in

struct task_delay_record {
    spinlock lock;
    u32 flags;
    time_spec blkio_start, blkio_end;
    u64 blkio_delay_ns;
    u64 swapin_delay_ns;
    u32 blkio_count;
    u32 swapin_count;
    time_spec reclaim_start, reclaim_end;
    u64 reclaim_delay_ns;
    u32 reclaim_count;
};

// On unless the boot command line holds "delays.off".
extern bool delay_accounting_on;

// A zeroed record for a new task; on failure (or with accounting off) the task has none and
// is simply not accounted.
void delay_record_attach(task_record* task);
// Task release: the record goes with the task.
void delay_record_release(task_record* task);

void delay_blkio_start();
void delay_blkio_end();
void delay_reclaim_start();
void delay_reclaim_end();
// end := now; a non-negative end - start is added to *total and counts once.
void delay_interval_end(task_delay_record* d, const time_spec* start, time_spec* end, u64* total, u32* count);

// Block-I/O plus swap-in delay in clock ticks (100 a second).
u64 delay_blkio_ticks(task_record* task);
// Adds the task's figures to a statistics record: 0.
int delay_stats_add(task_stats_record* record, task_record* task);

int delay_accounting_init();

}  // namespace kern
