// File locks: byte-range merging and splitting, refusals that change nothing, deadlocks, the
// 32-bit range limits, the close race; whole-file locks shared by one open file; leases broken
// under a stepped tick.
#include <cstring>
#include <tuple>
#include <vector>

#include "core/signals/signal.h"
#include "irq_time/time/tick.h"
#include "memory/objects/slab.h"
#include "vfs/files/file_lock.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/tests/fd_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

using range = std::tuple<s64, s64, int>;   // start, end, type
constexpr s64 eof = lock_offset_max;

bool fail_allocations;
bool fail_all(size_t) { return fail_allocations; }

class file_lock_test : public fd_test {
protected:
    inode_record inode{};
    descriptor_table other{};
    void SetUp() override {
        fd_test::SetUp();
        inode.mode = inode_mode_regular | 0644;
        inode.use_count = 1;
        fd_table_init(&other);
        fail_allocations = false;
        sized_alloc_fail_hook = fail_all;
        lock_sleep_hook = nullptr;
    }
    void TearDown() override {
        lock_sleep_hook = nullptr;
        sized_alloc_fail_hook = nullptr;
        drop_all();
        EXPECT_EQ(lock_records_live, 0);
        fd_test::TearDown();
    }
    void drop_all() {
        lock_list_lock();
        while (*inode_lock_list(&inode)) lock_entry_remove(inode_lock_list(&inode));
        lock_list_unlock();
    }
    int open_file_fd(u32 mode = file_mode_read | file_mode_write) { return open_at(0, 0, mode, nullptr, &inode); }

    // A request of owner (null: the caller's table) applied to the inode.
    int apply(s64 start, s64 end, int type, void* owner = nullptr, u32 flags = 0) {
        lock_record r;
        lock_record_init(&r);
        r.owner = owner ? owner : table;
        r.flags = lock_flag_range | flags;
        r.type = u8(type);
        r.start = start;
        r.end = end;
        int e = lock_posix_core(&inode, &r, nullptr);
        if (e == 1) {
            lock_list_lock();
            lock_block_remove(&r);
            lock_list_unlock();
        }
        return e;
    }
    std::vector<range> held(void* owner = nullptr) {
        std::vector<range> v;
        for (lock_record* r = *inode_lock_list(&inode); r; r = r->next)
            if (r->owner == (owner ? owner : table)) v.emplace_back(r->start, r->end, r->type);
        return v;
    }
    long fcntl_lock(int fd, u32 command, s16 type, s64 start, s64 length, s16 whence = 0) {
        if (command >= 12) {
            user_lock64 d{type, whence, start, length, 0};
            std::memcpy(user_good, &d, sizeof(d));
            return fcntl64_call(fd, command, uptr(user_good));
        }
        user_lock32 d{type, whence, s32(start), s32(length), 0};
        std::memcpy(user_good, &d, sizeof(d));
        return fcntl64_call(fd, command, uptr(user_good));
    }
    user_lock32 answer32() {
        user_lock32 d;
        std::memcpy(&d, user_good, sizeof(d));
        return d;
    }
    user_lock64 answer64() {
        user_lock64 d;
        std::memcpy(&d, user_good, sizeof(d));
        return d;
    }
};

