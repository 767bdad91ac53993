#pragma once
// Records of the cross-CPU calls and of CPU-stopper work, as other records embed them.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct cross_call_record {
    list_node link;
    void (*func)(void* data);
    void* data;
    u32 flags;
};

struct stopper_work_record {
    list_node link;
    int (*func)(void* data);
    void* data;
    void* done;
};

}  // namespace kern

namespace kern {

// Runs func(data) on every other online CPU; with wait, returns once all have run it.
void cross_call_others(void (*func)(void* data), void* data, int wait);

}  // namespace kern
