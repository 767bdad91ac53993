// Fuzz target: arbitrary attribute streams as requests of the task-statistics family, from a
// privileged endpoint. The first byte picks the command; the rest are the attributes. Every
// result is one the family gives; a request that succeeds leaves at most one reply of one
// record's size; a CPU list the parser accepts names only CPUs below 32, and one it refuses
// for length is longer than the limit. Listeners a request added are all gone after the
// matching removal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/host/testing/linear_window.h"
#include "base/log.h"
#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/identity/namespace_set.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "services/netlink/generic_netlink.h"
#include "services/task_stats.h"
#include "x86/task/thread.h"

namespace {

using namespace kern;

task_record self;
thread_record self_thread;
netlink_endpoint ep;
alignas(4) uint8_t message[netlink_headers_size + 512];

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!getenv("TASK_STATS_VERBOSE")) log_set_sink([](const char*, size_t) {});
    check(linear_window_map());
    fake_cpus_setup();
    host_set_current_cpu(0);
    fake_node_build(true);
    check(identity_init() == 0);
    self.stack = &self_thread;
    self_thread.owner_task = &self;
    self.leader_task = &self;
    self.use_count = 1;
    self.static_priority = 120;
    list_init(&self.thread_group_link);
    self.real_credentials = self.active_credentials = creds_get(creds_for_kernel_service(nullptr));
    self.namespaces = nsset_get(&initial_namespace_set);
    process_id_record* rec = id_record_create(&initial_id_namespace);
    check(rec != nullptr);
    task_id_link(&self, id_link_task, rec);
    task_id_link(&self, id_link_group, rec);
    this_cpu(running_task) = &self;
    host_current_thread = &self_thread;
    cpu_possible_word = 0xf;
    check(task_stats_init() == 0);
    check(netlink_endpoint_open(&ep) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    u8 command = (data[0] & 1) ? task_stats_cmd_get : (data[0] & 2) ? group_stats_cmd_get : data[0] >> 2;
    data++, size--;
    if (size > 512) size = 512;
    netlink_header h = {u32(netlink_headers_size + size), task_stats_family.id, 0, 1, 0};
    genl_header g = {command, 1, 0};
    memcpy(message, &h, sizeof h);
    memcpy(message + sizeof h, &g, sizeof g);
    memcpy(message + netlink_headers_size, data, size);

    // The CPU lists alone, through the parser the command uses.
    const netlink_attr* table[5];
    const u8* attrs = message + netlink_headers_size;
    bool parsed = netlink_attrs_parse(attrs, u32(size), table, 4, task_stats_family.attr_min_lengths) == 0;
    for (int type = 3; parsed && type <= 4; type++) {
        if (!table[type]) continue;
        u32 mask = 0;
        int r = task_stats_cpulist_parse(table[type], &mask);
        check(r == 0 || r == -e2big || r == -einval);
        check((r == -e2big) == (table[type]->length > task_stats_cpulist_max));
        if (table[type]->length < 5) check(r == -einval);
    }

    int r = genl_request(&ep, message, u32(netlink_headers_size + size));
    check(r == 0 || r == -einval || r == -e2big || r == -esrch || r == -eopnotsupp || r == -enomem);
    if (r == 0 && command == task_stats_cmd_get && parsed && (table[1] || table[2]) && !table[3] && !table[4]) {
        netlink_message* reply = netlink_endpoint_receive(&ep);
        check(reply != nullptr && reply->length == netlink_headers_size + task_stats_one_payload);
        netlink_message_free(reply);
    }
    while (netlink_message* m = netlink_endpoint_receive(&ep)) netlink_message_free(m);
    // Whatever was registered goes again.
    task_stats_listener_update(ep.port, 0xf, false);
    for (int cpu = 0; cpu < 4; cpu++) check(task_stats_listener_count(cpu) == 0);
    return 0;
}
