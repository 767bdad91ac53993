// Process accounting: the compressed and float encodings, the free-space states, the switch
// call's refusals and switches on a real walk, and records for nested id namespaces.
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/host/testing/setting_text.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/tick.h"
#include "pseudofs/tunables.h"
#include "services/process_accounting.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/superblock.h"
#include "vfs/tests/walk_fixture.h"

namespace kern {
namespace {

TEST(accounting_encoding, compressed_values_keep_thirteen_bits_and_round_on_the_last_digit) {
    struct row {
        u32 value;
        u16 exponent, mantissa;
    } rows[] = {
        {0, 0, 0},          {8191, 0, 8191},     {8192, 1, 1024},        // 8192 = 1024 x 8
        {8195, 1, 1024},    {8196, 1, 1025},     // bit 2 shifted out rounds up
        {65535, 2, 1024},   // 8191 rounds to 8192, too wide: one digit more
        {65528, 1, 8191},   {0xffffffffu, 7, 2048},
    };
    for (const row& r : rows) {
        u16 c = accounting_compress(r.value);
        EXPECT_EQ(c >> 13, r.exponent) << r.value;
        EXPECT_EQ(c & 0x1fff, r.mantissa) << r.value;
    }
}

TEST(accounting_encoding, the_float_is_the_hosts_single_truncated) {
    const u64 values[] = {0, 1, 2, 3, 100, 8191, 123456, (1u << 24) - 1, 1u << 24, (1u << 24) + 1,
                          0x123456789ull, 0xffffffffull, 1ull << 40, 0x7fffffffffffffffull, ~0ull};
    for (u64 v : values) {
        u32 bits = accounting_float_encode(v);
        float f;
        std::memcpy(&f, &bits, 4);
        if (v < (1u << 24)) {
            EXPECT_EQ(f, float(v)) << v;   // exact in 24 bits
        } else {
            // Truncated: not above the value, and the next single up is above it (long double
            // holds every 64-bit value exactly).
            EXPECT_LE((long double)f, (long double)v) << v;
            EXPECT_GT((long double)std::nextafterf(f, INFINITY), (long double)v) << v;
        }
    }
}

TEST(accounting_encoding, space_actions_at_the_limits) {
    accounting_params_record p = {4, 2, 30};
    struct row {
        u64 total, available;
        int action;
    } rows[] = {
        {1000, 0, -1}, {1000, 20, -1}, {1000, 21, 0}, {1000, 39, 0}, {1000, 40, 1}, {1000, 1000, 1},
        // Totals whose product with a percentage passes 32 bits.
        {1ull << 40, (1ull << 40) / 50, -1}, {1ull << 40, (1ull << 40) / 25, 1},
    };
    for (const row& r : rows) EXPECT_EQ(accounting_space_action(r.total, r.available, &p), r.action) << r.available;
}

// Records written, with the entry of the file they went to.
std::vector<std::pair<direntry*, accounting_record>> written;
long capture_write(open_file* f, const char* buffer, u32 count, s64* position) {
    accounting_record r;
    EXPECT_EQ(count, sizeof r);
    std::memcpy(&r, buffer, sizeof r);
    written.push_back({f->path.entry, r});
    *position += count;
    return count;
}
const file_ops capture_ops = {.write = capture_write};

struct space_script {
    u64 total = 100, available = 100;
    int calls = 0;
} space;
int scripted_statfs(direntry*, void* out) {
    auto* s = static_cast<fs_stats_record*>(out);
    s->blocks = space.total;
    s->available_blocks = space.available;
    space.calls++;
    return 0;
}

class accounting_test : public walk_test {
protected:
    process_signal_record sig{};
    signal_handler_table handlers{};
    direntry *log1 = nullptr, *log2 = nullptr, *bare = nullptr, *dev = nullptr;
    superblock_ops statfs_ops{};
    const superblock_ops* saved_ops = nullptr;
    accounting_params_record saved_params{};

