// Block-I/O tracing on the host: the set-up request's checks as one table, the life of a trace
// (a second set-up refused, removal while running, a new set-up after it), and the records a
// read through the block layer leaves in the channel, field by field.
#include "base/host/user_fault.h"
#include "trace/block/tests/blk_trace_fixture.h"

#include "base/block/block_trace_points.h"
#include "base/hw.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

// The refused rows need no clean-up because each one must leave no trace behind, and the one
// accepted row is torn down inside the loop. The pointer, code and privilege checks after the loop
// therefore start with no trace, which the last line relies on.
TEST_F(blk_trace_test, set_up_requests_are_checked_and_answered) {
    struct {
        const char* what;
        u32 size, count;
        u64 first, last;
        long want;
    } cases[] = {
        {"sub-buffer size 0", 0, 4, 0, 0, -einval},
        {"sub-buffer count 0", 4096, 0, 0, 0, -einval},
        {"a buffer past the limit", 1u << 20, 17, 0, 0, -einval},
        {"a product that wraps 32 bits", 1u << 16, 1u << 16, 0, 0, -einval},
        {"a last sector before the first", 4096, 2, 100, 99, -einval},
        {"a range of its own", 4096, 2, 8, 64, 0},
    };
    // The wrapping row matters because 65536 * 65536 is 2^32, which is 0 in 32 bits: a size check
    // done on a u32 product would let it through. The row before it, 17 sub-buffers of 1 MiB, does
    // not wrap and meets the limit itself.
    for (const auto& c : cases) {
        blk_trace_setup_request* r = user_request();
        memset(r, 'x', sizeof *r);  // the name unterminated: the system's answer replaces it
        // After the fill with 'x' no field is zero, so every input the set-up reads has to be
        // assigned here. The name alone keeps the fill.
        r->category_mask = 0;
        r->subbuf_size = c.size;
        r->subbuf_count = c.count;
        r->first_sector = c.first;
        r->last_sector = c.last;
        r->pid = 0;
        EXPECT_EQ(control(blk_trace_cmd_setup, r), c.want) << c.what;
        // A trace left by a refused row would make the next set-up fail as busy and hide that
        // row's own error.
        if (c.want) {
            EXPECT_EQ(state(), nullptr) << c.what;
            continue;
        }
        EXPECT_STREQ(r->name, disk->disk.name) << c.what;
        ASSERT_NE(state(), nullptr);
        EXPECT_EQ(state()->category_mask, 0xffff) << "a mask of 0 traces everything";
        EXPECT_EQ(state()->first_sector, c.first);
        EXPECT_EQ(state()->last_sector, c.last);
        EXPECT_EQ(control(blk_trace_cmd_teardown), 0);
    }
    // Bad pointers, unknown codes and an unprivileged caller.
    EXPECT_EQ(control(blk_trace_cmd_setup, user_bad), -efault);
    EXPECT_EQ(control(0x1277), -enotty);
    // This comes last since the test never switches back to a privileged task. Both ways in, the
    // control request and the enable attribute, must refuse the caller.
    run_as(make_task(nullptr, 1000, 1000));
    EXPECT_EQ(setup(), -eperm);
    EXPECT_EQ(blk_attr_store(dev, blk_attr_enable, "1\n", 2), -eperm);
    EXPECT_EQ(state(), nullptr);
}

// The answer cannot be copied back: the trace is taken away again and a later set-up works.
TEST_F(blk_trace_test, a_set_up_whose_answer_cannot_be_copied_back_leaves_no_trace) {
    // The fault hook captures nothing, so it can only reach these two as statics. Statics outlive
    // the test body, so both are assigned again before use.
    static blk_trace_setup_request* at;
    static int touches;
    at = user_request();
    touches = 0;
    memset(at, 0, sizeof *at);
    at->subbuf_size = 4096;
    at->subbuf_count = 2;
    // The counter moves only when the address matches, because && stops at the first false
    // operand. Touch 1, reading the request in, passes; touch 2, writing the answer back, faults.
    host_user_fault = [](const void* a) { return a == at && ++touches > 1; };   // readable once
    EXPECT_EQ(control(blk_trace_cmd_setup, at), -efault);
    // The hook is global and is taken off before anything else uses user memory; otherwise a later
    // access to this address would fault as well.
    host_user_fault = nullptr;
    // At least two touches prove that the error came from the copy back and not from reading the
    // request.
    EXPECT_GE(touches, 2);
    EXPECT_EQ(state(), nullptr);
    EXPECT_EQ(lookup(lookup(mnt->root, "block"), disk->disk.name), nullptr) << "its directory went too";
    EXPECT_EQ(setup(), 0);
    EXPECT_NE(state(), nullptr);
    EXPECT_EQ(control(blk_trace_cmd_teardown), 0);
}

