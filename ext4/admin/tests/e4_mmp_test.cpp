// Multi-mount protection on mke2fs -O mmp images, with a fake clock: the sleeps advance it and
// let "another node" write the block at a chosen tick; the writer thread runs when its halt
// comes (unmount), for a chosen number of rounds. debugfs's dump_mmp reads what we wrote.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fcntl.h>
#include <unistd.h>

#include "ext4/admin/e4_mmp.h"
#include "ext4/tests/e4_fixture.h"

namespace kern {
namespace {

struct fake_clock {
    u64 now = 0;
    u64 slept = 0;
    u32 sleeps = 0;
    bool interrupt = false;
    u64 lag = 0;  // ticks each sleep overshoots
    u64 other_at = ~0ull;  // when another node writes `other_seq`
    u32 other_seq = 0;
    std::string image;
    u64 mmp_offset = 0;
    std::vector<u32> randoms;
    int (*fn)(void*) = nullptr;
    void* data = nullptr;
    int rounds = 0;  // writer rounds before it is told to stop
    int thread_result = -1;
    bool halted_before_run = false;
} clock_state;

void image_seq_write(u32 seq) {
    int fd = open(clock_state.image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &seq, 4, off_t(clock_state.mmp_offset + 4)), 4);
    close(fd);
}

e4_mmp_env fake_env = {
    .ticks = [] { return clock_state.now; },
    .wall_seconds = []() -> u32 { return 1700000000; },
    .random = []() -> u32 {
        if (clock_state.randoms.empty())
            return 0x1234;
        u32 r = clock_state.randoms.front();
        clock_state.randoms.erase(clock_state.randoms.begin());
        return r;
    },
    .sleep = [](long ticks) -> long {
        ++clock_state.sleeps;
        clock_state.slept += u64(ticks);
        clock_state.now += u64(ticks) + clock_state.lag;
        if (clock_state.now >= clock_state.other_at) {
            image_seq_write(clock_state.other_seq);
            clock_state.other_at = ~0ull;
        }
        return clock_state.interrupt ? ticks : 0;
    },
    .spawn = [](int (*fn)(void*), void* data, const char*) {
        clock_state.fn = fn;
        clock_state.data = data;
        return reinterpret_cast<task_record*>(uptr(0x1000));
    },
    // The halt lets the writer run its rounds, then it is told to stop.
    .halt = [](task_record*) {
        // A writer halted before its first run never runs: the kernel's halt answers -4.
        if (clock_state.halted_before_run)
            return -4;
        clock_state.thread_result = clock_state.fn(clock_state.data);
        return clock_state.thread_result;
    },
    .stop_requested = [] { return clock_state.rounds-- <= 0; },
};

class E4Mmp : public e4_test {
protected:
    struct poke;
    static poke live(u32 seq);
    void SetUp() override {
        e4_test::SetUp();
        clock_state = fake_clock{};
        e4_mmp_current_env = &fake_env;
    }
    void TearDown() override {
        e4_test::TearDown();
        e4_mmp_current_env = &e4_mmp_kernel_env;
    }
    // Superblock fields and the block are poked straight into the image: debugfs would run
    // its own protection (a watch of seconds) and leave the block clean.
    struct poke {
        u64 offset;  // from the superblock (or, with `in_block`, from the protection block)
        u32 value;
        u32 size;
        bool in_block;
    };
    void make(const std::vector<poke>& pokes = {}) {
        ASSERT_TRUE(s.make("-t ext4 -O mmp,^metadata_csum", 8192));
        e4_disk_superblock d = s.superblock();
        clock_state.image = s.image;
        clock_state.mmp_offset = (u64(d.mmp_block_lo) | u64(d.mmp_block_hi) << 32) << (10 + d.log_block_size);
        int fd = open(s.image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (const poke& p : pokes)
            ASSERT_EQ(pwrite(fd, &p.value, p.size, off_t((p.in_block ? clock_state.mmp_offset : 1024) + p.offset)),
                      ssize_t(p.size));
        close(fd);
    }
    u32 image_seq() {
        std::vector<u8> v = file_range(s.image, clock_state.mmp_offset + 4, 4);
        return le32_get(v.data());
    }
};

E4Mmp::poke E4Mmp::live(u32 seq) { return {4, seq, 4, true}; }

TEST_F(E4Mmp, CleanBlockClaimedAfterTheWaitThenCleanAtUnmount) {
    make();
    clock_state.randoms = {0xF0000000u, 0x00C0FFEEu};  // the first is above the live range
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    // No watch before a clean block is claimed, the full watch after: 11 s for interval 5.
    EXPECT_EQ(clock_state.sleeps, 1u);
    EXPECT_EQ(clock_state.slept, 1100u);
    EXPECT_EQ(image_seq(), 0x00C0FFEEu);
    ASSERT_TRUE(clock_state.fn);
    clock_state.rounds = 3;
    umount4();
    EXPECT_EQ(clock_state.thread_result, 0);
    EXPECT_EQ(image_seq(), e4_mmp_seq_clean);
    std::string dump = s.debugfs("dump_mmp");
    EXPECT_NE(dump.find("sequence: ff4d4d50"), std::string::npos) << dump;
    EXPECT_NE(dump.find("time: 1700000000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("check_interval: 10"), std::string::npos) << dump;
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

// An unmount right after the mount can halt the writer before it ever ran: the block must
// still end clean (it said "in use" for good, and the next mount waited out a live writer).
TEST_F(E4Mmp, AWriterHaltedBeforeItRanStillLeavesTheBlockClean) {
    make();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    EXPECT_NE(image_seq(), e4_mmp_seq_clean);
    clock_state.halted_before_run = true;
    umount4();
    EXPECT_EQ(image_seq(), e4_mmp_seq_clean);
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
}

TEST_F(E4Mmp, RefusedMounts) {
    struct row {
        const char* what;
        std::vector<poke> pokes;
        u64 other_at;
        bool interrupt;
        u32 sleeps;
    };
    const std::vector<row> rows = {
        {"a checker holds it", {live(e4_mmp_seq_fsck)}, ~0ull, false, 0},
        {"a live writer during the watch", {live(0x42)}, 300, false, 1},
        // The other node claims the clean block just after us: only the full watch sees it.
        {"a second claimer of a clean block", {}, 500, false, 1},
        {"an interrupted watch", {live(0x42)}, ~0ull, true, 1},
        {"the block outside the volume", {{0x168, 9000, 4, false}}, ~0ull, false, 0},
        {"the block in the metadata", {{0x168, 2, 4, false}}, ~0ull, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make(r.pokes);
        clock_state = fake_clock{.image = clock_state.image, .mmp_offset = clock_state.mmp_offset};
        clock_state.other_at = r.other_at;
        clock_state.other_seq = 0x777;
        clock_state.interrupt = r.interrupt;
        EXPECT_EQ(mount4(""), -einval);
        EXPECT_EQ(clock_state.sleeps, r.sleeps);
        EXPECT_FALSE(clock_state.fn);
        umount4();
        close_device();
    }
}

TEST_F(E4Mmp, WatchLengthFromTheIntervals) {
    // Update interval 0: checks of 5 s, a watch of 11 s; a live block naming 100 s: 160 s.
    make({{0x166, 0, 2, false}, live(0x42)});
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    EXPECT_EQ(clock_state.slept, 2 * 1100u);
    clock_state.rounds = 1;
    umount4();
    close_device();
    EXPECT_NE(s.debugfs("dump_mmp").find("check_interval: 5"), std::string::npos);
    make({{0x70, 100, 2, true}, live(0x42)});
    clock_state = fake_clock{.image = clock_state.image, .mmp_offset = clock_state.mmp_offset};
    e2_log_text.clear();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    EXPECT_EQ(clock_state.slept, 2 * 16000u);
    EXPECT_TRUE(logged("may wait up to 320 seconds"));
    umount4();
    EXPECT_EQ(image_seq(), e4_mmp_seq_clean);
}

// A read-only remount stops the writer (the block is clean); back to writable watches and
// claims again, and a live block left by another node meanwhile refuses it.
TEST_F(E4Mmp, RemountsStopAndRestartTheWriter) {
    make();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    u32 flags = sb_read_only;
    char none[] = "";
    ASSERT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), 0);
    EXPECT_FALSE(fs4->mmp_thread);
    EXPECT_EQ(image_seq(), e4_mmp_seq_clean);
    clock_state.fn = nullptr;
    clock_state.slept = 0;
    flags = 0;
    ASSERT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), 0);
    EXPECT_FALSE(m->sb->flags & sb_read_only);
    EXPECT_TRUE(clock_state.fn);
    EXPECT_EQ(clock_state.slept, 2100u);  // our writer recorded a 10 s interval: a 21 s watch
    flags = sb_read_only;
    ASSERT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), 0);
    image_seq_write(0x55);
    clock_state.other_at = clock_state.now + 100;
    clock_state.other_seq = 0x56;
    flags = 0;
    EXPECT_EQ(m->sb->ops->remount_fs(m->sb, &flags, none), -erofs);
    EXPECT_TRUE(m->sb->flags & sb_read_only);
    EXPECT_FALSE(fs4->mmp_thread);
}

// The writer, asleep longer than its check interval, reads the block back: another node's
// sequence there ends it with a file-system error, and it leaves that node's value alone.
TEST_F(E4Mmp, WriterStopsAtAForeignSequence) {
    make();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    clock_state.lag = 700;
    clock_state.rounds = 5;
    clock_state.other_at = clock_state.now + 500;  // during the writer's first sleep
    clock_state.other_seq = 0x777;
    e2_log_text.clear();
    umount4();
    EXPECT_EQ(clock_state.thread_result, -ebusy);
    EXPECT_TRUE(logged("mounted twice")) << e2_log_text;
    EXPECT_EQ(image_seq(), 0x777u);
}

}  // namespace
}  // namespace kern
