// I/O contexts: made on first need, kept with the task, dropped when the task record goes.
#include "vfs/block/io_context.h"

#include "base/init_calls.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/waits/notifier.h"

namespace kern {

int io_context_refusals;

namespace {

int task_freed(notify_block*, unsigned long, void* data) {
    auto* t = static_cast<task_record*>(data);
    auto* c = static_cast<io_context_record*>(__atomic_exchange_n(&t->block_io_context, nullptr, __ATOMIC_ACQ_REL));
    io_context_put(c);
    return 0;
}

notify_block task_free_hook = {task_freed, nullptr, 0};

}  // namespace

int io_context_init() { return task_free_notifier_register(&task_free_hook); }
KERN_INIT_CALL(io_context_init);

io_context_record* task_io_context(const task_record* t) {
    return static_cast<io_context_record*>(__atomic_load_n(&t->block_io_context, __ATOMIC_ACQUIRE));
}

io_context_record* io_context_get_for_task(task_record* t, allocation_flags flags, int) {
    for (;;) {
        if (io_context_record* c = task_io_context(t)) {
            __atomic_fetch_add(&c->use_count, 1, __ATOMIC_RELAXED);
            return c;
        }
        if (io_context_refusals > 0) {
            --io_context_refusals;
            return nullptr;
        }
        auto* c = static_cast<io_context_record*>(sized_alloc(sizeof(io_context_record), flags | alloc_zero));
        if (!c) return nullptr;
        c->use_count = 2;  // the task's and the caller's
        c->priority = 4;   // no class: follow the processor priority
        void* expected = nullptr;
        if (__atomic_compare_exchange_n(&t->block_io_context, &expected, c, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return c;
        object_free(c);  // another caller made one first
    }
}

void io_context_priority_changed(io_context_record* c, u16 value) {
    __atomic_store_n(&c->priority, value, __ATOMIC_RELEASE);
    __atomic_store_n(&c->priority_changed, u16(1), __ATOMIC_RELEASE);
}

void io_context_put(io_context_record* c) {
    if (c && __atomic_sub_fetch(&c->use_count, 1, __ATOMIC_ACQ_REL) == 0) object_free(c);
}

}  // namespace kern