TEST_F(blk_trace_test, a_trace_lives_once_per_queue_and_goes_even_while_running) {
    ASSERT_EQ(setup(), 0);
    // Kept only to compare addresses while the trace lives; it is not followed after the teardown.
    blk_trace_state* first = state();
    // The parent directory is held because it is searched again after the teardown, when the
    // device's own entry must be gone.
    direntry* block_dir = lookup(mnt->root, "block");
    ASSERT_NE(block_dir, nullptr);
    direntry* dev_dir = lookup(block_dir, disk->disk.name);
    ASSERT_NE(dev_dir, nullptr);
    for (const char* f : {"trace0", "dropped", "msg"}) EXPECT_NE(lookup(dev_dir, f), nullptr) << f;
    // Busy before anything of the second is made: the first keeps its directory and files.
    EXPECT_EQ(setup(), -ebusy);
    EXPECT_EQ(state(), first);
    EXPECT_NE(lookup(dev_dir, "trace0"), nullptr);

    EXPECT_EQ(control(blk_trace_cmd_stop), -einval) << "not running";
    EXPECT_EQ(control(blk_trace_cmd_start), 0);
    EXPECT_EQ(control(blk_trace_cmd_start), -einval) << "running already";
    // Still 1 after the refused second start: a start that fails must not take another reference
    // on the probes, or the teardown below could not bring the count to 0.
    EXPECT_EQ(blk_probe_users, 1);
    EXPECT_EQ(tracepoint_block_rq_issue.enabled, 1);
    // Removed while running: the probes come off and the name is free again.
    EXPECT_EQ(control(blk_trace_cmd_teardown), 0);
    EXPECT_EQ(state(), nullptr);
    EXPECT_EQ(blk_probe_users, 0);
    EXPECT_EQ(tracepoint_block_rq_issue.enabled, 0);
    EXPECT_EQ(lookup(block_dir, disk->disk.name), nullptr);
    EXPECT_EQ(control(blk_trace_cmd_teardown), -einval);
    EXPECT_EQ(setup(), 0);
    EXPECT_EQ(control(blk_trace_cmd_start), 0);
    EXPECT_EQ(control(blk_trace_cmd_stop), 0);
    EXPECT_EQ(control(blk_trace_cmd_start), 0) << "a stopped trace starts again";
}

