// Task statistics over the netlink family: listeners per CPU and port, exit messages of one
// record (344 bytes) and of a thread group's last thread (688), the aggregate of exited
// threads, requests by id, and every refusal of a malformed or unprivileged request.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/identity/capability.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "core/tests/identity_fixture.h"
#include "services/delay_accounting.h"
#include "services/netlink/generic_netlink.h"
#include "services/task_stats.h"

namespace kern {
namespace {

// Each test here builds a raw request, hands it to the generic netlink layer and compares the
// return value, the listener counts and the messages left on an endpoint. request() lays out the
// bytes, and take() removes one message and hands its nested parts to read_aggregate(). exit_as()
// supplies the other source of messages, the statistics an exiting task sends to registered
// listeners. Adopted tasks share the fixture's one signal record, so figures of an exited thread
// can turn up in a later group record. A test has to register a CPU list before it can expect an
// exit message.
struct attr_given {
    u16 type;
    std::string payload;
    u16 length = 0;  // nonzero: the length field written instead of the true one
};

struct aggregate {
    u16 type = 0;   // 4 (task) or 5 (thread group); 0 when absent
    u32 id = 0;
    task_stats_record record{};
};

// A part the message lacked keeps type 0, so tests check the type to tell an absent aggregate from
// one whose figures are zero.
struct reply {
    u32 length = 0, sequence = 0;
    u8 command = 0;
    aggregate task, group;
};

class task_stats_test : public identity_test {
protected:
    // One record for all adopted tasks: this is what makes them a single thread group for the
    // aggregate kept in sig.task_stats.
    process_signal_record sig{};
    signal_handler_table handlers{};
    netlink_endpoint ep{};
    u32 saved_possible = 0;

    void SetUp() override {
        identity_test::SetUp();
        genl_forget();
        saved_possible = cpu_possible_word;
        // CPUs 0 to 3 are possible. Tests register "0-3" as the whole range and expect "4" and
        // "2-5" to be refused, so changing this mask changes their results.
        cpu_possible_word = 0xf;
        delay_accounting_on = true;
        ASSERT_EQ(delay_accounting_init(), 0);
        ASSERT_EQ(task_stats_init(), 0);
        spinlock_init(&handlers.lock, "handlers");
        // Comes after delay accounting is switched on and initialised, since adopt() insists on
        // getting a delay record.
        adopt(self);
        ASSERT_EQ(netlink_endpoint_open(&ep), 0);
    }
    void TearDown() override {
        task_stats_forget();
        netlink_endpoint_close(&ep);
        // The aggregate hangs off sig, which is a fixture member, so it has to be freed here; it
        // exists only if a test made a thread exit before its group did.
        task_stats_group_free(&sig);
        for (auto& f : tasks) delay_record_release(&f->task);
        delay_accounting_on = false;
        cpu_possible_word = saved_possible;
        // sig and handlers live inside the fixture, so self drops its pointers to them before the
        // base class tears down.
        self->signal_record = nullptr;
        self->handler_table = nullptr;
        identity_test::TearDown();
    }

    void adopt(task_record* t) {
        t->use_count = 1;   // the fixture's: a request's reference never releases the record
        t->signal_record = &sig;
        t->handler_table = &handlers;
        delay_record_attach(t);
        ASSERT_NE(t->delay_record, nullptr);
    }

