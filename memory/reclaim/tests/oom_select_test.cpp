// Victim choice among fake processes: the largest score wins and the first of equals stays;
// an administrator's 30 points and a protected process count; a victim still on its way out
// (or another task exiting) stops the search, so no second task dies meanwhile, unless forced.
#include <memory>
#include <vector>

#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "core/tests/identity_fixture.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/space/address_space.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

class oom_select_test : public identity_test {
protected:
    std::vector<std::unique_ptr<address_space_record>> spaces;
    task_record* holder(u32 uid, s32 pages) {
        task_record* t = make_task(self, uid, uid);
        spaces.push_back(std::make_unique<address_space_record>());
        spaces.back()->resident[resident_anon] = pages;
        t->own_address_space = spaces.back().get();
        return t;
    }
    task_record* victim(u32* points, bool force = false) { return oom_select_victim(points, 1000, nullptr, force); }
};

TEST_F(oom_select_test, the_largest_score_dies_first_of_equals_and_nobody_while_a_victim_exits) {
    holder(1000, 100);
    task_record* big = holder(1000, 300);
    holder(1000, 300);              // equal: the first one found stays chosen
    holder(0, 320);                 // an administrator: 320 - 30 = 290
    task_record* kernel = holder(1000, 900);
    kernel->task_flags |= task_flag_kernel_thread;
    u32 points = 0;
    EXPECT_EQ(victim(&points), big);
    EXPECT_EQ(points, 300u);
    // The chosen one got its mark and is exiting: the next search waits for its memory.
    thread_flag_set(big->stack, tif_memory_reserve);
    EXPECT_EQ(victim(&points), oom_kill_in_progress);
    EXPECT_EQ(victim(&points, true), big);  // forced: the mark does not stop the search
    thread_flag_clear(big->stack, tif_memory_reserve);
    big->task_flags |= task_flag_exiting;
    EXPECT_EQ(victim(&points), oom_kill_in_progress);
    big->task_flags &= ~task_flag_exiting;
    // A fully protected process is never chosen, whatever it holds.
    big->own_address_space->resident[resident_anon] = 0;
    task_record* huge = holder(1000, 990);
    process_signal_record protected_signals{};
    protected_signals.oom_score_adjust = oom_adjust_min;
    huge->signal_record = &protected_signals;
    EXPECT_NE(victim(&points), huge);
    EXPECT_EQ(points, 300u);
    huge->signal_record = nullptr;
    for (auto& t : tasks)
        t->task.own_address_space = nullptr;
}

}  // namespace
}  // namespace kern