TEST_F(blk_trace_test, names_with_slashes_and_channelless_traces) {
    blk_trace_setup_request req = {};
    req.subbuf_size = 4096;
    req.subbuf_count = 2;
    // Calls the core directly with a kernel-side request, so no user copy takes part and the
    // cleaned name can be read straight from the request.
    ASSERT_EQ(blk_trace_setup_core(dev->queue, "group/disk0", number, dev, &req), 0);
    // A slash would separate path components, so it becomes an underscore and the trace gets one
    // directory directly under "block".
    EXPECT_STREQ(req.name, "group_disk0");
    EXPECT_NE(lookup(lookup(mnt->root, "block"), "group_disk0"), nullptr);
    EXPECT_EQ(blk_trace_remove(dev->queue), 0);

    // Through the attributes: a trace without channel, which cannot be started or stopped.
    char page[4096];
    EXPECT_EQ(blk_attr_show(dev, blk_attr_act_mask, page), long(strlen("disabled\n")));
    EXPECT_EQ(blk_attr_store(dev, blk_attr_enable, "1\n", 2), 2);
    EXPECT_EQ(blk_attr_store(dev, blk_attr_enable, "1\n", 2), -ebusy);
    EXPECT_EQ(control(blk_trace_cmd_start), -einval);
    EXPECT_EQ(control(blk_trace_cmd_stop), -einval);
    // The rows run in order against one trace, and a refused store must leave the earlier value
    // alone. "read,bogus" follows a good mask, so applying its valid half would show up below as a
    // mask of read only. 4294967296 is 2^32, one more than a 32-bit pid can hold.
    struct {
        int attr;
        const char* text;
        long want;
    } stores[] = {
        {blk_attr_act_mask, "read,write,complete\n", 20}, {blk_attr_act_mask, "read,bogus", -einval},
        {blk_attr_act_mask, "", -einval},                 {blk_attr_pid, "12x", -einval},
        {blk_attr_pid, "4294967296", -einval},            {blk_attr_start_lba, "16", 2},
        {blk_attr_end_lba, "\n", -einval},                {blk_attr_end_lba, "64", 2},
    };
    // An accepted store returns the whole length given, without the terminator:
    // "read,write,complete" and its newline make 20.
    for (const auto& s : stores)
        EXPECT_EQ(blk_attr_store(dev, s.attr, s.text, u32(strlen(s.text))), s.want) << s.text;
    EXPECT_EQ(state()->category_mask, blk_tc_read | blk_tc_write | blk_tc_complete);
    EXPECT_EQ(state()->first_sector, 16u);
    EXPECT_EQ(state()->last_sector, 64u);
    blk_attr_show(dev, blk_attr_act_mask, page);
    EXPECT_STREQ(page, "read,write,complete\n");
    EXPECT_EQ(blk_attr_store(dev, blk_attr_enable, "0", 1), 1);
    EXPECT_EQ(blk_attr_store(dev, blk_attr_enable, "0", 1), -einval);
    EXPECT_EQ(blk_probe_users, 0);
}

TEST_F(blk_trace_test, a_read_leaves_its_steps_field_by_field) {
    ASSERT_EQ(setup(), 0);
    ASSERT_EQ(control(blk_trace_cmd_start), 0);
    // The records carry the identity of the task that issues the read, so the pid and name are set
    // before it.
    self->id_number = 321;
    // Seven bytes are the six letters and the terminator, which the comparison of the name payload
    // below needs to find the end.
    memcpy(self->command_name, "reader", 7);
    ASSERT_EQ(read_sectors(24, 4096, blk_mode_sync | blk_mode_readahead), 0);
    std::vector<parsed_record> got = records();
    // Time stamp, the reader's name, then queue, insert, issue and complete.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].head.action, blk_tn_timestamp);
    EXPECT_EQ(got[0].head.payload_length, 8u);
    EXPECT_EQ(got[1].head.action, blk_tn_process);
    EXPECT_EQ(got[1].head.pid, 321u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1].payload.data())), "reader");
    const u32 rw = blk_tc_act(blk_tc_read | blk_tc_sync | blk_tc_ahead);
    // An action word holds the step's code in its low 16 bits and the categories above them. The
    // queue step lacks the fs category that the three later steps carry, while the read, sync and
    // ahead bits appear in all four.
    const u32 want_action[] = {blk_ta_queue | blk_tc_act(blk_tc_queue) | rw,
                               blk_ta_insert | blk_tc_act(blk_tc_queue | blk_tc_fs) | rw,
                               blk_ta_issue | blk_tc_act(blk_tc_issue | blk_tc_fs) | rw,
                               blk_ta_complete | blk_tc_act(blk_tc_complete | blk_tc_fs) | rw};
    u64 last_time = 0;
    for (u32 i = 0; i < 4; i++) {
        const blk_trace_record& t = got[2 + i].head;
        EXPECT_EQ(t.magic, blk_trace_magic) << i;
        // The first step has number 1 although two notes precede it, so the notes do not use up
        // sequence numbers.
        EXPECT_EQ(t.sequence, i + 1) << "numbered per CPU from 1";
        EXPECT_GE(t.time, last_time);
        last_time = t.time;
        EXPECT_EQ(t.sector, 24u) << i;
        EXPECT_EQ(t.bytes, 4096u) << i;
        EXPECT_EQ(t.action, want_action[i]) << i;
        EXPECT_EQ(t.pid, 321u);
        EXPECT_EQ(t.device, number);
        EXPECT_EQ(t.cpu, 0u);
        EXPECT_EQ(t.error, 0u);
        EXPECT_EQ(t.payload_length, 0u);
    }
    // The next read notes no name again; a read failing in the device reports its error.
    disk->read_fail_first = 100;
    // The read of 4096 bytes from sector 96 covers sectors 96 to 103, so the failing sector 100
    // lies in its middle.
    disk->read_fail_end = 101;
    EXPECT_EQ(read_sectors(96, 4096), -eio);
    got = records();
    // The six earlier records are still counted, and four new steps make ten; a repeated name note
    // would make eleven.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[9].head.action & 0xffff, blk_ta_complete);
    // The record holds the error as a positive number, 5 for the -eio that the reader gets.
    EXPECT_EQ(got[9].head.error, 5u);
    EXPECT_EQ(got[9].head.sequence, 8u);
}