    // Builds one message and returns the result of genl_request(). Space for the headers is
    // reserved first and filled in last, because the total length is known only once the
    // attributes are appended. The defaults send to the real family from the fixture's own
    // endpoint.
    int request(u8 command, std::initializer_list<attr_given> attrs, u32 sequence = 5,
                u16 family = task_stats_family.id, netlink_endpoint* from = nullptr) {
        std::vector<u8> m(netlink_headers_size);
        for (const attr_given& a : attrs) {
            // The length field counts the 4-byte header and the payload but no padding: "0-3"
            // gives 7. A nonzero a.length replaces it while the payload keeps its real size, which
            // is how a test makes an attribute claim more than the message holds.
            netlink_attr h = {u16(a.length ? a.length : 4 + a.payload.size()), a.type};
            size_t at = m.size();
            m.resize(at + netlink_attr_size(u32(a.payload.size())));
            std::memcpy(&m[at], &h, 4);
            std::memcpy(&m[at + 4], a.payload.data(), a.payload.size());
        }
        netlink_header h = {u32(m.size()), family, 0, sequence, 0};
        genl_header g = {command, 1, 0};
        std::memcpy(&m[0], &h, sizeof h);
        // The generic header follows the 16-byte netlink header directly; take() reads the command
        // back from the same offset.
        std::memcpy(&m[16], &g, sizeof g);
        return genl_request(from ? from : &ep, m.data(), u32(m.size()));
    }
    // The four bytes in host order. The explicit size matters, since small numbers contain zero
    // bytes that would otherwise end the string early.
    static std::string u32_text(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

    static aggregate read_aggregate(const netlink_attr* nest) {
        aggregate out;
        out.type = nest->type;
        // Indexed by attribute type, so a highest type of 3 needs four slots; top in take() has
        // six for a highest type of 5 by the same rule.
        const netlink_attr* in[4];
        EXPECT_EQ(netlink_attrs_parse(netlink_attr_data(nest), netlink_attr_payload_length(nest), in, 3, nullptr), 0);
        // The id is stored under type 1 in a task's nest and type 2 in a group's; the statistics
        // are under type 3 in both.
        const netlink_attr* id = in[nest->type == task_stats_attr_aggr_pid ? 1 : 2];
        EXPECT_NE(id, nullptr);
        EXPECT_NE(in[3], nullptr);
        // EXPECT_NE records a failure but carries on, so this return is what keeps a null
        // attribute from being read below.
        if (!id || !in[3]) return out;
        out.id = netlink_attr_u32(id);
        EXPECT_EQ(netlink_attr_payload_length(in[3]), sizeof(task_stats_record));
        // Copied out of the message, because take() frees the message before the test looks at the
        // record.
        std::memcpy(&out.record, netlink_attr_data(in[3]), sizeof out.record);
        return out;
    }
    // The next message queued at the endpoint, or a reply of length 0 when none is.
    reply take(netlink_endpoint* from = nullptr) {
        reply r;
        netlink_message* m = netlink_endpoint_receive(from ? from : &ep);
        if (!m) return r;
        netlink_header h;
        std::memcpy(&h, m->data, sizeof h);
        r.length = h.length;
        r.sequence = h.sequence;
        r.command = m->data[16];
        EXPECT_EQ(h.type, task_stats_family.id);
        const netlink_attr* top[6];
        EXPECT_EQ(netlink_attrs_parse(m->data + netlink_headers_size, h.length - netlink_headers_size, top, 5, nullptr), 0);
        if (top[4]) r.task = read_aggregate(top[4]);
        if (top[5]) r.group = read_aggregate(top[5]);
        netlink_message_free(m);
        return r;
    }
    // Performs just the statistics step of an exit, with t switched in for the call and self
    // afterwards. The task itself stays usable, so a test can "exit" self several times.
    void exit_as(task_record* t, bool group_dead) {
        run_as(t);
        task_stats_exit_send(t, group_dead);
        run_as(self);
    }
};

TEST_F(task_stats_test, one_listener_per_port_and_cpu_and_a_single_threaded_exit_sends_one_record) {
    int cpu = this_cpu_id();
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_register_cpus, "0-3"}}), 0);
    // The same endpoint registers again, now with a trailing newline. Both are accepted, yet each
    // CPU must still count one listener, or the exit below would deliver two messages.
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_register_cpus, "0-3\n"}}), 0);
    EXPECT_EQ(task_stats_listener_count(cpu), 1u);
    EXPECT_EQ(task_stats_listener_count(3), 1u);

    std::strcpy(self->command_name, "exiting");
    self->exit_status_word = 0x100;
    self->task_flags |= task_flag_forked_no_exec;
    // Three ticks at 10000 microseconds each give the 30000 expected below.
    self->user_time = 3;
    self->delay_record->blkio_count = 2;
    self->io_accounting[0] = 5000;   // characters read: rounded down to 4096
    exit_as(self, true);
    reply r = take();
    EXPECT_EQ(r.length, netlink_headers_size + 344);
    EXPECT_EQ(r.command, task_stats_cmd_new);
    EXPECT_EQ(r.task.type, task_stats_attr_aggr_pid);
    EXPECT_EQ(r.task.id, u32(pid_of(self)));
    EXPECT_EQ(r.group.type, 0);   // alone in its group: no aggregate
    const task_stats_record& rec = r.task.record;
    EXPECT_EQ(rec.version, 8);
    EXPECT_EQ(rec.process_id, u32(pid_of(self)));
    EXPECT_STREQ(rec.command_name, "exiting");
    EXPECT_EQ(rec.exit_code, 0x100u);
    // The requests above used the capability.
    EXPECT_EQ(rec.flags, task_stats_flag_forked | task_stats_flag_superuser);
    EXPECT_EQ(rec.user_time_us, 30000u);
    EXPECT_EQ(rec.blkio_count, 2u);
    EXPECT_EQ(rec.chars_read, 4096u);
    EXPECT_EQ(take().length, 0u);   // one message for one listener
    self->task_flags &= ~task_flag_forked_no_exec;

    // A second listener whose endpoint is gone: the message reaches the live one, and the
    // dead one is dropped.
    netlink_endpoint gone{};
    ASSERT_EQ(netlink_endpoint_open(&gone), 0);
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_register_cpus, "0-3"}}, 5, task_stats_family.id, &gone), 0);
    EXPECT_EQ(task_stats_listener_count(cpu), 2u);
    // Closed without a deregistering request, so the listener entry is left for the next exit
    // message to find and drop.
    netlink_endpoint_close(&gone);
    exit_as(self, true);
    r = take();
    EXPECT_EQ(r.task.id, u32(pid_of(self)));
    EXPECT_EQ(task_stats_listener_count(cpu), 1u);

    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_deregister_cpus, "0-3"}}), 0);
    EXPECT_EQ(task_stats_listener_count(cpu), 0u);
    exit_as(self, true);
    EXPECT_EQ(take().length, 0u);
}

