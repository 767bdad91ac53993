// Quality-of-service requests in the running system: /bin/qos_probe holds the wake-up latency
// device open while a child writes it, and the class's chain hears each change of the
// effective value in order; a timed update falls back to the default on the system work
// queue's worker.
#include "base/image_test.h"
#include "base/sched_api.h"
#include "sched/waits/notifier.h"
#include "services/power_qos.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

namespace {

s32 heard[8];
int heard_count;
int hear(notify_block*, unsigned long value, void*) {
    if (heard_count < 8) heard[heard_count] = s32(value);
    heard_count++;
    return notify_done;
}
notify_block listener = {.callback = hear, .next = nullptr, .priority = 0};

}  // namespace

KERN_IMAGE_TEST(qos_device_requests_notify_the_class_chain_in_order) {
    if (!image_booted_with("test.rootmount")) return;
    const s32 d = qos_class_table[qos_class_cpu_latency]->constraints->default_value;
    image_expect_eq(qos_class_value(qos_class_cpu_latency), d);
    heard_count = 0;
    image_expect_eq(qos_notifier_add(qos_class_cpu_latency, &listener), 0);
    static const char* const argv[] = {"/bin/qos_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/qos_probe", argv, envp), 42 << 8);
    image_expect_eq(qos_notifier_remove(qos_class_cpu_latency, &listener), 0);
    // The child's 0x1f4, its exit, the parent's binary 77, the parent's close.
    const s32 want[] = {0x1f4, d, 77, d};
    image_expect_eq(heard_count, 4);
    for (int i = 0; i < 4 && i < heard_count; i++) image_expect_eq(heard[i], want[i]);
    image_expect_eq(qos_class_value(qos_class_cpu_latency), d);
}

KERN_IMAGE_TEST(qos_timed_update_falls_back_on_the_worker) {
    qos_request r{};
    const s32 d = qos_class_table[qos_class_network_latency]->constraints->default_value;
    qos_request_add(&r, qos_class_network_latency, 500);
    qos_request_update_timeout(&r, 20, 20000);  // two ticks
    image_expect_eq(qos_class_value(qos_class_network_latency), 20);
    for (int i = 0; i < 100 && qos_class_value(qos_class_network_latency) != d; i++)
        sleep_timeout_uninterruptible(2);
    image_expect_eq(qos_class_value(qos_class_network_latency), d);
    image_expect(qos_request_active(&r));
    qos_request_remove(&r);
    image_expect(!qos_request_active(&r));
}

}  // namespace kern