TEST_F(file_lock_test, one_owners_ranges_merge_split_and_never_overlap) {
    struct step {
        s64 start, end;
        int type;
        std::vector<range> after;
    };
    const std::vector<std::vector<step>> cases = {
        // Adjacent reads merge.
        {{0, 9, 0, {{0, 9, 0}}}, {10, 19, 0, {{0, 19, 0}}}},
        // An unlock in the middle splits a write.
        {{0, 99, 1, {{0, 99, 1}}}, {40, 59, 2, {{0, 39, 1}, {60, 99, 1}}}},
        // A write over the tail of a read.
        {{0, 99, 0, {{0, 99, 0}}}, {50, 149, 1, {{0, 49, 0}, {50, 149, 1}}}},
        // A write inside a read: three records, in order.
        {{0, 99, 0, {{0, 99, 0}}}, {40, 59, 1, {{0, 39, 0}, {40, 59, 1}, {60, 99, 0}}}},
        // Requests to the end of the file merge with what touches them, from either side.
        {{0, 9, 1, {{0, 9, 1}}}, {10, eof, 1, {{0, eof, 1}}}, {5, eof, 1, {{0, eof, 1}}}},
        {{100, eof, 0, {{100, eof, 0}}}, {0, 99, 0, {{0, eof, 0}}}},
        {{20, eof, 1, {{20, eof, 1}}}, {0, 29, 1, {{0, eof, 1}}}},
        // One write covers several records and takes their place.
        {{0, 9, 0, {{0, 9, 0}}}, {20, 29, 1, {{0, 9, 0}, {20, 29, 1}}}, {0, 49, 1, {{0, 49, 1}}}},
        // An unlock of what is not held changes nothing.
        {{10, 19, 1, {{10, 19, 1}}}, {30, 39, 2, {{10, 19, 1}}}, {0, eof, 2, {}}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        for (const step& s : cases[c]) {
            ASSERT_EQ(apply(s.start, s.end, s.type), 0) << "case " << c;
            EXPECT_EQ(held(), s.after) << "case " << c << " step " << s.start << ".." << s.end;
        }
        drop_all();
    }
    EXPECT_EQ(apply(0, 5, 2, nullptr, lock_flag_exists), -2);
}

// Three owners' random requests against a model of who holds each byte: the answers and each
// owner's records (merged runs, in order) agree at every step, so the search that passes
// whole runs of another owner never misses a conflict nor its own records.
TEST_F(file_lock_test, random_requests_of_three_owners_agree_with_a_byte_model) {
    constexpr int bytes = 41;  // byte 40 stands for 40 up to the end of the file
    int owners[3];
    int model[3][bytes];
    for (auto& o : model)
        for (int& b : o) b = -1;
    u32 seed = 12345;
    auto next = [&](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        int who = int(next(3));
        int type = int(next(3));
        int first = int(next(bytes));
        bool to_eof = first == 40 || next(5) == 0;
        int last = to_eof ? 40 : first + int(next(u32(40 - first)));
        bool refused = false;
        for (int o = 0; o < 3; ++o)
            for (int b = first; b <= last && o != who; ++b)
                if (model[o][b] == 1 || (model[o][b] == 0 && type == 1)) refused = true;
        refused &= type != 2;
        ASSERT_EQ(apply(first, to_eof ? eof : last, type, &owners[who]), refused ? -11 : 0) << "step " << step;
        if (!refused)
            for (int b = first; b <= last; ++b) model[who][b] = type == 2 ? -1 : type;
        for (int o = 0; o < 3; ++o) {
            std::vector<range> want;
            for (int b = 0; b < bytes; ++b) {
                if (model[o][b] < 0) continue;
                int e = b;
                while (e + 1 < bytes && model[o][e + 1] == model[o][b]) ++e;
                want.emplace_back(b, e == 40 ? eof : e, model[o][b]);
                b = e;
            }
            ASSERT_EQ(held(&owners[o]), want) << "step " << step << " owner " << o;
        }
    }
}

TEST_F(file_lock_test, refusals_change_nothing) {
    ASSERT_EQ(apply(0, 99, 1), 0);
    fail_allocations = true;
    EXPECT_EQ(apply(40, 59, 2), -37);   // the split needs a second record
    EXPECT_EQ(apply(200, 299, 0), -37);
    EXPECT_EQ(held(), (std::vector<range>{{0, 99, 1}}));
    EXPECT_EQ(apply(0, eof, 2), 0);     // unlocking everything needs no memory
    EXPECT_TRUE(held().empty());
    fail_allocations = false;
    // Another owner: readers share, a writer meets the first holder.
    int a, b;
    ASSERT_EQ(apply(0, 9, 0, &a), 0);
    ASSERT_EQ(apply(0, 9, 0, &b), 0);
    lock_record conflict;
    lock_record_init(&conflict);
    lock_record w;
    lock_record_init(&w);
    w.owner = table;
    w.flags = lock_flag_range;
    w.type = lock_type_write;
    w.start = 5;
    w.end = 5;
    EXPECT_EQ(lock_posix_core(&inode, &w, &conflict), -11);
    EXPECT_EQ(conflict.owner, &a);
    EXPECT_EQ(conflict.type, lock_type_read);
    EXPECT_TRUE(held().empty());
}

TEST_F(file_lock_test, a_crossed_wait_is_a_deadlock_without_wait_a_refusal) {
    int a, b;
    ASSERT_EQ(apply(0, 0, 1, &a), 0);
    ASSERT_EQ(apply(1, 1, 1, &b), 0);
    // a waits for b's byte 1.
    lock_record wa;
    lock_record_init(&wa);
    wa.owner = &a;
    wa.flags = lock_flag_range | lock_flag_sleep;
    wa.type = lock_type_write;
    wa.start = wa.end = 1;
    ASSERT_EQ(lock_posix_core(&inode, &wa, nullptr), 1);
    EXPECT_EQ(apply(0, 0, 1, &b, lock_flag_sleep), -35);
    EXPECT_EQ(apply(0, 0, 1, &b), -11);
    // b lets byte 1 go: a's request is woken off the list and then gets it.
    ASSERT_EQ(apply(1, 1, 2, &b), 0);
    EXPECT_EQ(wa.next, nullptr);
    EXPECT_TRUE(list_empty(&blocked_lock_list));
    EXPECT_EQ(lock_posix_core(&inode, &wa, nullptr), 0);
    EXPECT_EQ(held(&a), (std::vector<range>{{0, 1, 1}}));
}

TEST_F(file_lock_test, user_descriptions_and_the_32_bit_limits) {
    int fd = open_file_fd();
    open_file* f = file_at(fd);
    f->position = 100;
    inode_size_write(&inode, 1000);
    struct row {
        u32 command;
        s16 whence;
        s64 start, length;
        long result;
        s64 held_start, held_end;
    };
    const row rows[] = {
        {6, 0, 5, -10, -22, 0, 0},           // the range would start before 0
        {6, 0, 10, -5, 0, 5, 9},             // a negative length counts backwards
        {6, 1, -10, 5, 0, 90, 94},           // from the file position
        {6, 2, 0, 0, 0, 1000, eof},          // from the size to the end of the file
        {6, 3, 0, 1, -22, 0, 0},             // unknown whence
        {6, 0, 0x7ffffff0, 0x20, -75, 0, 0}, // past 2^31 in the 32-bit form
        {13, 0, 0x7ffffff0, 0x20, 0, 0x7ffffff0, 0x8000000f},
        {13, 0, eof, 2, -75, 0, 0},          // wraps
    };
    for (const row& r : rows) {
        EXPECT_EQ(fcntl_lock(fd, r.command, 1, r.start, r.length, r.whence), r.result) << r.start;
        if (r.result == 0) {
            EXPECT_EQ(held(), (std::vector<range>{{r.held_start, r.held_end, 1}})) << r.start;
        }
        drop_all();
    }
    EXPECT_EQ(fcntl_lock(fd, 6, 3, 0, 1), -22);     // no such type
    EXPECT_EQ(fcntl_call(fd, 6, uptr(user_bad)), -14);
    EXPECT_TRUE(held().empty());
    // A lock of another owner beyond 2^31: the 32-bit get cannot say where, the 64-bit one can.
    int b;
    ASSERT_EQ(apply(s64(1) << 31, eof, 1, &b), 0);
    EXPECT_EQ(fcntl_lock(fd, 5, 0, 0, 0), -75);
    EXPECT_EQ(fcntl_lock(fd, 12, 0, 0, 0), 0);
    user_lock64 d = answer64();
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(d.start, s64(1) << 31);
    EXPECT_EQ(d.length, 0);
    EXPECT_EQ(fcntl_lock(fd, 5, 0, 0, 100), 0);   // below it: free
    EXPECT_EQ(answer32().type, 2);
    EXPECT_EQ(fcntl_lock(fd, 5, 2, 0, 100), -22);   // the get takes no unlock
    // The mode the descriptor lacks.
    int ro = open_file_fd(file_mode_read);
    EXPECT_EQ(fcntl_lock(ro, 6, 1, 0, 1), -9);
    EXPECT_EQ(fcntl_lock(ro, 6, 0, 0, 1), 0);
}

// A file whose own lock slot closes the descriptor while the lock is set: the lock is taken
// off again and the call still succeeds.
int closing_fd = -1;
int close_then_lock(open_file* file, int, void* request) {
    if (closing_fd >= 0) {
        descriptor_table* t = current_task()->files;
        __atomic_store_n(&t->current->files[closing_fd], nullptr, __ATOMIC_RELEASE);
        closing_fd = -1;
    }
    return lock_posix_apply(file, static_cast<lock_record*>(request), nullptr);
}
const file_ops closing_ops = {.lock = close_then_lock};

TEST_F(file_lock_test, a_lock_set_on_a_descriptor_closed_meanwhile_is_removed_again) {
    int fd = open_at(0, 0, file_mode_read | file_mode_write, &closing_ops, &inode);
    open_file* f = file_at(fd);
    closing_fd = fd;
    EXPECT_EQ(fcntl_lock(fd, 6, 1, 0, 10), 0);
    EXPECT_TRUE(held().empty());
    table->current->files[fd] = f;   // back, so the fixture closes it
    EXPECT_EQ(fcntl_lock(fd, 6, 1, 0, 10), 0);
    EXPECT_EQ(held(), (std::vector<range>{{0, 9, 1}}));
    // Any close of the owner's descriptor drops its locks.
    lock_posix_remove_on_close(f, table);
    EXPECT_TRUE(held().empty());
}

TEST_F(file_lock_test, whole_file_locks_belong_to_the_open_file) {
    int fd = open_file_fd();
    int dup = fcntl_call(fd, 0, 0);
    int other_fd = open_file_fd();
    EXPECT_EQ(whole_file_lock_call(fd, 1), 0);
    EXPECT_EQ(whole_file_lock_call(dup, 2), 0);   // the same open file: converted, not doubled
    int records = 0;
    for (lock_record* r = *inode_lock_list(&inode); r; r = r->next) {
        ++records;
        EXPECT_EQ(r->type, 1);
    }
    EXPECT_EQ(records, 1);
    EXPECT_EQ(whole_file_lock_call(other_fd, 1 | 4), -11);
    EXPECT_EQ(whole_file_lock_call(other_fd, 0x20 | 0x40 | 4), 0);   // share modes never conflict
    EXPECT_EQ(whole_file_lock_call(other_fd, 3), -22);
    EXPECT_EQ(whole_file_lock_call(other_fd, 0), -22);
    EXPECT_EQ(whole_file_lock_call(77, 1), -9);
    // Converting to shared while another file holds shared; then exclusive fails without waiting
    // and the caller holds nothing.
    EXPECT_EQ(whole_file_lock_call(fd, 8), 0);
    EXPECT_EQ(whole_file_lock_call(other_fd, 8), 0);
    EXPECT_EQ(whole_file_lock_call(other_fd, 1), 0);
    EXPECT_EQ(whole_file_lock_call(fd, 1), 0);
    EXPECT_EQ(whole_file_lock_call(fd, 2 | 4), -11);
    for (lock_record* r = *inode_lock_list(&inode); r; r = r->next) EXPECT_EQ(r->file, file_at(other_fd));
    // The last reference of the open file drops its lock.
    lock_release_on_close(file_at(other_fd));
    EXPECT_EQ(*inode_lock_list(&inode), nullptr);
}

class lease_test : public file_lock_test {
protected:
    u64 saved_ticks = 0;
    void SetUp() override {
        file_lock_test::SetUp();
        saved_ticks = tick_count;
        tick_count = 0xfffffff0u;   // deadlines wrap during the tests
        lease_break_limit = 2;
        lease_allowed = 1;
    }
    void TearDown() override {
        tick_count = saved_ticks;
        lease_break_limit = 45;
        lease_allowed = 1;
        thread_flag_clear(self->stack, tif_signal_pending);
        file_lock_test::TearDown();
    }
    lock_record* lease() { return *inode_lock_list(&inode); }
    // Runs fn as if another process (another descriptor table) did it.
    template <class F>
    auto as_other(F fn) {
        descriptor_table* mine = self->files;
        self->files = &other;
        auto r = fn();
        self->files = mine;
        return r;
    }
};

int sleeps;
int holder_action;   // 0 nothing, 1 release the lease, 2 downgrade it
open_file* holder_file;
void step_time(lock_record*) {
    ++sleeps;
    // The holder's signal went to this very task: the breaker's sleep does not see it.
    thread_flag_clear(current_task()->stack, tif_signal_pending);
    if (holder_action) {
        lock_list_lock();
        lease_type_change(inode_lock_list(holder_file->inode), holder_action == 1 ? 2 : 0);
        lock_list_unlock();
        return;
    }
    tick_count = tick_count + 300;
}

TEST_F(lease_test, a_write_open_breaks_a_read_lease_which_goes_at_the_deadline_or_on_release) {
    int fd = open_file_fd(file_mode_read);
    holder_file = file_at(fd);
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), 0);
    EXPECT_EQ(fcntl_call(fd, 0x401, 0), 0);
    lock_sleep_hook = step_time;
    sleeps = holder_action = 0;
    // Non-blocking: refused at once, but the holder has been asked.
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 1 | 0x800); }), -11);
    ASSERT_NE(lease(), nullptr);
    EXPECT_TRUE(lease()->flags & lock_flag_unlock_pending);
    EXPECT_EQ(fcntl_call(fd, 0x401, 0), 2);   // the type it is going to
    // The holder does nothing: the deadline takes the lease and the opener goes on.
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 1); }), 0);
    EXPECT_EQ(lease(), nullptr);
    EXPECT_EQ(sleeps, 1);
    // Again, and this time the holder lets go.
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), 0);
    holder_action = 1;
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 2); }), 0);
    EXPECT_EQ(lease(), nullptr);
    // A read open does not touch a read lease.
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), 0);
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 0); }), 0);
    EXPECT_EQ(lease()->flags & (lock_flag_unlock_pending | lock_flag_downgrade_pending), 0u);
    // A signal while waiting.
    holder_action = 0;
    lock_sleep_hook = [](lock_record*) { thread_flag_set(current_task()->stack, tif_signal_pending); };
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 1); }), -512);
    EXPECT_TRUE(list_empty(&lease()->waiters));
}