TEST_F(task_stats_test, exit_sequence_numbers_count_per_cpu) {
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_register_cpus, "0-3"}}), 0);
    exit_as(self, true);
    exit_as(self, true);
    // The declarators are evaluated left to right, so a is the earlier message. Only the
    // difference is compared, which leaves the counter's starting value open.
    reply a = take(), b = take();
    EXPECT_EQ(b.sequence, a.sequence + 1);
}

TEST_F(task_stats_test, a_thread_groups_exited_threads_reach_the_group_record_and_the_last_exit_sends_688_bytes) {
    task_record* thread = make_thread(self);
    adopt(thread);
    thread->delay_record->blkio_count = 3;
    self->delay_record->blkio_count = 4;
    // Chosen to differ from the leader's 2, so the group record shows whether an exited thread's
    // switches are included. They are not: the group figure below is 2, while blkio_count is 3 + 4
    // = 7.
    thread->voluntary_switches = 6;
    self->voluntary_switches = 2;
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_register_cpus, "0-3"}}), 0);

    exit_as(thread, false);
    reply r = take();
    EXPECT_EQ(r.length, netlink_headers_size + 344);   // the group lives on: its own record only
    EXPECT_EQ(r.task.id, u32(pid_of(thread)));
    EXPECT_EQ(r.task.record.blkio_count, 3u);
    EXPECT_EQ(r.task.record.voluntary_switches, 6u);
    // The thread left a group that still has a member, so its figures were put in the shared
    // aggregate.
    ASSERT_NE(sig.task_stats, nullptr);
    // Needed before the group request: the thread's 3 is already in the aggregate, and counting it
    // as a live member too would give 3 + 3 + 4 = 10 instead of 7.
    thread->exit_phase = 1;   // a zombie now

    // A request for the thread gives its own figures; one for the group adds the exited
    // thread through the aggregate and the live leader directly.
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_pid, u32_text(u32(pid_of(thread)))}}, 41), 0);
    r = take();
    EXPECT_EQ(r.sequence, 41u);
    EXPECT_EQ(r.length, netlink_headers_size + 344);
    EXPECT_EQ(r.task.record.blkio_count, 3u);
    EXPECT_EQ(r.task.record.process_id, u32(pid_of(thread)));
    ASSERT_EQ(request(task_stats_cmd_get, {{task_stats_attr_tgid, u32_text(u32(pid_of(self)))}}, 42), 0);
    r = take();
    EXPECT_EQ(r.sequence, 42u);
    EXPECT_EQ(r.task.type, 0);
    EXPECT_EQ(r.group.type, task_stats_attr_aggr_tgid);
    EXPECT_EQ(r.group.id, u32(pid_of(self)));
    EXPECT_EQ(r.group.record.version, 8);
    EXPECT_EQ(r.group.record.blkio_count, 7u);
    EXPECT_EQ(r.group.record.voluntary_switches, 2u);

    // The last exit carries two records of 344 bytes each, the leader's own and the group's. The
    // group total stays at 7 because the leader's 4 is added exactly once.
    exit_as(self, true);
    r = take();
    EXPECT_EQ(r.length, netlink_headers_size + 688);
    EXPECT_EQ(r.task.id, u32(pid_of(self)));
    EXPECT_EQ(r.task.record.blkio_count, 4u);
    EXPECT_EQ(r.group.id, u32(pid_of(self)));
    EXPECT_EQ(r.group.record.blkio_count, 7u);
    list_del_init(&thread->thread_group_link);
}

