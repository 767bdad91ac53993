// Quality-of-service requests: effective values by kind with their notifications, timed
// updates falling back to the default, flag sets, and the class device's open, read and
// write rules over user memory that faults in its upper half.
#include <vector>

#include "base/device_numbers.h"
#include "sched/waits/notifier.h"
#include "sched/work/tests/work_fixture.h"
#include "services/power_qos.h"
#include "vfs/block/device_number.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

std::vector<s32> notified;
int record_value(notify_block*, unsigned long value, void*) {
    notified.push_back(s32(value));
    return notify_done;
}

class power_qos_test : public work_test {
protected:
    notify_block watchers[qos_class_count]{};
    work_queue_record* saved_system = nullptr;

    void SetUp() override {
        work_test::SetUp();
        saved_system = system_work_queue;
        system_work_queue = queue("events", 0, 0);
        notified.clear();
        for (u32 n = 1; n < qos_class_count; n++) {
            watchers[n].callback = record_value;
            ASSERT_EQ(qos_notifier_add(n, &watchers[n]), 0);
        }
    }
    void TearDown() override {
        for (u32 n = 1; n < qos_class_count; n++) {
            EXPECT_TRUE(prio_list_empty(&qos_class_table[n]->constraints->requests)) << "a request left behind";
            qos_notifier_remove(n, &watchers[n]);
        }
        system_work_queue = saved_system;
        work_test::TearDown();
    }
    static s32 default_of(u32 n) { return qos_class_table[n]->constraints->default_value; }
};

// The smallest request wins on a latency class, the largest on the throughput class; the
// chain hears only changes, and removing the last request brings the default back.
TEST_F(power_qos_test, effective_value_by_kind_and_notifications_only_on_change) {
    struct step {
        int request;  // index into reqs
        enum { add, update, remove } op;
        s32 value;
        s32 effective;
    };
    for (u32 n : {u32(qos_class_cpu_latency), u32(qos_class_network_throughput)}) {
        SCOPED_TRACE(n);
        bool min = qos_class_table[n]->constraints->kind == qos_kind_min;
        s32 d = default_of(n);
        qos_request reqs[3]{};
        const step steps[] = {
            {0, step::add, 100, 100},
            {1, step::add, 300, min ? 100 : 300},
            {2, step::add, 300, min ? 100 : 300},   // same value as another
            {1, step::remove, 0, min ? 100 : 300},  // its twin still holds the value
            {0, step::update, 100, min ? 100 : 300},  // the value it already has
            {2, step::update, 50, min ? 50 : 100},
            {2, step::remove, 0, 100},
            {0, step::remove, 0, d},                 // the last one: the default again
        };
        s32 before = d;
        for (const step& s : steps) {
            notified.clear();
            switch (s.op) {
            case step::add: qos_request_add(&reqs[s.request], n, s.value); break;
            case step::update: qos_request_update(&reqs[s.request], s.value); break;
            case step::remove: qos_request_remove(&reqs[s.request]); break;
            }
            EXPECT_EQ(qos_class_value(n), s.effective);
            // The chain hears changes only, once each, with the new value.
            if (s.effective != before) EXPECT_EQ(notified, std::vector<s32>{s.effective});
            else EXPECT_TRUE(notified.empty());
            before = s.effective;
        }
        for (auto& r : reqs) EXPECT_FALSE(qos_request_active(&r));
    }
}

// -1 stands for the default when added or updated; misuse warns and changes nothing.
TEST_F(power_qos_test, default_marker_and_misuse) {
    qos_request r{};
    qos_request_add(&r, qos_class_network_latency, qos_default_value);
    EXPECT_EQ(r.node.prio, default_of(qos_class_network_latency));
    EXPECT_TRUE(notified.empty());
    qos_request_add(&r, qos_class_network_latency, 5);  // already added
    EXPECT_EQ(qos_class_value(qos_class_network_latency), default_of(qos_class_network_latency));
    qos_request_update(&r, 7);
    EXPECT_EQ(qos_class_value(qos_class_network_latency), 7);
    qos_request_update(&r, qos_default_value);
    EXPECT_EQ(qos_class_value(qos_class_network_latency), default_of(qos_class_network_latency));
    qos_request_remove(&r);

    qos_request never{};
    notified.clear();
    qos_request_update(&never, 3);
    qos_request_remove(&never);
    qos_request_add(&never, qos_class_reserved, 3);  // the placeholder class: not added
    qos_request_add(&never, qos_class_count, 3);     // no such class
    EXPECT_FALSE(qos_request_active(&never));
    EXPECT_TRUE(notified.empty());
    qos_request_add(nullptr, qos_class_cpu_latency, 1);
    qos_request_update(nullptr, 1);
    qos_request_remove(nullptr);
}

// A timed update is pending until it fires, then falls back to the class default (not to the
// value before it); an update or a removal in between takes it back.
TEST_F(power_qos_test, timed_update_falls_back_to_the_default) {
    qos_request r{};
    qos_request_add(&r, qos_class_cpu_latency, 400);
    qos_request_update_timeout(&r, 20, 25000);
    EXPECT_EQ(qos_class_value(qos_class_cpu_latency), 20);
    EXPECT_TRUE(work_busy_state(&r.timed_update.work) & 1);
    notified.clear();
    qos_timed_reset_work(&r.timed_update.work);  // as the timer and the worker would
    EXPECT_EQ(qos_class_value(qos_class_cpu_latency), default_of(qos_class_cpu_latency));
    EXPECT_EQ(notified, std::vector<s32>{default_of(qos_class_cpu_latency)});
    delayed_work_cancel_sync(&r.timed_update);

    qos_request_update_timeout(&r, 30, 10000);
    qos_request_update(&r, 60);
    EXPECT_FALSE(work_busy_state(&r.timed_update.work) & 1);
    EXPECT_EQ(qos_class_value(qos_class_cpu_latency), 60);
    qos_request_update_timeout(&r, 30, 10000);
    qos_request_remove(&r);
    EXPECT_FALSE(work_busy_state(&r.timed_update.work) & 1);
    EXPECT_EQ(qos_class_value(qos_class_cpu_latency), default_of(qos_class_cpu_latency));
}