TEST_F(lease_test, a_read_open_waits_on_the_downgrade_deadline_of_a_write_lease) {
    int fd = open_file_fd(file_mode_read);
    holder_file = file_at(fd);
    EXPECT_EQ(fcntl_call(fd, 0x400, 1), 0);
    lock_sleep_hook = step_time;
    sleeps = holder_action = 0;
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 0); }), 0);
    // The deadline passed while it slept: downgraded to read, not removed.
    ASSERT_NE(lease(), nullptr);
    EXPECT_EQ(lease()->type, lock_type_read);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(fcntl_call(fd, 0x401, 0), 0);
    // A deadline passed before the breaker arrives expires the lease at once, without a sleep.
    EXPECT_EQ(fcntl_call(fd, 0x400, 2), 0);
    EXPECT_EQ(fcntl_call(fd, 0x400, 1), 0);
    lock_list_lock();
    lease()->flags |= lock_flag_downgrade_pending;
    lease()->downgrade_deadline = u32(tick_count) - 5;
    lock_list_unlock();
    EXPECT_EQ(as_other([&] { return lease_break(&inode, 0); }), 0);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(lease()->type, lock_type_read);
}

TEST_F(lease_test, refusals) {
    int fd = open_file_fd(file_mode_read);
    EXPECT_EQ(fcntl_call(fd, 0x400, 3), -22);
    inode.writers = 1;
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), -11);   // a read lease with writers
    inode.writers = 0;
    inode.use_count = 2;
    EXPECT_EQ(fcntl_call(fd, 0x400, 1), -11);   // a write lease on a file open elsewhere
    inode.use_count = 1;
    lease_allowed = 0;
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), -22);
    lease_allowed = 1;
    EXPECT_EQ(fcntl_call(fd, 0x400, 2), -11);   // nothing to remove
    inode.mode = inode_mode_fifo | 0644;
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), -22);
    inode.mode = inode_mode_regular | 0644;
    inode.owner = 1234;
    run_as(make_task(nullptr, 1000, 1000));
    self = current_task();
    self->files = table;
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), -13);
    EXPECT_EQ(lease(), nullptr);
}

}  // namespace
}  // namespace kern
