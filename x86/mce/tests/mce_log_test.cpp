// The machine-check event log and its device: order and overflow with writers on four CPUs,
// whole-log reads (and what a bad buffer keeps), the requests and their bad arguments,
// exclusive opens, poll, decoders that stop records or arrive late, and the trigger setting.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/host/user_fault.h"
#include "core/tests/identity_fixture.h"
#include "sched/tests/cpu_machine.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/pipes/poll.h"
#include "x86/mce/mce_log.h"
#include "x86/mce/tests/mce_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

machine_check_record record_of(u8 bank, u32 cpu = 0, u64 status = st_corrected) {
    machine_check_record m = {};
    m.status = status;
    m.bank = bank;
    m.cpu = u8(cpu);
    m.cpu_full = cpu;
    return m;
}

// Writers on four CPUs at once, 33 records between them: 32 slots fill, one is dropped.
class MceEventWriters : public cpu_machine {
protected:
    void SetUp() override {
        mce_model_reset(4, true);
        cpu_machine::SetUp();
    }
    void TearDown() override {
        cpu_machine::TearDown();
        log_set_sink(nullptr);
        hw_fake_reset();
    }
};

TEST_F(MceEventWriters, thirty_three_writers_leave_thirty_two_records_and_overflow) {
    std::atomic<u32> marked{0};
    for (int c = 0; c < max_cpus; c++)
        start_on(c, [c, &marked] {
            for (u32 k = 0; k < (c == 0 ? 9u : 8u); k++) {
                machine_check_record m = record_of(u8(k), u32(c));
                mce_log_record(&m);
                marked += m.finished;
            }
        });
    for (int c = 0; c < max_cpus; c++) finish(c);
    EXPECT_EQ(marked.load(), 32u) << "a logged record is marked finished, the dropped one not";
    EXPECT_EQ(mce_log.next, 32u);
    EXPECT_EQ(mce_log.flags, mce_log_overflow);
    // Every slot is a whole record, and each CPU's records keep their order.
    int last[max_cpus] = {-1, -1, -1, -1};
    u32 per_cpu_count[max_cpus] = {};
    for (const machine_check_record& r : mce_log.entry) {
        EXPECT_EQ(r.finished, 1);
        EXPECT_EQ(r.status, st_corrected);
        ASSERT_LT(r.cpu_full, u32(max_cpus));
        EXPECT_EQ(r.cpu, r.cpu_full);
        EXPECT_GT(int(r.bank), last[r.cpu_full]);
        last[r.cpu_full] = r.bank;
        per_cpu_count[r.cpu_full]++;
    }
    EXPECT_EQ(per_cpu_count[0] + per_cpu_count[1] + per_cpu_count[2] + per_cpu_count[3], 32u);
    EXPECT_EQ(mce_notify(), 1);
    EXPECT_EQ(mce_notify(), 0) << "one notification for the lot";
}

// User memory: the second page of the area faults.
alignas(4096) u8 user_area[3 * 4096];
u8* const faulting_page = user_area + 2 * 4096;
bool in_faulting_page(const void* a) { return a >= faulting_page && a < user_area + sizeof user_area; }

class MceEventDevice : public identity_test {
protected:
    inode_record inode{};
    open_file file{};
    u32 saved_online = cpu_online_word;
    u32 saved_limit = 0;
    void SetUp() override {
        identity_test::SetUp();
        mce_model_reset(4, true);
        mce_log_device_reset();
        cpu_online_word = 1;
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
        host_user_fault = in_faulting_page;
        mutex_init(&inode.mutex);
        file.inode = &inode;
        file.mode = file_mode_read | file_mode_write | file_mode_seekable;
    }
    void TearDown() override {
        host_user_fault = nullptr;
        current_thread()->user_address_limit = saved_limit;
        cpu_online_word = saved_online;
        mce_log_device_reset();
        log_set_sink(nullptr);
        hw_fake_reset();
        identity_test::TearDown();
    }
    void log_banks(u32 n, u32 first = 0) {
        for (u32 i = 0; i < n; i++) {
            machine_check_record m = record_of(u8(first + i));
            mce_log_record(&m);
        }
    }
    long read(void* buffer, u32 count, s64 position = 0) {
        return mce_device_read(&file, static_cast<char*>(buffer), count, &position);
    }
    long ioctl(u32 command, void* argument) { return mce_device_ioctl(&file, command, uptr(argument)); }
};

