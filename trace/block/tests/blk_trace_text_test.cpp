// The block tracer plugin's text: the flag letters from an action and from request flags (one
// order, discard first), the lines of each detail printer from synthetic ring records, unknown
// codes, and the binary form that reads back as a channel record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trace/block/blk_trace.h"
#include "trace/saved_names.h"
#include "trace/trace_iterator.h"
#include "trace/trace_text.h"

namespace kern {
namespace {

// Each row goes through both builders, once as request flags and once translated into an action's
// categories, and both must give the same text. In "FWFM" the first F is the flush and the second
// the forced unit access, so a letter's position carries meaning.
TEST(blk_trace_text, flag_letters_from_actions_and_request_flags_agree) {
    struct {
        u32 rq_flags;
        u32 bytes;
        const char* want;
    } cases[] = {
        {0, 4096, "R"},
        {0, 0, "N"},
        {blk_rq_write, 4096, "W"},
        {blk_rq_sync | blk_rq_ahead, 4096, "RAS"},
        {blk_rq_write | blk_rq_discard, 4096, "D"},  // discard first, in both builders
        {blk_rq_flush | blk_rq_write | blk_rq_fua | blk_rq_meta, 0, "FWFM"},
    };
    for (const auto& c : cases) {
        char from_flags[blk_rwbs_size], from_action[blk_rwbs_size];
        blk_flags_rwbs_fill(from_flags, c.rq_flags, c.bytes);
        // Pairs each request flag with its category bit. Read has no pair, since a request is a
        // read when its write flag is missing.
        const u32 map[][2] = {{blk_rq_write, blk_tc_write}, {blk_rq_sync, blk_tc_sync},   {blk_rq_ahead, blk_tc_ahead},
                              {blk_rq_discard, blk_tc_discard}, {blk_rq_flush, blk_tc_flush}, {blk_rq_fua, blk_tc_fua},
                              {blk_rq_meta, blk_tc_meta}};
        // The row with no flags and no bytes gets the read category too and still expects "N", so
        // a read with a length of zero must not print as "R".
        u32 cat = c.rq_flags & blk_rq_write ? 0u : u32(blk_tc_read);
        for (const auto& m : map)
            if (c.rq_flags & m[0]) cat |= m[1];
        blk_rwbs_fill(from_action, c.bytes, blk_tc_act(cat) | blk_ta_queue);
        EXPECT_STREQ(from_flags, c.want);
        EXPECT_STREQ(from_action, c.want);
    }
    char text[blk_rwbs_size];
    // Secure adds its E even without a discard. Only the flag builder is asked, as the table above
    // has no category for it.
    blk_flags_rwbs_fill(text, blk_rq_secure | blk_rq_write, 512);
    EXPECT_STREQ(text, "WE");
    blk_rwbs_fill(text, 0, blk_tn_message);
    EXPECT_STREQ(text, "N");
}

// A ring record as the plugin writes it: the ring's 12-byte header, then the fields.
struct ring_record {
    std::vector<u8> bytes;
    explicit ring_record(u32 action, u64 sector, u32 size, u16 error = 0, std::vector<u8> payload = {}) {
        // The resize fills with zeros, so magic, sequence and time, which are not set below, stay
        // 0. The binary form has to supply magic and time itself.
        bytes.resize(sizeof(blk_trace_record) + payload.size());
        auto* t = reinterpret_cast<blk_trace_record*>(bytes.data());
        t->sector = sector;
        t->bytes = size;
        t->action = action;
        // Pid 0 is what the printers show as "<idle>" in the expected lines.
        t->pid = 0;
        // Major 8 sits above bit 20 and minor 16 below it, which prints as "8,16".
        t->device = 8u << 20 | 16;
        t->cpu = 1;
        t->error = error;
        t->payload_length = u16(payload.size());
        // The payload starts directly behind the fixed record. The check keeps memcpy away from an
        // empty vector, whose data pointer may be null.
        if (!payload.empty()) memcpy(t + 1, payload.data(), payload.size());
    }
};

// The iterator is static and keeps its contents between calls, so the text is reset and every
// field used here is set again each time.
std::string line(const ring_record& r, bool classic, u32 options = 0) {
    static trace_iterator iter;
    tracetext_init(&iter.seq);
    iter.ent = reinterpret_cast<trace_record_header*>(const_cast<u8*>(r.bytes.data()));
    // In nanoseconds: 5 seconds and 123 ns, printed as 5.000000123 in the normal prefix.
    iter.ts = 5000000123ull;
    iter.cpu = 1;
    iter.options = options;
    EXPECT_EQ(blk_line_print(&iter, classic), trace_line_handled);
    return std::string(iter.seq.text, iter.seq.length);
}

// The most significant byte comes first: 108 gives seven zero bytes and then 108.
std::vector<u8> be64(u64 v) {
    std::vector<u8> b(8);
    for (int i = 0; i < 8; i++) b[i] = u8(v >> (56 - 8 * i));
    return b;
}

TEST(blk_trace_text, each_detail_printer_writes_its_line) {
    saved_cmdlines_reset();
    const u32 write = blk_tc_act(blk_tc_write);
    // Counts are in 512-byte sectors, so 4096 bytes print as "+ 8" and 512 as "+ 1". A record with
    // bytes but no write category prints R, as the abort row shows, and one without bytes prints
    // N, as for plug. Completions end with the error in brackets where the other steps put the
    // process name.
    struct {
        const char* what;
        ring_record record;
        const char* want;
    } cases[] = {
        {"a 4096-byte write completion shows 8 sectors",
         ring_record(blk_ta_complete | blk_tc_act(blk_tc_complete) | write, 2048, 4096), "  8,16   C   W 2048 + 8 [0]\n"},
        {"a zero-byte flush shows no sector count",
         ring_record(blk_ta_complete | blk_tc_act(blk_tc_complete | blk_tc_flush) | write, 0, 0), "  8,16   C  FW 0 [0]\n"},
        {"a failed completion carries its error",
         ring_record(blk_ta_complete | blk_tc_act(blk_tc_complete | blk_tc_read), 8, 512, 5), "  8,16   C   R 8 + 1 [5]\n"},
        {"queue", ring_record(blk_ta_queue | blk_tc_act(blk_tc_queue | blk_tc_read | blk_tc_ahead | blk_tc_sync), 64, 1024),
         "  8,16   Q RAS 64 + 2 [<idle>]\n"},
        {"plug", ring_record(blk_ta_plug | blk_tc_act(blk_tc_queue), 0, 0), "  8,16   P   N [<idle>]\n"},
        {"unplug with its depth", ring_record(blk_ta_unplug_io | blk_tc_act(blk_tc_queue), 0, 0, 0, be64(3)),
         "  8,16   U   N [<idle>] 3\n"},
        {"split at the new sector", ring_record(blk_ta_split | write, 100, 8192, 0, be64(108)), "  8,16   X   W 100 / 108 [<idle>]\n"},
        {"abort has no text of its own", ring_record(blk_ta_abort | blk_tc_act(blk_tc_queue), 8, 512), "  8,16   ?   R Unknown action 10\n"},
        {"nor has driver data", ring_record(blk_ta_drv_data | blk_tc_act(blk_tc_drv_data), 8, 512), "  8,16   ?   R Unknown action 11\n"},
        {"a message note", ring_record(blk_tn_message, 0, 0, 0, {'h', 'i'}), "  8,16   m   N hi\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(line(c.record, true), c.want) << c.what;

    // Remap: the source device and sector from the big-endian payload.
    std::vector<u8> info(16);
    u32 from = 8u << 20 | 17, to = 8u << 20 | 16;
    // Bytes 0 to 3 hold the source device, bytes 4 to 7 the target and bytes 8 to 15 the source
    // sector, all big-endian. The line takes "(8,17) 40" from here, while the leading "8,16" is
    // the record's own device.
    for (int i = 0; i < 4; i++) info[i] = u8(from >> (24 - 8 * i)), info[4 + i] = u8(to >> (24 - 8 * i));
    std::vector<u8> sector = be64(40);
    std::copy(sector.begin(), sector.end(), info.begin() + 8);
    EXPECT_EQ(line(ring_record(blk_ta_remap | blk_tc_act(blk_tc_queue), 2088, 4096, 0, info), true),
              "  8,16   A   R 2088 + 8 <- (8,17) 40\n");
    // The normal prefix: CPU, time and pid; verbose names.
    EXPECT_EQ(line(ring_record(blk_ta_issue | blk_tc_act(blk_tc_issue) | write, 16, 512), false),
              "  8,16   1     5.000000123     0  D   W 16 + 1 [<idle>]\n");
    // Verbose replaces the single letter D with the word "issue", and the classic prefix still
    // leaves out CPU, time and pid.
    EXPECT_EQ(line(ring_record(blk_ta_issue | blk_tc_act(blk_tc_issue) | write, 16, 512), true, trace_opt_verbose),
              "  8,16  issue   W 16 + 1 [<idle>]\n");
}

TEST(blk_trace_text, the_binary_form_is_a_channel_record) {
    ring_record r(blk_ta_issue | blk_tc_act(blk_tc_issue), 77, 1024, 0, {1, 2, 3});
    static trace_iterator iter;
    tracetext_init(&iter.seq);
    iter.ent = reinterpret_cast<trace_record_header*>(r.bytes.data());
    // The record's own time is 0, so the value checked below can only have come from the iterator.
    iter.ts = 0x123456789ull;
    ASSERT_EQ(blk_record_binary_print(&iter, 0), trace_line_handled);
    ASSERT_EQ(iter.seq.length, sizeof(blk_trace_record) + 3);
    blk_trace_record t;
    // Copied out because the text buffer is a character array and need not be aligned for the
    // record.
    memcpy(&t, iter.seq.text, sizeof t);
    EXPECT_EQ(t.magic, blk_trace_magic);
    EXPECT_EQ(t.sequence, 0u);
    EXPECT_EQ(t.time, 0x123456789ull);
    EXPECT_EQ(t.sector, 77u);
    EXPECT_EQ(t.bytes, 1024u);
    EXPECT_EQ(t.payload_length, 3u);
    // The payload follows the fixed part without a gap, so its third byte, 3, is the last one
    // written.
    EXPECT_EQ(iter.seq.text[sizeof t + 2], 3);
}

}  // namespace
}  // namespace kern
