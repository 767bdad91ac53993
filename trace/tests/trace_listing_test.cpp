// The listing file through the text-file layer, byte for byte: the header (plain, latency
// format, verbose), the lines with the context prefix merged across CPUs, nothing for an empty
// trace, recording stopped while it is open, and reads in small pieces giving the same bytes.
#include <cstring>
#include <string>

#include "memory/host/testing/fake_node.h"
#include "trace/saved_names.h"
#include "trace/tests/trace_core_fixture.h"
#include "trace/trace_files.h"
#include "trace/trace_listing.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace trace_testing {
namespace {

class trace_listing : public trace_core_test {
protected:
    void memory_setup() override {
        // The text-file layer's records come from the object allocator.
        ASSERT_TRUE(linear_window_map(linear_window_default_mb));
        fake_node_build(true);
    }
    // The whole listing as a reader in pieces of `chunk` bytes sees it.
    static std::string listing(u32 options, u32 chunk = 4096) {
        u32 saved = trace_option_word;
        trace_option_word = options;
        open_file file{};
        file.mode = file_mode_read;
        EXPECT_EQ(trace_listing_open(nullptr, &file), 0);
        std::string out;
        std::string buf(chunk, '\0');
        s64 pos = 0;
        for (long n; (n = text_read(&file, buf.data(), chunk, &pos)) > 0;) out.append(buf.data(), size_t(n));
        EXPECT_EQ(trace_listing_release(nullptr, &file), 0);
        trace_option_word = saved;
        return out;
    }
    static void marker(const std::string& text, int cpu) {
        host_set_current_cpu(cpu);
        EXPECT_EQ(trace_marker_write_text(text.data(), u32(text.size())), long(text.size()));
        host_set_current_cpu(0);
    }
};

TEST_F(trace_listing, header_and_lines_byte_for_byte) {
    EXPECT_EQ(listing(trace_opt_context_info), "") << "an empty trace lists nothing, not even the header";
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        std::memcpy(tasks_[cpu].command_name, "lister", 7);
        command_name_save(&tasks_[cpu]);
    }
    clock_now = 1'234'567'891;
    marker("two", 2);
    marker("zero", 0);
    clock_now = 2'000'000'000;
    marker("one", 1);
    char address[16];
    snprintf(address, sizeof address, "0x%x", unsigned(uptr(&trace_marker_write_text)));
    const std::string a(address);
    const std::string plain_header =
        "# tracer: nop\n"
        "#\n"
        "#             name-pid   cpu   flags      seconds: record\n";
    const std::string lines =
        "          lister-100   [000]     1.234568: " + a + ": zero\n"
        "          lister-102   [002]     1.234568: " + a + ": two\n"
        "          lister-101   [001]     2.000000: " + a + ": one\n";
    std::string whole = listing(trace_opt_context_info);
    EXPECT_EQ(whole, plain_header + lines);
    EXPECT_EQ(listing(trace_opt_context_info, 7), whole) << "read in 7-byte pieces";
    EXPECT_EQ(listing(trace_opt_context_info | trace_opt_verbose), "# tracer: nop\n#\n" + lines)
        << "verbose: no legend";
    EXPECT_EQ(listing(0), plain_header + a + ": zero\n" + a + ": two\n" + a + ": one\n");
    // The latency flags in the prefix: interrupts were on, nothing pending, no preemption.
    EXPECT_EQ(listing(trace_opt_context_info | trace_opt_irq_info).substr(plain_header.size(), 50),
              "          lister-100   [000] ....     1.234568: 0x");
    std::string lat = listing(trace_opt_context_info | trace_opt_latency_format);
    EXPECT_EQ(lat.substr(0, lat.find("\n# name") + 1), "# tracer: nop\n#\n");
    EXPECT_NE(lat.find("\n#   time since the reset in microseconds"), std::string::npos);
    // Nothing consumed: the pipe still has all three.
    EXPECT_EQ(drain(0), a + ": zero\n" + a + ": two\n" + a + ": one\n");
}

TEST_F(trace_listing, recording_is_stopped_while_open) {
    open_file file{};
    file.mode = file_mode_read;
    ASSERT_EQ(trace_listing_open(nullptr, &file), 0);
    host_set_current_cpu(1);
    EXPECT_LT(trace_marker_write_text("x", 1), 0);
    host_set_current_cpu(0);
    EXPECT_EQ(trace_listing_release(nullptr, &file), 0);
    marker("after", 1);
    EXPECT_NE(drain(0).find(": after\n"), std::string::npos);
}

}  // namespace
}  // namespace trace_testing
}  // namespace kern
