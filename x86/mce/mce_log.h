#pragma once
// The machine-check event log: 32 records kept without a lock, written by the exception
// handler, the poller and the thermal code, read out by the log device. Until the device and
// its notification exist, this header carries the least of it: the log itself, the pending
// notification bit and the record printer.
#include "base/types.h"
#include "x86/mce/mce.h"

namespace kern {

constexpr u32 mce_log_slots = 32;
constexpr u32 mce_log_overflow = 1;

struct mce_log_buffer {
    u32 next;     // the first free slot
    u32 flags;    // mce_log_overflow: records were dropped
    machine_check_record entry[mce_log_slots];
};
static_assert(sizeof(mce_log_buffer) == 8 + 32 * 88);

extern mce_log_buffer mce_log;
extern u32 mce_notify_pending;

// The single entry point for logging; any context, no lock.
void mce_log_record(machine_check_record* m);
// 1 when records were logged since the last call, else 0.
int mce_notify();
// From exception context, later: notify, then run the action-optional work when queued.
void mce_deferred_notify();
void mce_record_print(const machine_check_record* m);

}  // namespace kern
