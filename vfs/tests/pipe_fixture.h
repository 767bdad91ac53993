#pragma once
// Host fixture for pipes and readiness calls: the process fixture's running root task with
// signal records, fresh mount tables and the pipe file system, user buffers in the identity
// fixture's user area, and sleeps replaced by yields so that host threads can be partners.
#include <gtest/gtest.h>

#include <thread>

#include "core/tests/process_fixture.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "vfs/objects/superblock.h"

namespace kern {

inline void pipe_host_yield(pipe_record*) { std::this_thread::yield(); }

class pipe_test : public process_test {
protected:
    void SetUp() override {
        process_test::SetUp();
        anonymous_devices_init();
        mount_tables_init();
        list_init(&superblock_list);
        pipe_fs_init();
        pipe_wait_hook = pipe_host_yield;
    }
    void TearDown() override {
        pipe_wait_hook = nullptr;
        rcu_callbacks_run();
        pipe_fs_release();
        rcu_callbacks_run();
        process_test::TearDown();
    }

    struct ends {
        open_file* r;
        open_file* w;
    };
    ends make_pipe(u32 flags = 0) {
        open_file* w = pipe_create_write_end(flags);
        EXPECT_FALSE(is_err(w));
        open_file* r = pipe_create_read_end(w, flags);
        EXPECT_FALSE(is_err(r));
        return {r, w};
    }
    static pipe_record* pipe_of(open_file* f) { return pipe_of_file(f); }

    // Reads and writes through user memory (the identity fixture's user area).
    long put(open_file* w, const void* data, u32 n, u32 at = 0) {
        std::memcpy(user_good + at, data, n);
        return w->ops->write(w, reinterpret_cast<char*>(user_good + at), n, nullptr);
    }
    long get(open_file* r, void* data, u32 n, u32 at = 0) {
        long got = r->ops->read(r, reinterpret_cast<char*>(user_good + at), n, nullptr);
        if (got > 0) std::memcpy(data, user_good + at, size_t(got));
        return got;
    }
};

}  // namespace kern
