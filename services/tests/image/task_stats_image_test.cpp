// Task statistics on the real exit path: an endpoint registered as a listener for every CPU
// receives the record of a kernel thread that exits, with its name and process id.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "services/netlink/generic_netlink.h"
#include "services/task_stats.h"

namespace kern {

namespace {

u32 exiting_pid;

void short_lived(void*) {
    __atomic_store_n(&exiting_pid, u32(task_number_ns(current_task(), id_link_task, &initial_id_namespace)),
                     __ATOMIC_RELEASE);
}

int register_cpus(netlink_endpoint* ep, u16 type) {
    alignas(4) u8 m[netlink_headers_size + 8] = {};
    netlink_header h = {sizeof m, task_stats_family.id, 0, 1, 0};
    genl_header g = {task_stats_cmd_get, 1, 0};
    netlink_attr a = {4 + 4, type};
    memcpy(m, &h, sizeof h);
    memcpy(m + sizeof h, &g, sizeof g);
    memcpy(m + netlink_headers_size, &a, sizeof a);
    memcpy(m + netlink_headers_size + 4, "0-3", 4);
    return genl_request(ep, m, sizeof m);
}

// The record of the task `pid` among the messages queued, or false.
bool find_record(netlink_endpoint* ep, u32 pid, task_stats_record* out, u32* length) {
    bool found = false;
    while (netlink_message* m = netlink_endpoint_receive(ep)) {
        const netlink_attr* top[6];
        const netlink_attr* in[4];
        const u8* attrs = m->data + netlink_headers_size;
        if (!found && !netlink_attrs_parse(attrs, m->length - netlink_headers_size, top, 5, nullptr) && top[4] &&
            !netlink_attrs_parse(netlink_attr_data(top[4]), netlink_attr_payload_length(top[4]), in, 3, nullptr) &&
            in[1] && in[3] && netlink_attr_u32(in[1]) == pid) {
            memcpy(out, netlink_attr_data(in[3]), sizeof *out);
            *length = m->length;
            found = true;
        }
        netlink_message_free(m);
    }
    return found;
}

}  // namespace

KERN_IMAGE_TEST(task_stats_listener_gets_the_record_of_a_thread_that_exits) {
    if (!image_booted_with("test.variant=default")) return;
    netlink_endpoint ep{};
    ep.queue_limit = 256 * 1024;
    image_expect_eq(netlink_endpoint_open(&ep), 0);
    image_expect_eq(register_cpus(&ep, task_stats_attr_register_cpus), 0);
    exiting_pid = 0;
    task_record* t = system_thread_run(short_lived, nullptr, "stats_exit", -1);
    image_expect(!is_err(t));
    task_stats_record r;
    u32 length = 0;
    bool found = false;
    // The message is sent at exit, before the thread is reaped: wait for it a few seconds.
    for (int i = 0; i < 300 && !found; i++) {
        sleep_timeout_uninterruptible(1);
        u32 pid = __atomic_load_n(&exiting_pid, __ATOMIC_ACQUIRE);
        if (pid) found = find_record(&ep, pid, &r, &length);
    }
    image_expect(found);
    if (found) {
        image_expect_eq(length, netlink_headers_size + task_stats_one_payload);
        image_expect_eq(r.version, task_stats_version);
        image_expect_eq(r.process_id, exiting_pid);
        image_expect(!strcmp(r.command_name, "stats_exit"));
    }
    image_expect_eq(register_cpus(&ep, task_stats_attr_deregister_cpus), 0);
    netlink_endpoint_close(&ep);
}

}  // namespace kern
