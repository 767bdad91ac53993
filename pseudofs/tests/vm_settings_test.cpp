// The vm directory's write-back and out-of-memory settings: bounds refuse and change nothing;
// the periodic superblock sync is due on the whole second after one interval, never when off.
#include <gtest/gtest.h>

#include "base/host/testing/setting_text.h"
#include "memory/host/testing/fake_node.h"
#include "memory/cache/dirty_limits.h"
#include "memory/reclaim/oom_kill.h"
#include "pseudofs/vm_settings.h"
#include "vfs/writeback/backing_device.h"
#include "vfs/writeback/superblock_sync.h"
#include "vfs/writeback/writeback.h"

namespace kern {
namespace {

// Drives the vm settings through their text form, the way a user would write and read them, and
// checks the superblock sync's due time as plain arithmetic. The first test finds a setting by
// name, writes a text, then compares the result and the value read back. Rows build on the values
// left by the rows before them, so their order matters.
tunable_entry* setting(const char* name) {
    for (tunable_entry* e = vm_writeback_settings; e->name; e++)
        if (!strcmp(e->name, name))
            return e;
    return nullptr;
}

using vm_settings_test = fake_node_test;

TEST_F(vm_settings_test, bounded_writes_store_or_refuse_with_nothing_changed) {
    // These settings are globals that outlive the test, so their values are kept here and put back
    // after the loop.
    u32 interval = writeback_interval_cs, expire = dirty_expire_cs, panic = oom_panic_setting,
        caller = oom_kill_caller_setting, idle = idle_writeback_delay;
    s32 highmem = dirty_setting.highmem_dirtyable;
    struct {
        const char* name;
        const char* text;
        int result;
        // The text read back after the write. A refused row shows the value stored before it: "-1"
        // gives -22 and the interval still reads "300\n".
        const char* shown;
    } rows[] = {
        {"writeback_interval_cs", "300\n", 0, "300\n"},
        {"writeback_interval_cs", "-1", -22, "300\n"},
        {"writeback_interval_cs", "0", 0, "0\n"},
        {"dirty_expire_cs", "1500", 0, "1500\n"},
        {"dirty_expire_cs", "12x", -22, "1500\n"},
        {"highmem_dirtyable", "2", -22, "0\n"},
        {"highmem_dirtyable", "1", 0, "1\n"},
        {"oom_kill_caller", "1", 0, "1\n"},
        {"oom_panic", "3", -22, "0\n"},
        {"oom_panic", "2", 0, "2\n"},
        {"idle_writeback_delay_cs", "500", 0, "500\n"},
        {"idle_writeback_delay_cs", "-1", -22, "500\n"},
        {"idle_writeback_delay_cs", "2147483648", -22, "500\n"},
        {"idle_writeback_delay_cs", "2147483647", 0, "2147483647\n"},
        {"idle_writeback_delay_cs", "0", 0, "0\n"},
    };
    // The first highmem_dirtyable and oom_panic rows are refusals that expect "0\n", so both
    // settings must start at 0.
    dirty_setting.highmem_dirtyable = 0;
    oom_panic_setting = 0;
    for (auto& r : rows) {
        tunable_entry* e = setting(r.name);
        ASSERT_NE(e, nullptr) << r.name;
        EXPECT_EQ(setting_write_text(e, r.text), r.result) << r.name << " " << r.text;
        EXPECT_EQ(setting_read_text(e), r.shown) << r.name << " " << r.text;
    }
    writeback_interval_cs = interval;
    dirty_expire_cs = expire;
    oom_panic_setting = panic;
    oom_kill_caller_setting = caller;
    idle_writeback_delay = idle;
    dirty_setting.highmem_dirtyable = highmem;
}

// The sum is rounded up to a multiple of 100: 1234 + 500 = 1734 becomes 1800, while 1200 + 500 =
// 1700 stays. An interval of 0 gives 0.
TEST(superblock_sync, due_one_interval_ahead_on_a_whole_second) {
    struct {
        u32 now, interval_cs, due;
    } rows[] = {
        {1234, 500, 1800}, {1200, 500, 1700}, {1, 1, 100}, {5000, 0, 0}, {0, 100, 100},
    };
    for (auto& r : rows)
        EXPECT_EQ(superblock_sync_due(r.now, r.interval_cs), r.due) << r.now << " " << r.interval_cs;
}

}  // namespace
}  // namespace kern