TEST_F(task_stats_test, malformed_or_unknown_requests_are_refused) {
    // Attribute types are plain numbers in the rows: 1 process id, 2 thread group id, 3 register,
    // 4 deregister. The 128-byte limit includes the attribute header: 125 + 4 = 129 is refused,
    // while 123 digits, a NUL and the header make 128 and pass.
    struct row {
        const char* what;
        u8 command;
        std::vector<attr_given> attrs;
        int expected;
        // Added to the real family id, so 1 addresses a family that is not registered.
        u16 family_offset = 0;
    } rows[] = {
        {"no attribute", task_stats_cmd_get, {}, -einval},
        {"cpu list over 128 bytes", task_stats_cmd_get, {{3, std::string(125, '0')}}, -e2big},
        {"cpu list of 128 bytes", task_stats_cmd_get, {{3, std::string(123, '0') + '\0'}}, 0},
        {"empty cpu list", task_stats_cmd_get, {{3, ""}}, -einval},
        {"cpu beyond the possible ones", task_stats_cmd_get, {{3, "4"}}, -einval},
        {"cpu list that is no list", task_stats_cmd_get, {{3, "0-x"}}, -einval},
        {"deregistering past the possible ones", task_stats_cmd_get, {{4, "2-5"}}, -einval},
        {"attribute past the message", task_stats_cmd_get, {{1, u32_text(1), 12}}, -einval},
        {"short process id", task_stats_cmd_get, {{1, "ab"}}, -einval},
        {"unknown process", task_stats_cmd_get, {{1, u32_text(99999)}}, -esrch},
        {"unknown thread group", task_stats_cmd_get, {{2, u32_text(99999)}}, -esrch},
        {"unknown command", 9, {{1, u32_text(1)}}, -eopnotsupp},
        {"unknown family", task_stats_cmd_get, {{1, u32_text(1)}}, -enoent, 1},
        {"group statistics without a descriptor", group_stats_cmd_get, {}, -einval},
    };
    for (const row& r : rows) {
        std::vector<attr_given> a = r.attrs;
        int got;
        // An initializer_list cannot be made from a vector, so the two sizes are spelled out. A
        // row's second attribute would be silently ignored.
        switch (a.size()) {
        case 0: got = request(r.command, {}, 5, u16(task_stats_family.id + r.family_offset)); break;
        default: got = request(r.command, {a[0]}, 5, u16(task_stats_family.id + r.family_offset)); break;
        }
        EXPECT_EQ(got, r.expected) << r.what;
    }
    // Errors come back as the return value only; no message is queued for them.
    EXPECT_EQ(take().length, 0u);   // nothing was answered
    EXPECT_EQ(task_stats_listener_count(0), 1u);   // the one list that was taken: "000...0" is CPU 0
}

TEST_F(task_stats_test, every_command_needs_the_administration_capability) {
    become(1000, 1000, false);
    // The same registration returns 0 in the tests above; only the identity differs, so the
    // refusal comes from the missing capability.
    EXPECT_EQ(request(task_stats_cmd_get, {{task_stats_attr_register_cpus, "0-3"}}), -eperm);
    EXPECT_EQ(request(task_stats_cmd_get, {{task_stats_attr_pid, u32_text(u32(pid_of(self)))}}), -eperm);
    EXPECT_EQ(request(group_stats_cmd_get, {{group_stats_attr_fd, u32_text(0)}}), -eperm);
    EXPECT_EQ(task_stats_listener_count(0), 0u);
    EXPECT_EQ(take().length, 0u);
}

}  // namespace
}  // namespace kern
