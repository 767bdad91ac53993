#pragma once
// Host fixture for the event descriptors: the descriptor fixture's task with a fresh
// anonymous-inode file system, user buffers in the identity fixture's user area, and a
// sleep seam that runs a scripted step in place of the scheduler.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/file_open.h"
#include "vfs/tests/fd_fixture.h"

namespace kern {

inline std::function<void()> events_sleep_step;
inline int events_sleeps = 0;
inline void events_sleep(wait_head_record*) {
    ++events_sleeps;
    if (events_sleep_step) events_sleep_step();
}

class events_test : public fd_test {
protected:
    void SetUp() override {
        fd_test::SetUp();
        anon_inode_fs_init();
        events_sleeps = 0;
        events_sleep_step = nullptr;
        event_sleep_hook = events_sleep;
    }
    void TearDown() override {
        event_sleep_hook = nullptr;
        events_sleep_step = nullptr;
        fd_test::TearDown();
        anon_inode_fs_release();
        rcu_callbacks_run();
    }
    open_file* file_of(int fd) { return file_at(fd); }
    long read_fd(int fd, u32 n, u32 at = 0) {
        open_file* f = file_of(fd);
        return f->ops->read(f, reinterpret_cast<char*>(user_good + at), n, nullptr);
    }
    long write_u64(int fd, u64 v, u32 n = 8, u32 at = 0) {
        std::memcpy(user_good + at, &v, sizeof(v));
        open_file* f = file_of(fd);
        return f->ops->write(f, reinterpret_cast<char*>(user_good + at), n, nullptr);
    }
    u64 u64_at(u32 at = 0) {
        u64 v;
        std::memcpy(&v, user_good + at, 8);
        return v;
    }
    u32 poll_of(int fd) {
        open_file* f = file_of(fd);
        return f->ops->poll(f, nullptr);
    }
    void signal_pending(bool on) {
        if (on) thread_flag_set(self->stack, tif_signal_pending);
        else thread_flag_clear(self->stack, tif_signal_pending);
    }
};

}  // namespace kern
