#pragma once
// Host fixture for signals: processes and threads forked by the fixture's root process, with
// helpers to read what is pending where.
#include "core/process/clone_flags.h"
#include "core/signals/signal.h"
#include "core/tests/process_fixture.h"

namespace kern {

class signal_test : public process_test {
protected:
    void SetUp() override {
        process_test::SetUp();
        initial_id_namespace.reaper = self;
    }
    void TearDown() override {
        initial_id_namespace.reaper = nullptr;
        process_test::TearDown();
    }
    static u64 shared(task_record* t) { return t->signal_record->shared_pending.signals.bits; }
    static u64 own(task_record* t) { return t->pending.signals.bits; }
    static int queued(pending_signal_queue* q, int sig) {
        int n = 0;
        list_for_each(pos, &q->queued) n += list_entry(pos, queued_signal_entry, link)->info.signal_number == sig;
        return n;
    }
    static void set_handler(task_record* t, int sig, u32 handler, u32 flags = 0) {
        t->handler_table->actions[sig - 1] = {handler, flags, 0, {0}};
    }
    // Takes one signal for t under its lock (what the delivery loop does first).
    static int dequeue(task_record* t, signal_info_record* info) {
        u32 f;
        signal_handler_table* h = task_handler_table_lock(t, &f);
        int s = signal_dequeue(t, &t->blocked, info);
        task_handler_table_unlock(h, f);
        return s;
    }
    static void flush(task_record* t) { signal_flush_all(t); }
};

}  // namespace kern
