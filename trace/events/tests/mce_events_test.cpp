// The machine-check event class: a record logged through the log's entry point, every word
// at its offset in the 96-byte layout, and the printed line.
#include "trace/events/tests/event_fixture.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_events.h"
#include "x86/mce/mce_log.h"

namespace kern {

// Logs a filled machine-check record through mce_log_record with the event switched on and off,
// then checks the traced copy first as raw bytes and then as a printed line. The fixture saves the
// global log and its pending flag before each test and puts them back afterwards, because logging
// goes through the real entry point.
extern trace_event_desc trace_event_machine_check_record;

namespace event_testing {
namespace {

class mce_events_test : public event_test {
protected:
    mce_log_buffer saved_log{};
    u32 saved_pending = 0;
    void SetUp() override {
        event_test::SetUp();
        saved_log = mce_log;
        saved_pending = mce_notify_pending;
        points_set({&tracepoint_machine_check_record});
        install_listed(&trace_event_machine_check_record);
    }
    // Restores the globals before the base class is torn down, the reverse of the setup order.
    void TearDown() override {
        mce_log = saved_log;
        mce_notify_pending = saved_pending;
        event_test::TearDown();
    }
};

TEST_F(mce_events_test, a_logged_record_is_traced_with_every_field) {
    machine_check_record m{};
    // The values are all different, so two swapped fields would show. This one also has a bit
    // above the low 32, which a truncated copy would lose.
    m.global_capability = 0x0000000100000c09ull;
    m.global_status = 0x5;
    m.status = 0xbe00000000800400ull;
    m.address = 0x12345678abcull;
    m.misc = 0x86;
    m.ip = 0xc0101234;
    m.tsc = 0x1122334455667788ull;
    m.wall_seconds = 1700000000;
    m.cpu_full = 3;
    m.cpuid_eax = 0x663;
    m.apic_id = 6;
    m.package_id = 1;
    m.code_segment = 0x73;
    m.bank = 4;
    m.vendor = 2;
    ASSERT_EQ(events_set_clear_by_name(nullptr, "mce", nullptr, 1), 0);
    mce_log_record(&m);
    ASSERT_EQ(events_set_clear_by_name(nullptr, "mce", nullptr, 0), 0);
    mce_log_record(&m);   // off: nothing more
    auto recs = records();
    // Two calls were made but one record is expected, the one logged while the event was on. The
    // check stops the test before recs[0] is read from an empty list.
    ASSERT_EQ(recs.size(), 1u);
    const std::string& r = recs[0];
    EXPECT_EQ(r.size(), 96u);
    // Eight 64-bit fields follow the 12-byte header without alignment padding and end at 0x4c.
    // Four 32-bit fields reach 0x5c, three single bytes reach 0x5f, and one byte of padding makes
    // 96.
    EXPECT_EQ(at<u64>(r, 0x0c), m.global_capability);
    EXPECT_EQ(at<u64>(r, 0x14), m.global_status);
    EXPECT_EQ(at<u64>(r, 0x1c), m.status);
    EXPECT_EQ(at<u64>(r, 0x24), m.address);
    EXPECT_EQ(at<u64>(r, 0x2c), m.misc);
    EXPECT_EQ(at<u64>(r, 0x34), m.ip);
    EXPECT_EQ(at<u64>(r, 0x3c), m.tsc);
    EXPECT_EQ(at<u64>(r, 0x44), m.wall_seconds);
    EXPECT_EQ(at<u32>(r, 0x4c), 3u);
    EXPECT_EQ(at<u32>(r, 0x50), 0x663u);
    EXPECT_EQ(at<u32>(r, 0x54), 6u);
    EXPECT_EQ(at<u32>(r, 0x58), 1u);
    EXPECT_EQ(at<u8>(r, 0x5c), 0x73);
    EXPECT_EQ(at<u8>(r, 0x5d), 4);
    EXPECT_EQ(at<u8>(r, 0x5e), 2);

    // Logs the record again for the text check. The search accepts the line anywhere in the
    // listing, and its closing newline keeps a longer vendor number from matching.
    ASSERT_EQ(events_set_clear_by_name(nullptr, "mce", nullptr, 1), 0);
    mce_log_record(&m);
    events_set_clear_by_name(nullptr, "mce", nullptr, 0);
    std::string text = listing();
    EXPECT_NE(text.find("machine_check_record: global_capability=0x100000c09 global_status=0x5 "
                             "status=0xbe00000000800400 address=0x12345678abc misc=0x86 ip=0xc0101234 "
                             "tsc=1234605616436508552 wall_seconds=1700000000 cpu=3 cpuid_eax=0x663 apic_id=6 "
                             "package_id=1 code_segment=0x73 bank=4 vendor=2\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