TEST_F(blk_trace_test, filters_drop_by_category_range_and_process) {
    ASSERT_EQ(setup(4096, 4, blk_tc_complete), 0);
    ASSERT_EQ(control(blk_trace_cmd_start), 0);
    // The limits are written straight into the running trace and must hold for the next read, with
    // no restart.
    state()->first_sector = 100;
    state()->last_sector = 200;
    ASSERT_EQ(read_sectors(8, 512), 0);     // outside the range
    ASSERT_EQ(read_sectors(120, 512), 0);   // only its completion is wanted
    state()->pid = 77;
    ASSERT_EQ(read_sectors(120, 512), 0);   // another process's
    std::vector<parsed_record> got = records();
    // The name note is there although the mask asks for completions only, so the category filter
    // does not apply to notes.
    ASSERT_EQ(got.size(), 3u);  // time stamp, name, one completion
    EXPECT_EQ(got[2].head.action & 0xffff, blk_ta_complete);
    EXPECT_EQ(got[2].head.sector, 120u);
}

TEST_F(blk_trace_test, the_message_file_takes_short_texts_as_notes) {
    ASSERT_EQ(setup(), 0);
    ASSERT_EQ(control(blk_trace_cmd_start), 0);
    direntry* msg = lookup(lookup(lookup(mnt->root, "block"), disk->disk.name), "msg");
    ASSERT_NE(msg, nullptr);
    // The file is put together by hand from the entry's inode, so the write goes through the
    // file's own operations without an open.
    open_file f{};
    f.path = {mnt, msg};
    f.ops = msg->inode->default_file_ops;
    f.inode = msg->inode;
    char* text = reinterpret_cast<char*>(user_good);
    memset(text, 'a', 128);
    EXPECT_EQ(f.ops->write(&f, text, 128, &f.position), -einval);
    EXPECT_EQ(f.ops->write(&f, reinterpret_cast<char*>(user_bad), 5, &f.position), -efault);
    // Only five bytes are passed on, so the 'a' bytes still behind them in the buffer must not
    // reach the record.
    memcpy(text, "hello", 5);
    EXPECT_EQ(f.ops->write(&f, text, 5, &f.position), 5);
    std::vector<parsed_record> got = records();
    // Neither refused write may leave a record, and a message brings no process name with it.
    ASSERT_EQ(got.size(), 2u);  // the time stamp, the message
    EXPECT_EQ(got[1].head.action, blk_tn_message);
    EXPECT_EQ(std::string(got[1].payload.begin(), got[1].payload.end()), "hello");
}

TEST_F(blk_trace_test, a_full_channel_counts_refused_sub_buffers) {
    ASSERT_EQ(setup(256, 2), 0);   // 256-byte sub-buffers: five 48-byte records each
    ASSERT_EQ(control(blk_trace_cmd_start), 0);
    // Eight reads of four steps each make 32 records, while two sub-buffers hold ten at most.
    // Nothing is consumed meanwhile, so the channel must fill up, yet the reads themselves still
    // succeed.
    for (int i = 0; i < 8; i++) ASSERT_EQ(read_sectors(8 * i, 512), 0);
    EXPECT_GT(__atomic_load_n(&state()->dropped, __ATOMIC_RELAXED), 0u);
    // Both sub-buffers are produced and unread: a full channel refuses new data and does not
    // overwrite the old.
    EXPECT_EQ(state()->channel->buffers[0]->produced - state()->channel->buffers[0]->consumed, 2u);
}

}  // namespace
}  // namespace kern
