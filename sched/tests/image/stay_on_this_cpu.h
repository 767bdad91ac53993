// Keeps an image case's own task on the CPU it runs on until the guard goes, for cases whose
// steps must run on a known CPU whatever balancing would do.
#pragma once
#include "base/image_test.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "sched/balance/affinity.h"

namespace kern {

class stay_on_this_cpu {
public:
    stay_on_this_cpu() : self_(current_task()), was_(self_->allowed_cpus) {
        cpu_mask here{};
        {
            preempt_guard g;
            here.bits = 1u << this_cpu_id();
        }
        image_expect_eq(task_allowed_cpus_set(self_, &here), 0);
    }
    ~stay_on_this_cpu() { task_allowed_cpus_set(self_, &was_); }
    stay_on_this_cpu(const stay_on_this_cpu&) = delete;
    stay_on_this_cpu& operator=(const stay_on_this_cpu&) = delete;

private:
    task_record* self_;
    cpu_mask was_;
};

}  // namespace kern
