#pragma once
// Trace points of signal sending and delivery. Probes are void probe(void* data, <arguments>);
// sites pass exactly these argument types:
//   signal_generate (int sig, signal_info_record* info, task_record* task, int group, int result)
//                   the target's handler-table lock held; info may be one of the markers
//   signal_deliver  (int sig, signal_info_record* info, signal_action* action)
//                   the running task's handler-table lock held, before the action is taken
#include "trace/tracepoint.h"

namespace kern {

// What became of a generated signal.
enum signal_generate_result : int {
    signal_generate_delivered = 0,
    signal_generate_ignored = 1,
    signal_generate_already_pending = 2,
    signal_generate_overflow = 3,     // a queued signal's entry could not be had: refused
    signal_generate_info_lost = 4,    // set, but without its information
};

extern tracepoint_record tracepoint_signal_generate;
extern tracepoint_record tracepoint_signal_deliver;

}  // namespace kern
