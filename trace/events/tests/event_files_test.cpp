// The events directory's files as handler calls: enable files (0, 1, bad values), the system
// enable file's summary, the format file's layout, and the enabled-events listing's words as
// one table.
#include "trace/events/event_class.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace event_testing {
namespace {

// Calls the trace event file handlers directly, through one fake inode and one open file, with no
// file system mounted. SetUp lists two alpha events and one beta event and puts trace points of
// the same names in the registry, so a write through an enable, filter or listing file changes
// state that later reads and fires observe. Each call first points the inode's private data at the
// event or system under test; for the system files null means all systems. That state lasts for a
// whole test, so the order of the steps and table rows matters.
struct small_layout {
    // Offsets start at 12 because the common fields fill bytes 0 to 11; the format test below
    // shows them ending with common_padding at 8, size 4.
    static constexpr event_field fields[] = {{"u32", "value", 12, 4}, {"char[8]", "tag", 16, 8}};
    // The end of the last field: tag starts at 16 and takes 8 bytes, giving 24.
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, u32 v) {
        // Widths follow the field list: 4 bytes for value, then an eight-byte zero that fills tag.
        f(v, u64(0));
    }
};
using small_class = event_class<small_layout, u32>;
trace_event_family alpha_family = small_class::family("alpha");
trace_event_family beta_family = small_class::family("beta");
// The event descriptors hold no pointer to a trace point, so the equal name is what joins event
// "one" to this record.
tracepoint_record tp_one{"one", 0, nullptr, nullptr, nullptr};
tracepoint_record tp_two{"two", 0, nullptr, nullptr, nullptr};
tracepoint_record tp_three{"three", 0, nullptr, nullptr, nullptr};

class event_files_test : public event_test {
protected:
    trace_event_desc one{}, two{}, three{};
    event_system_record alpha_system{};
    inode_record inode{};
    open_file file{};

