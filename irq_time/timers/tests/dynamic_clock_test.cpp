// Dynamic clock devices over a fake driver clock: opening its device node, the per-file
// operations, the POSIX calls through a descriptor's clock id, and unregistration while files
// are open.
#include <gtest/gtest.h>

#include "irq_time/time/clock_discipline.h"
#include "irq_time/timers/dynamic_clock.h"
#include "irq_time/timers/posix_timers.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/pipe_fixture.h"

namespace kern {
namespace {

constexpr u32 clock_device = (61u << 20) | 0;

// Allocated and freed as a driver's record is, so that a use after the release shows.
struct fake_clock {
    dynamic_clock clock;
    time_spec now;
    int open_result;
};
fake_clock* fake;
int releases;
bool unregistered;

fake_clock* fake_of(dynamic_clock* c) { return container_of(c, fake_clock, clock); }

const dynamic_clock_ops fake_ops = {
    .owner = nullptr,
    .adjust = [](dynamic_clock*, time_adjust_record*) { return 7; },
    .get_time =
        [](dynamic_clock* c, time_spec* out) {
            *out = fake_of(c)->now;
            return 0;
        },
    .resolution =
        [](dynamic_clock*, time_spec* out) {
            *out = {0, 1};
            return 0;
        },
    .set_time =
        [](dynamic_clock* c, const time_spec* v) {
            fake_of(c)->now = *v;
            return 0;
        },
    .open = [](dynamic_clock* c, u32) { return fake_of(c)->open_result; },
    .read = [](dynamic_clock*, u32, char*, u32 count) { return long(count / 2); },
};

class dynamic_clock_test : public pipe_test {
protected:
    inode_record node{};
    void SetUp() override {
        pipe_test::SetUp();
        posix_timer_tables_init();   // in this test's memory
        fake = new fake_clock{};
        releases = 0;
        unregistered = false;
        fake->clock.ops = fake_ops;
        fake->now = {1234, 5678};
        fake->clock.release = [](dynamic_clock* c) {
            releases++;
            delete fake_of(c);
        };
        ASSERT_EQ(dynamic_clock_register(&fake->clock, clock_device), 0);
        node.mode = inode_mode_char_device | 0600;
        node.device_number = clock_device;
        list_init(&node.device_link);
    }
    void TearDown() override {
        // A read side left held would make the unregistration wait for good.
        if (!unregistered && fake->clock.sem.count == 0) unregister();
        pipe_test::TearDown();
    }
    // Opens the node as the open path does: the character device's open, then a descriptor.
    int open_node(u32 mode) {
        open_file* f = file_object_alloc();
        f->inode = &node;
        f->mode = mode;
        f->ops = &chardev_default_file_ops;
        if (int r = f->ops->open(&node, f)) {
            f->ops = nullptr;
            file_put_unopened(f);
            return r;
        }
        int fd = fd_alloc(0, 0);
        fd_slot_install(u32(fd), f);
        return fd;
    }
    open_file* file_of(int fd) {
        open_file* f = file_from_descriptor(u32(fd));
        file_put(f);
        return f;
    }
    void unregister() {
        unregistered = true;
        dynamic_clock_unregister(&fake->clock);
    }
    time_spec* ts() { return reinterpret_cast<time_spec*>(user_good); }
};

// The driver's clock goes while a file is open: every later operation gives -19, and the
// release callback runs once, when the last file is closed.
TEST_F(dynamic_clock_test, unregistering_while_open_gives_minus_19_and_releases_once_at_the_last_close) {
    int a = open_node(file_mode_read | file_mode_write), b = open_node(file_mode_read);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(fake->clock.refs, 3);
    int id = dynamic_clock_id_of(a);
    ASSERT_EQ(clock_gettime_call(id, ts()), 0);
    EXPECT_EQ(ts()->seconds, 1234);
    EXPECT_EQ(ts()->nanoseconds, 5678);
    open_file* f = file_of(a);
    EXPECT_EQ(f->ops->read(f, reinterpret_cast<char*>(user_good), 10, nullptr), 5);
    EXPECT_EQ(f->ops->ioctl(f, 1, 0), -enotty);   // no control slot
    EXPECT_EQ(f->ops->mmap(f, nullptr), -enodev);  // no map slot

    unregister();
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(f->ops->read(f, reinterpret_cast<char*>(user_good), 10, nullptr), -enodev);
    EXPECT_EQ(f->ops->ioctl(f, 1, 0), -enodev);
    EXPECT_EQ(f->ops->fasync(a, f, 1), -enodev);
    EXPECT_EQ(f->ops->poll(f, nullptr), 0x8u);   // an error, so a poller wakes
    EXPECT_EQ(clock_gettime_call(id, ts()), -enodev);
    EXPECT_EQ(clock_getres_call(id, ts()), -enodev);
    s32* timer = reinterpret_cast<s32*>(user_good + 64);
    EXPECT_EQ(posix_timer_create_call(id, nullptr, timer), -enodev);
    EXPECT_EQ(open_node(file_mode_read), -enodev);   // the node still reaches the gone clock

    EXPECT_EQ(close_call(a), 0);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(close_call(b), 0);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(node.special, nullptr);   // the device's last use went with the clock's
    EXPECT_EQ(open_node(file_mode_read), -enxio);
    EXPECT_EQ(releases, 1);
}

TEST_F(dynamic_clock_test, unregistering_a_clock_nobody_opened_releases_it_at_once) {
    unregister();
    EXPECT_EQ(releases, 1);
}

// The driver refuses the open: its error comes back and the read side is given back, so that
// unregistration is not held up.
TEST_F(dynamic_clock_test, an_open_the_driver_refuses_leaves_the_semaphore_free) {
    fake->open_result = -eio;
    EXPECT_EQ(open_node(file_mode_read), -eio);
    ASSERT_EQ(fake->clock.sem.count, 0);
    EXPECT_EQ(fake->clock.refs, 1);
    unregister();
    EXPECT_EQ(releases, 1);
}

// Which descriptor a dynamic id names decides: closed descriptors and files of other kinds
// name no clock (-22); a read-only one may read the clock but not set or adjust it (-13);
// slots the driver left empty give -95.
TEST_F(dynamic_clock_test, ids_by_descriptor_kind_and_mode) {
    int rw = open_node(file_mode_read | file_mode_write), ro = open_node(file_mode_read);
    ends p = make_pipe();
    int pipe_fd = fd_alloc(0, 0);
    fd_slot_install(u32(pipe_fd), p.r);
    int closed = open_node(file_mode_read);
    ASSERT_EQ(close_call(closed), 0);
    auto* adj = reinterpret_cast<time_adjust_record*>(user_good + 128);
    *adj = {};
    struct {
        int fd;
        int get, set, adjust;
    } rows[] = {
        {rw, 0, 0, 7},
        {ro, 0, -eacces, -eacces},
        {pipe_fd, -einval, -einval, -einval},
        {closed, -einval, -einval, -einval},
        {1000, -einval, -einval, -einval},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.fd);
        int id = dynamic_clock_id_of(r.fd);
        EXPECT_EQ(dynamic_clock_descriptor_of(id), r.fd);
        *ts() = {99, 1};
        EXPECT_EQ(clock_gettime_call(id, ts()), r.get);
        *ts() = {99, 1};
        EXPECT_EQ(clock_settime_call(id, ts()), r.set);
        EXPECT_EQ(clock_adjust_call(id, adj), r.adjust);
    }
    EXPECT_EQ(fake->now.seconds, 99);   // only through the writable descriptor
    int id = dynamic_clock_id_of(rw);
    EXPECT_EQ(clock_getres_call(id, ts()), 0);
    EXPECT_EQ(ts()->nanoseconds, 1);
    s32* timer = reinterpret_cast<s32*>(user_good + 64);
    EXPECT_EQ(posix_timer_create_call(id, nullptr, timer), -eopnotsupp);
    *ts() = {0, 1};
    EXPECT_EQ(clock_nanosleep_call(id, 0, ts(), nullptr), -eopnotsupp);
    EXPECT_EQ(close_call(rw), 0);
    EXPECT_EQ(close_call(ro), 0);
    EXPECT_EQ(close_call(pipe_fd), 0);
    file_put(p.w);
    EXPECT_EQ(fake->clock.refs, 1);
}

}  // namespace
}  // namespace kern