TEST_F(power_qos_test, flag_sets_recompute_on_removal) {
    qos_flags_set set{};
    list_init(&set.requests);
    qos_flags_request a{}, b{};
    EXPECT_EQ(qos_flags_update(&set, &a, qos_action_add, 0x3), 1);
    EXPECT_EQ(qos_flags_update(&set, &b, qos_action_add, 0x1), 0);  // nothing new
    EXPECT_EQ(qos_flags_update(&set, &a, qos_action_update, 0x1), 1);  // bit 1 went with it
    EXPECT_EQ(set.effective_flags, 0x1u);
    EXPECT_EQ(qos_flags_update(&set, &b, qos_action_remove, 0), 0);
    EXPECT_EQ(qos_flags_update(&set, &a, qos_action_remove, 0), 1);
    EXPECT_EQ(set.effective_flags, 0u);
    EXPECT_EQ(uptr(a.link.next), uptr(0x100100));
    EXPECT_EQ(uptr(a.link.prev), uptr(0x200200));
}

class power_qos_device_test : public power_qos_test {
protected:
    inode_record inode{};
    open_file file{};
    bool (*saved_fault)(const void*) = nullptr;
    u32 saved_limit = 0;

    void SetUp() override {
        power_qos_test::SetUp();
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = u32(uptr(user_bad));
        file.inode = &inode;
    }
    void TearDown() override {
        current_thread()->user_address_limit = saved_limit;
        power_qos_test::TearDown();
    }
    int open_minor(u32 minor) {
        inode.device_number = device_number_of(devnum::misc_major, minor);
        return qos_device_ops.open(&inode, &file);
    }
    long write_bytes(const char* bytes, u32 n) {
        memcpy(user_good, bytes, n);
        s64 pos = 0;
        return qos_device_ops.write(&file, reinterpret_cast<char*>(user_good), n, &pos);
    }
};

// Writes by length: 4 bytes are binary whatever they hold; up to 11 are hexadecimal text (an
// 11-byte one must end in a newline); more are refused; a refused write changes nothing.
TEST_F(power_qos_device_test, writes_by_length) {
    ASSERT_EQ(open_minor(devnum::qos_cpu_latency_minor), 0);
    EXPECT_TRUE(notified.empty()) << "holding the file open changes nothing";
    s32 binary = 0x31323334;  // "4321" as text
    struct {
        const char* bytes;
        u32 n;
        long result;
        s32 value;
    } cases[] = {
        {reinterpret_cast<const char*>(&binary), 4, 4, 0x31323334},
        {"1f4", 3, 3, 0x1f4},
        {"000000001a", 10, 10, 0x1a},
        {"00000001b\n", 10, 10, 0x1b},  // the parser takes one newline too
        {"000000001c\n", 11, 11, 0x1c},
        {"000000001dx", 11, -22, 0x1c},
        {"000000001e\n\n", 12, -22, 0x1c},
        {"zz", 2, -22, 0x1c},
        {"", 0, -22, 0x1c},
        {"1ffffffff", 9, -22, 0x1c},  // past 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(write_bytes(c.bytes, c.n), c.result);
        EXPECT_EQ(qos_class_value(qos_class_cpu_latency), c.value);
    }
    s64 pos = 0;
    EXPECT_EQ(qos_device_ops.write(&file, reinterpret_cast<char*>(user_bad), 4, &pos), -14);
    EXPECT_EQ(qos_device_ops.write(&file, reinterpret_cast<char*>(user_bad), 6, &pos), -14);
    EXPECT_EQ(qos_class_value(qos_class_cpu_latency), 0x1c);
    EXPECT_EQ(qos_device_ops.release(&inode, &file), 0);
    EXPECT_EQ(qos_class_value(qos_class_cpu_latency), default_of(qos_class_cpu_latency));
}

// A read gives the effective value from the position, as much as was asked.
TEST_F(power_qos_device_test, read_gives_the_effective_value) {
    qos_request other{};
    qos_request_add(&other, qos_class_network_throughput, 900);
    ASSERT_EQ(open_minor(devnum::qos_network_throughput_minor), 0);
    s64 pos = 0;
    s32 got = 0;
    EXPECT_EQ(qos_device_ops.read(&file, reinterpret_cast<char*>(user_good), 4, &pos), 4);
    memcpy(&got, user_good, 4);
    EXPECT_EQ(got, 900);
    EXPECT_EQ(qos_device_ops.read(&file, reinterpret_cast<char*>(user_good), 4, &pos), 0);
    pos = 2;
    EXPECT_EQ(qos_device_ops.read(&file, reinterpret_cast<char*>(user_good), 8, &pos), 2);
    pos = 0;
    EXPECT_EQ(qos_device_ops.read(&file, reinterpret_cast<char*>(user_bad), 4, &pos), -14);
    qos_device_ops.release(&inode, &file);
    qos_request_remove(&other);

    open_file none{};
    EXPECT_EQ(qos_device_ops.read(&none, reinterpret_cast<char*>(user_good), 4, &pos), -22);
    EXPECT_EQ(open_minor(0), -1);
    EXPECT_EQ(open_minor(63), -1);
}

}  // namespace
}  // namespace kern