    void SetUp() override {
        event_test::SetUp();
        points_set({&tp_one, &tp_two, &tp_three});
        // The families are globals that outlive a test. With next null, install_listed starts the
        // list again and redeclares the fields; otherwise it would take over the previous test's
        // list.
        alpha_family.fields = {nullptr, nullptr};
        beta_family.fields = {nullptr, nullptr};
        one = {.family = &alpha_family, .name = "one", .print_format = "\"value=%u\", REC->value"};
        two = {.family = &alpha_family, .name = "two"};
        three = {.family = &beta_family, .name = "three"};
        // Events one and two share alpha_family: two goes in first and declares the fields, and
        // one then finds the list filled and declares nothing.
        for (trace_event_desc* d : {&three, &two, &one}) install_listed(d);
        // install_listed makes no system record, so alpha's is built by hand with a count of 2 for
        // events one and two. Beta gets none.
        alpha_system = {.name = "alpha", .event_count = 2, .reference_count = 1};
        list_add(&alpha_system.link, &event_system_list);
        file.inode = &inode;
    }
    void TearDown() override {
        // The record is a member of the test object while the list is global, so it must be
        // unlinked before the object is destroyed.
        list_del(&alpha_system.link);
        event_test::TearDown();
    }
    // Returns the handler's own result, a count of bytes taken or a negative error number. The
    // terminating null is not part of the length passed.
    long write(const file_ops& ops, void* data, const std::string& text) {
        inode.private_data = data;
        s64 pos = 0;
        return ops.write(&file, text.data(), u32(text.size()), &pos);
    }
    std::string read(const file_ops& ops, void* data) {
        inode.private_data = data;
        // Drops whatever an earlier open left in the file, so each read starts like a first open.
        file = {};
        file.inode = &inode;
        if (ops.open && ops.open(&inode, &file)) return "open failed";
        char buf[4096];
        s64 pos = 0;
        long n = ops.read(&file, buf, sizeof buf, &pos);
        if (ops.release) ops.release(&inode, &file);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static bool on(const trace_event_desc& d) { return d.flags & trace_event_flag_enabled; }
};

TEST_F(event_files_test, enable_files_take_0_and_1_only) {
    // The result counts the newline, so "1\n" gives 2. A refused write (-22, EINVAL) must leave
    // the event as the row before set it: on after "2\n", off after "x".
    struct row {
        const char* text;
        long result;
        bool enabled_after;
    } rows[] = {
        {"1\n", 2, true}, {"1", 1, true}, {"2\n", -22, true}, {"0", 1, false},
        {"", -22, false}, {"x", -22, false}, {"0\n", 2, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(write(event_enable_fops, &one, r.text), r.result) << r.text;
        EXPECT_EQ(on(one), r.enabled_after) << r.text;
    }
    EXPECT_EQ(read(event_enable_fops, &one), "0\n");
    write(event_enable_fops, &one, "1");
    EXPECT_EQ(read(event_enable_fops, &one), "1\n");
    EXPECT_EQ(tp_one.enabled, 1);
}

TEST_F(event_files_test, system_enable_reads_the_summary) {
    EXPECT_EQ(read(system_enable_fops, &alpha_system), "0\n");
    write(event_enable_fops, &one, "1");
    // One of alpha's two events is on, and X reports that mix.
    EXPECT_EQ(read(system_enable_fops, &alpha_system), "X\n");
    write(event_enable_fops, &two, "1");
    EXPECT_EQ(read(system_enable_fops, &alpha_system), "1\n");
    EXPECT_EQ(read(system_enable_fops, nullptr), "X\n");   // beta's event is still off
    EXPECT_EQ(write(system_enable_fops, nullptr, "3"), -22);
    EXPECT_EQ(write(system_enable_fops, &alpha_system, "0"), 1);
    EXPECT_FALSE(on(one) || on(two));
    // No listed event belongs to a system called "gone". The answer "?" therefore comes from
    // looking through the events, not from event_count, which says 1.
    event_system_record empty{.name = "gone", .event_count = 1, .reference_count = 1};
    list_add(&empty.link, &event_system_list);
    EXPECT_EQ(read(system_enable_fops, &empty), "?\n");
    list_del(&empty.link);
    // A system no longer listed cannot be opened.
    EXPECT_EQ(read(system_enable_fops, &empty), "open failed");
}

TEST_F(event_files_test, format_shows_common_fields_a_blank_line_and_the_event_fields) {
    std::string id = std::to_string(one.output.type);
    EXPECT_EQ(read(event_id_fops, &one), id + "\n");
    // The type "char[8]" with name "tag" is printed as a C declaration, char tag[8], with the
    // array bound moved behind the name.
    EXPECT_EQ(read(event_format_fops, &one),
              "name: one\nID: " + id + "\nformat:\n"
              "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
              "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
              "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
              "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
              "\tfield:int common_padding;\toffset:8;\tsize:4;\tsigned:1;\n"
              "\n"
              "\tfield:u32 value;\toffset:12;\tsize:4;\tsigned:0;\n"
              "\tfield:char tag[8];\toffset:16;\tsize:8;\tsigned:0;\n"
              "\nprint fmt: \"value=%u\", REC->value\n");
}

TEST_F(event_files_test, filter_files_apply_and_refuse_bad_text) {
    EXPECT_EQ(write(event_filter_fops, &one, "value == 3"), 10);
    EXPECT_TRUE(one.flags & trace_event_flag_filtered);
    EXPECT_NE(read(event_filter_fops, &one).find("value == 3"), std::string::npos);
    EXPECT_LT(write(event_filter_fops, &one, "nosuch == 1"), 0);
    EXPECT_EQ(write(event_filter_fops, &one, std::string(4096, 'a')), -22);
    EXPECT_EQ(write(event_filter_fops, &one, ""), -22);
    // The filter keeps only matching records.
    write(event_enable_fops, &one, "1");
    // Set again after the refused writes, so the check below does not depend on what those left
    // behind.
    write(event_filter_fops, &one, "value == 3");
    // Empties the ring, so the count below covers just the two fires that follow.
    records();
    tracepoint_fire(tp_one, 2u);
    tracepoint_fire(tp_one, 3u);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(at<u32>(r[0], 12), 3u);
}

TEST_F(event_files_test, listing_words_as_a_table) {
    // Rows build on each other's state. A bare word may name an event or a system, "sys:" takes
    // the whole system, ":event" takes any system, and a leading "!" turns off. A word that
    // matches nothing gives -22 and changes no flag.
    struct row {
        const char* word;
        long result;
        bool one_on, two_on, three_on;
    } rows[] = {
        {"one", 3, true, false, false},          {"!one", 4, false, false, false},
        {"alpha", 5, true, true, false},         {"!alpha:two", 10, true, false, false},
        {"*:*", 3, true, true, true},            {"!beta:", 6, true, true, false},
        {"!:two", 5, true, false, false},        {"nosuch", -22, true, false, false},
        {"alpha:nosuch", -22, true, false, false}, {"!", -22, true, false, false},
        {"a:b:c", -22, true, false, false},      {"!*:*\n", 5, false, false, false},
        {"  three  ", 8, false, false, true},   // up to the blank after the word
    };
    for (const row& r : rows) {
        EXPECT_EQ(write(event_set_fops, nullptr, r.word), r.result) << r.word;
        EXPECT_EQ(on(one), r.one_on) << r.word;
        EXPECT_EQ(on(two), r.two_on) << r.word;
        EXPECT_EQ(on(three), r.three_on) << r.word;
    }
    EXPECT_EQ(write(event_set_fops, nullptr, ""), -22);
    EXPECT_EQ(write(event_set_fops, nullptr, std::string(200, 'a')), -22);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