TEST_F(MceEventDevice, reads_take_the_whole_log_only_and_clear_it) {
    static machine_check_record out[33];
    // The first read ever with less than a record is refused; later small reads too.
    EXPECT_EQ(read(out, 87), -22);
    log_banks(3);
    struct { u32 count; s64 position; long result; } refused[] = {
        {87, 0, -22}, {88, 0, -22}, {2815, 0, -22}, {2816, 88, -22}, {2816, -1, -22},
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(read(out, c.count, c.position), c.result);
    }
    EXPECT_EQ(mce_log.next, 3u) << "a refused read leaves the log";
    ASSERT_EQ(read(out, 2816), 3 * 88);
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].bank, i) << "oldest first";
        EXPECT_EQ(out[i].status, st_corrected);
        EXPECT_EQ(out[i].finished, 1);
    }
    EXPECT_EQ(mce_log.next, 0u);
    for (const machine_check_record& r : mce_log.entry) EXPECT_EQ(r.finished, 0);
    EXPECT_EQ(read(out, 2816), 0);
    // A bigger buffer is fine; the log holds 32 at most.
    log_banks(32, 100);
    ASSERT_EQ(read(out, sizeof out), 32 * 88);
    EXPECT_EQ(out[31].bank, 131u);
}

TEST_F(MceEventDevice, a_read_into_a_bad_buffer_keeps_the_records) {
    log_banks(2);
    // The buffer's first record fits, the second lands on the faulting page.
    u8* buffer = faulting_page - 100;
    EXPECT_EQ(read(buffer, 2816), -14);
    EXPECT_EQ(mce_log.next, 2u);
    EXPECT_EQ(mce_log.entry[1].finished, 1) << "nothing is cleared before the copy succeeds";
    static machine_check_record out[32];
    ASSERT_EQ(read(out, 2816), 2 * 88);
    EXPECT_EQ(out[0].bank, 0u);
    EXPECT_EQ(out[1].bank, 1u);
}

// A writer that claimed a slot and did not publish it within two ticks is skipped and its
// slot cleared; one that published after the reset (its time stamp older than its CPU's
// sample, 64 bits of it) is still handed out, and newer records are left alone.
TEST_F(MceEventDevice, late_writers_are_skipped_or_caught_by_their_time_stamps) {
    hw_fake().tsc = 0x500000000ull;  // past 32 bits
    log_banks(2);
    __atomic_store_n(&mce_log.entry[0].finished, 0, __ATOMIC_RELEASE);  // still being written
    static machine_check_record out[32];
    ASSERT_EQ(read(out, 2816), 88);
    EXPECT_EQ(out[0].bank, 1u);
    EXPECT_EQ(mce_log.entry[0].finished, 0);
    EXPECT_EQ(mce_log.next, 0u);

    // Published after the reset: slots the index no longer covers.
    machine_check_record late = record_of(7);
    late.tsc = 0x4ffffff00ull;
    late.finished = 1;
    mce_log.entry[3] = late;
    machine_check_record newer = record_of(8);
    newer.tsc = 0x600000000ull;
    newer.finished = 1;
    mce_log.entry[4] = newer;
    ASSERT_EQ(read(out, 2816), 88);
    EXPECT_EQ(out[0].bank, 7u);
    EXPECT_EQ(mce_log.entry[3].finished, 0);
    EXPECT_EQ(mce_log.entry[4].finished, 1) << "written after the samples: not this read's";
}

TEST_F(MceEventDevice, requests_and_their_bad_arguments) {
    log_banks(33);  // one dropped
    u32 v = 0xdead;
    struct { u32 command; void* argument; long result; u32 value; } cases[] = {
        {mce_ioctl_record_length, &v, 0, 88},
        {mce_ioctl_log_length, &v, 0, 32},
        {mce_ioctl_flags_take, faulting_page, -14, 0xdead},  // the flag stays for the next try
        {mce_ioctl_flags_take, &v, 0, 1},
        {mce_ioctl_flags_take, &v, 0, 0},                     // reported once
        {mce_ioctl_record_length, faulting_page, -14, 0xdead},
        {0x80044d04, &v, -25, 0xdead},
        {0x4d01, &v, -25, 0xdead},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        v = 0xdead;
        EXPECT_EQ(ioctl(c.command, c.argument), c.result);
        EXPECT_EQ(v, c.value);
    }
    become(1000, 1000, false);
    v = 0xdead;
    EXPECT_EQ(ioctl(mce_ioctl_record_length, &v), -1);
    EXPECT_EQ(ioctl(0x1234, &v), -1) << "the capability comes first";
    EXPECT_EQ(v, 0xdeadu);
}

TEST_F(MceEventDevice, exclusive_opens) {
    open_file a{}, b{}, c{};
    for (open_file* f : {&a, &b, &c}) {
        f->inode = &inode;
        f->mode = file_mode_read | file_mode_seekable | file_mode_pread;
    }
    a.status_flags = mce_open_exclusive_flag;
    ASSERT_EQ(mce_device_open(&inode, &a), 0);
    EXPECT_EQ(a.mode & (file_mode_seekable | file_mode_pread), 0u) << "not seekable";
    EXPECT_EQ(mce_device_open(&inode, &b), -16);
    c.status_flags = mce_open_exclusive_flag;
    EXPECT_EQ(mce_device_open(&inode, &c), -16);
    mce_device_release(&inode, &a);
    ASSERT_EQ(mce_device_open(&inode, &b), 0);
    EXPECT_EQ(mce_device_open(&inode, &c), -16) << "exclusive while another holds it";
    mce_device_release(&inode, &b);
    EXPECT_EQ(mce_device_open(&inode, &c), 0);
    mce_device_release(&inode, &c);
}