    void SetUp() override {
        walk_test::SetUp();
        written.clear();
        space = {};
        saved_params = accounting_params;
        resource_limits_default(sig.limits);
        spinlock_init(&handlers.lock, "handlers");
        self->signal_record = &sig;
        self->handler_table = &handlers;
        std::strcpy(self->command_name, "switcher");
        log1 = file(top->root, "log1");
        log2 = file(top->root, "log2");
        log1->inode->default_file_ops = log2->inode->default_file_ops = &capture_ops;
        bare = file(top->root, "bare");   // no write operation
        dev = add_child(top->root, "dev0", inode_mode_char_device | 0666);
        dev->inode->device_number = 0x100001;
        made.push_back(dev);
        saved_ops = top->sb->ops;
        statfs_ops = *saved_ops;
        statfs_ops.statfs = scripted_statfs;
        top->sb->ops = &statfs_ops;
    }
    void TearDown() override {
        if (initial_id_namespace.accounting) accounting_close_for_namespace(&initial_id_namespace);
        top->sb->ops = saved_ops;
        accounting_params = saved_params;
        self->signal_record = nullptr;
        self->handler_table = nullptr;
        rcu_callbacks_run();
        walk_test::TearDown();
    }
    const char* user(const char* path) {
        char* u = reinterpret_cast<char*>(user_good);
        std::strcpy(u, path);
        return u;
    }
    open_file* installed(id_namespace* ns = &initial_id_namespace) {
        return ns->accounting ? ns->accounting->file : nullptr;
    }
};

TEST_F(accounting_test, refusals_install_nothing_and_hold_nothing) {
    credentials plain = *self->active_credentials;
    plain.cap_effective.word[0] &= ~(1u << 20);
    struct row {
        const char* path;
        bool privileged;
        long want;
    } rows[] = {
        {"/log1", false, -1}, {"/dev0", true, -13}, {"/bare", true, -5}, {"/missing", true, -2}, {"/", true, -21},
    };
    long before = held();
    for (const row& r : rows) {
        credentials* saved = self->active_credentials;
        if (!r.privileged) self->active_credentials = &plain;
        EXPECT_EQ(accounting_syscall(user(r.path)), r.want) << r.path;
        self->active_credentials = saved;
        EXPECT_EQ(installed(), nullptr) << r.path;
        rcu_callbacks_run();
        EXPECT_EQ(held(), before) << r.path;
    }
    // Off while nothing is on is no error.
    EXPECT_EQ(accounting_syscall(nullptr), 0);
    EXPECT_TRUE(written.empty());
}

TEST_F(accounting_test, switching_accounts_the_switcher_into_the_old_file_and_closes_it) {
    long before = held();
    ASSERT_EQ(accounting_syscall(user("/log1")), 0);
    open_file* first = installed();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path.entry, log1);
    EXPECT_EQ(first->status_flags & 0x8403, 0x8401u);
    EXPECT_EQ(mount_of(top)->pins, 1u);
    EXPECT_TRUE(written.empty());

    sig.accounting[accounting_total_exit_code] = 0x100;
    sig.accounting[accounting_total_user_time] = 65535;
    ASSERT_EQ(accounting_syscall(user("/log2")), 0);
    EXPECT_EQ(installed()->path.entry, log2);
    ASSERT_EQ(written.size(), 1u);
    const accounting_record& r = written[0].second;
    EXPECT_EQ(written[0].first, log1);
    EXPECT_EQ(r.version, 3);
    EXPECT_STREQ(r.command, "switcher");
    EXPECT_EQ(r.user_id, self->real_credentials->real_uid);
    EXPECT_EQ(r.exit_code, 0x100u);
    EXPECT_EQ(r.user_time, (2 << 13) | 1024);
    EXPECT_EQ(mount_of(top)->pins, 1u);   // the first file's pin went with it

    // Off: the state is already inactive when the old file's last record is tried, so nothing.
    ASSERT_EQ(accounting_syscall(nullptr), 0);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(mount_of(top)->pins, 0u);
    rcu_callbacks_run();
    EXPECT_EQ(held(), before);
}

TEST_F(accounting_test, free_space_pauses_below_suspend_resumes_at_resume_and_holds_between) {
    accounting_params = {4, 2, 30};
    space.total = 100;
    ASSERT_EQ(accounting_syscall(user("/log1")), 0);
    accounting_state* s = initial_id_namespace.accounting;
    struct row {
        u64 available;
        bool active;
    } rows[] = {{3, true}, {2, false}, {3, false}, {4, true}, {50, true}, {0, false}};
    for (const row& r : rows) {
        space.available = r.available;
        // Before the check is due nothing is asked.
        int calls = space.calls;
        EXPECT_EQ(accounting_free_space_check(s, s->file), s->active);
        EXPECT_EQ(space.calls, calls);
        tick_count = s->next_check;
        size_t n = written.size();
        accounting_write_exit_record();
        EXPECT_EQ(bool(s->active), r.active) << r.available;
        EXPECT_EQ(written.size(), n + (r.active ? 1 : 0)) << r.available;
        EXPECT_EQ(s->next_check, tick_count + 30 * 100);
    }
    accounting_syscall(nullptr);
}

TEST_F(accounting_test, a_nested_namespace_is_accounted_in_its_own_file_and_every_ancestors) {
    // self: 40 in the first namespace and 1 in a child one; its parent 30, outside the child.
    id_namespace child{};
    child.level = 1;
    child.parent = &initial_id_namespace;
    alignas(8) u8 own_bytes[process_id_record_size(1)] = {};
    alignas(8) u8 parent_bytes[process_id_record_size(0)] = {};
    auto* own = reinterpret_cast<process_id_record*>(own_bytes);
    own->level = 1;
    own->numbers[0] = {40, &initial_id_namespace, {}};
    own->numbers[1] = {1, &child, {}};
    auto* up = reinterpret_cast<process_id_record*>(parent_bytes);
    up->numbers[0] = {30, &initial_id_namespace, {}};
    task_record* parent = make_task(nullptr, 0, 0);
    parent->id_links[id_link_task].id = up;
    task_record* saved_parent = self->natural_parent;
    process_id_record* saved_own = self->id_links[id_link_task].id;
    self->natural_parent = parent;

    ASSERT_EQ(accounting_syscall(user("/log1")), 0);   // from the first namespace
    self->id_links[id_link_task].id = own;
    ASSERT_EQ(accounting_syscall(user("/log2")), 0);   // from the child
    ASSERT_EQ(installed(&child)->path.entry, log2);
    ASSERT_EQ(installed()->path.entry, log1);

    accounting_write_exit_record();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].first, log2);
    EXPECT_EQ(written[0].second.process_id, 1u);
    EXPECT_EQ(written[0].second.parent_process_id, 0u);
    EXPECT_EQ(written[1].first, log1);
    EXPECT_EQ(written[1].second.process_id, 40u);
    EXPECT_EQ(written[1].second.parent_process_id, 30u);

    // The child namespace ends: its file closes, the other namespace's stays.
    accounting_close_for_namespace(&child);
    EXPECT_EQ(child.accounting, nullptr);
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(installed()->path.entry, log1);
    self->id_links[id_link_task].id = saved_own;
    self->natural_parent = saved_parent;
    parent->id_links[id_link_task].id = nullptr;
}

