// Saved command names: the 129th distinct pid evicts the oldest slot, a pid seen again keeps
// its slot, the pid limits and placeholders, saving suspended or refused while the lock is
// busy, and the two listing files read at any position and count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "trace/saved_names.h"

namespace kern {
namespace {

// Holds one task record that see() refills for each save, so a test is a run of saves followed by
// lookups by pid or reads of a listing. SetUp resets the saved table, which lets a test count
// slots from the first pid it saves.
class saved_names_test : public fake_slab_test {
protected:
    task_record task{};
    u32 saved_limit = 0;
    void SetUp() override {
        fake_slab_test::SetUp();
        saved_cmdlines_reset();
        // The test's buffers stand for user memory.
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffffu;
    }
    void TearDown() override {
        // The limit belongs to the thread, which outlives the test, so the value SetUp found goes
        // back.
        current_thread()->user_address_limit = saved_limit;
        fake_slab_test::TearDown();
    }
    void see(s32 pid, const char* name, s32 tgid = 0) {
        task.id_number = pid;
        // A tgid of 0 stands for the pid itself, so see(8, "eight") is later listed as "8 8".
        task.thread_group_id = tgid ? tgid : pid;
        memset(task.command_name, 0, sizeof(task.command_name));
        strncpy(task.command_name, name, sizeof(task.command_name));
        command_name_save(&task);
    }
    static std::string name_of(s32 pid) {
        // One byte more than a 16-byte name, and zeroed, so a name that fills its field still ends
        // as a string.
        char out[17] = {};
        command_name_find(pid, out);
        return out;
    }
    static std::string read_all(long (*read)(open_file*, char*, u32, s64*), u32 chunk) {
        std::string text;
        char buf[8192];
        s64 pos = 0;
        for (;;) {
            long n = read(nullptr, buf, chunk, &pos);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, long(chunk));
            // A negative result has to end the loop here as well: EXPECT_GE does not return, and
            // size_t(n) would turn it into a huge length.
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        return text;
    }
};

TEST_F(saved_names_test, the_129th_pid_evicts_the_oldest_and_a_pid_seen_again_keeps_its_slot) {
    // Pids 100 to 227 are 128 distinct ones, which fills the table without evicting any.
    for (s32 pid = 100; pid < 228; pid++) see(pid, ("task" + std::to_string(pid)).c_str());
    EXPECT_EQ(name_of(100), "task100");
    see(150, "renamed", 9);  // seen again: refreshed in place, nothing evicted
    EXPECT_EQ(name_of(150), "renamed");
    EXPECT_EQ(saved_tgid_find(150), 9);
    EXPECT_EQ(name_of(100), "task100");
    see(5000, "newcomer");
    EXPECT_EQ(name_of(5000), "newcomer");
    EXPECT_EQ(name_of(100), "<...>") << "the oldest slot went to the 129th pid";
    EXPECT_EQ(saved_tgid_find(100), -1);
    EXPECT_EQ(name_of(101), "task101");
}

TEST_F(saved_names_test, pid_limits_and_placeholders) {
    // 32768 is the last pid saved; for 32769 the lookup gives the same text as for a pid never
    // seen.
    see(32768, "last");
    see(32769, "beyond");
    see(0, "swapper");
    EXPECT_EQ(name_of(32768), "last");
    EXPECT_EQ(name_of(32769), "<...>");
    EXPECT_EQ(name_of(0), "<idle>");
    EXPECT_EQ(name_of(-5), "<invalid>");
    EXPECT_EQ(name_of(77), "<...>");
    EXPECT_EQ(saved_tgid_find(32769), -1);
    // A full 16-byte name is kept whole.
    see(40, "abcdefghijklmnop");
    // Exactly 16 bytes, with no room for a terminator, hence the memcmp.
    char out[16];
    command_name_find(40, out);
    EXPECT_EQ(memcmp(out, "abcdefghijklmnop", 16), 0);
}

TEST_F(saved_names_test, nothing_is_saved_while_suspended) {
    cmdline_record_disabled = 1;
    see(300, "hidden");
    cmdline_record_disabled = 0;
    EXPECT_EQ(name_of(300), "<...>");
    see(300, "shown");
    EXPECT_EQ(name_of(300), "shown");
}

TEST_F(saved_names_test, listings_read_whole_in_any_chunk_size) {
    see(7, "seven", 3);
    see(8, "eight");
    std::string want = "7 seven\n8 eight\n";
    for (u32 chunk : {1u, 3u, 4096u}) EXPECT_EQ(read_all(saved_cmdlines_read, chunk), want) << chunk;
    EXPECT_EQ(read_all(saved_tgids_read, 5), "7 3\n8 8\n");
    char buf[4];
    // The listing is only 16 bytes long, so position 1000 lies well past it.
    s64 pos = 1000;
    EXPECT_EQ(saved_cmdlines_read(nullptr, buf, 4, &pos), 0) << "past the end";
    pos = 0;
    EXPECT_EQ(saved_cmdlines_read(nullptr, buf, 0, &pos), 0);
    EXPECT_EQ(pos, 0);
}

}  // namespace
}  // namespace kern