u32 queued;
void count_queue(open_file*, wait_head_record* q, poll_table_record*) {
    if (q == &mce_log_waitq) queued++;
}

TEST_F(MceEventDevice, poll_says_whether_records_wait_and_writes_need_a_hook) {
    poll_table_record table = {count_queue, ~0u};
    queued = 0;
    EXPECT_EQ(mce_device_poll(&file, &table), 0u);
    log_banks(1);
    EXPECT_EQ(mce_device_poll(&file, &table), 0x41u);
    EXPECT_EQ(queued, 2u);
    char text[4] = "abc";
    s64 pos = 0;
    EXPECT_EQ(mce_device_write(&file, text, 3, &pos), -22);
    mce_write_hook = [](open_file*, const char*, u32 count, s64*) -> long { return long(count) + 1000; };
    EXPECT_EQ(mce_device_write(&file, text, 3, &pos), 1003);
}

std::vector<u32> decoded;
int stop_bank_5(notify_block*, unsigned long event, void* data) {
    auto* m = static_cast<machine_check_record*>(data);
    EXPECT_EQ(event, 0u);
    decoded.push_back(m->bank);
    return m->bank == 5 ? notify_stop : 0;
}

TEST_F(MceEventDevice, decoders_stop_records_and_see_what_was_logged) {
    decoded.clear();
    log_banks(2);  // before any decoder
    notify_block decoder = {stop_bank_5, nullptr, 0};
    ASSERT_EQ(mce_decoder_register(&decoder), 0);
    EXPECT_EQ(decoded, (std::vector<u32>{0, 1})) << "the log is replayed to the new decoder";
    EXPECT_EQ(mce_log.next, 2u) << "and kept for the device";
    log_banks(5, 4);  // banks 4..8; 5 is stopped
    EXPECT_EQ(decoded, (std::vector<u32>{0, 1, 4, 5, 6, 7, 8}));
    static machine_check_record out[32];
    ASSERT_EQ(read(out, 2816), 6 * 88);
    u32 banks[6];
    for (int i = 0; i < 6; i++) banks[i] = out[i].bank;
    EXPECT_EQ(std::vector<u32>(banks, banks + 6), (std::vector<u32>{0, 1, 4, 6, 7, 8}));
    ASSERT_EQ(mce_decoder_unregister(&decoder), 0);
    log_banks(1, 5);
    EXPECT_EQ(mce_log.next, 1u) << "without the decoder bank 5 is logged";
}

TEST_F(MceEventDevice, trigger_store_takes_an_absolute_or_empty_path) {
    char page[4096];
    struct { const char* text; long result; const char* shown; } cases[] = {
        {"/sbin/on-error\n", 15, "/sbin/on-error\n"},  // the written count, not one more
        {"/bin/t", 6, "/bin/t\n"},
        {"relative/path\n", -22, "/bin/t\n"},
        {"\n", 1, "\n"},                                // empties the path
        {"/x\nmore", 7, "/x\n"},                        // cut at the first new line
        {"", 0, "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mce_trigger_store(c.text, strlen(c.text)), c.result);
        mce_trigger_show(page);
        EXPECT_STREQ(page, c.shown);
    }
    // 127 bytes fit (byte 127 stays 0); a longer path is refused, not cut to another.
    std::string longest = "/" + std::string(126, 'a');
    EXPECT_EQ(mce_trigger_store(longest.c_str(), longest.size()), 127);
    EXPECT_EQ(mce_trigger_show(page), 128);
    std::string too_long = longest + "b";
    EXPECT_EQ(mce_trigger_store(too_long.c_str(), too_long.size()), -22);
    EXPECT_EQ(std::string(page), longest + "\n");
    become(1000, 1000, false);
    EXPECT_EQ(mce_trigger_store("/bin/x", 6), -1);
}

TEST_F(MceEventDevice, severity_coverage_lists_every_row_and_clears) {
    machine_check_record m = record_of(1);
    const char* message = nullptr;
    mce_severity_grade(&m, 1, &message);
    u32 covered = 0;
    for (const mce_severity_row& r : mce_severity_table) covered += r.covered;
    EXPECT_EQ(covered, 1u);
    mce_severity_coverage_clear();
    for (const mce_severity_row& r : mce_severity_table) EXPECT_EQ(r.covered, 0);
}

}  // namespace
}  // namespace kern