TEST_F(accounting_test, a_file_on_a_going_mount_or_read_only_volume_is_closed) {
    for (int round = 0; round < 2; ++round) {
        long before = held();
        ASSERT_EQ(accounting_syscall(user("/log1")), 0);
        if (round == 0) accounting_close_for_mount(top);
        else accounting_close_for_superblock(top->sb);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(mount_of(top)->pins, 0u);
        rcu_callbacks_run();
        EXPECT_EQ(held(), before);
    }
    // Another mount's file stays.
    ASSERT_EQ(accounting_syscall(user("/log1")), 0);
    mount_public* other = mount_fresh();
    accounting_close_for_mount(other);
    accounting_close_for_superblock(other->sb);
    EXPECT_NE(installed(), nullptr);
    unmount(other);
    accounting_syscall(nullptr);
}

TEST_F(accounting_test, exit_totals_add_every_thread_and_take_code_and_fork_flag_from_the_leader) {
    task_record* thread = make_task(nullptr, 0, 0);
    thread->leader_task = self;
    thread->signal_record = &sig;
    thread->handler_table = &handlers;
    thread->user_time = 5;
    thread->minor_faults = 7;
    thread->task_flags = task_flag_used_privilege | task_flag_forked_no_exec;
    run_as(thread);
    accounting_collect_exit(0x300, false);   // not the leader: no code, no fork flag
    run_as(self);
    EXPECT_EQ(sig.accounting[accounting_total_exit_code], 0u);
    EXPECT_EQ(sig.accounting[accounting_total_flags], accounting_flag_superuser);
    self->user_time = 2;
    self->system_time = 3;
    self->major_faults = 1;
    self->task_flags |= task_flag_forked_no_exec | 0x400;   // killed by a signal
    accounting_collect_exit(0x89, true);   // signal 9 with a core
    EXPECT_EQ(sig.accounting[accounting_total_exit_code], 0x89u);
    EXPECT_EQ(sig.accounting[accounting_total_flags], accounting_flag_superuser | accounting_flag_forked |
                                                          accounting_flag_killed | accounting_flag_core_dump);
    EXPECT_EQ(sig.accounting[accounting_total_user_time], 7u);
    EXPECT_EQ(sig.accounting[accounting_total_system_time], 3u);
    EXPECT_EQ(sig.accounting[accounting_total_minor_faults], 7u);
    EXPECT_EQ(sig.accounting[accounting_total_major_faults], 1u);
    EXPECT_EQ(sig.accounting[accounting_total_memory], 0u);   // no address space
    self->task_flags &= ~(task_flag_forked_no_exec | 0x400u);
}

TEST_F(accounting_test, the_tunable_takes_only_a_sound_triple) {
    tunable_entry e = {.name = "accounting", .data = &accounting_params, .max_length = 12, .mode = 0644,
                       .handler = accounting_params_setting};
    accounting_params = {4, 2, 30};
    struct row {
        const char* text;
        int want;
        accounting_params_record after;
    } rows[] = {
        {"10 5 60\n", 0, {10, 5, 60}},  {"5 5 1\n", 0, {5, 5, 1}},     {"4 6 30\n", -22, {5, 5, 1}},
        {"101 2 30\n", -22, {5, 5, 1}}, {"4 -1 30\n", -22, {5, 5, 1}}, {"4 2 0\n", -22, {5, 5, 1}},
        {"4 2 86401\n", -22, {5, 5, 1}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(setting_write_text(&e, r.text), r.want) << r.text;
        EXPECT_EQ(accounting_params.resume_percent, r.after.resume_percent) << r.text;
        EXPECT_EQ(accounting_params.suspend_percent, r.after.suspend_percent) << r.text;
        EXPECT_EQ(accounting_params.check_seconds, r.after.check_seconds) << r.text;
    }
    EXPECT_EQ(setting_read_text(&e), "5\t5\t1\n");
}

}  // namespace
}  // namespace kern
