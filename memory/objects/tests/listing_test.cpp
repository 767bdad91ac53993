// The text operations of memory listings against golden text: the kernel virtual area list,
// the slab information text and its write side, the call-site listing and the linear-window
// summary. Addresses are the administrator's: other readers get zeros in their place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/tests/identity_fixture.h"
#include "irq_time/time/tick.h"
#include "memory/objects/kvirt_area.h"
#include "memory/host/testing/kvirt_node.h"
#include "memory/objects/kvirt_range.h"
#include "memory/objects/slab_attr.h"
#include "memory/objects/slab_debug.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/page_attr.h"

namespace kern {
namespace {

// Every record through start/show/next/stop into one buffer (large enough for these tests).
std::string render(const text_iterator_ops& ops, void* private_data) {
    // Shared by all calls; the text is copied into the returned string, so a later call cannot
    // change an earlier result.
    static char buf[1 << 16];
    text_iterator it{};
    it.buffer = buf;
    it.size = sizeof buf;
    it.private_data = private_data;
    u64 position = 0;
    void* r = ops.start(&it, &position);
    // A null record ends the walk, whether it comes from start on an empty listing or from next
    // after the last record. The stop call below therefore receives null on both paths.
    while (r) {
        EXPECT_EQ(ops.show(&it, r), 0);
        r = ops.next(&it, r, &position);
    }
    ops.stop(&it, r);
    // Strictly below: a count that has reached the size is taken as a truncated listing, and the
    // golden comparison would then fail for the wrong reason.
    EXPECT_LT(it.count, it.size) << "the buffer was too small for the test";
    return std::string(buf, it.count);
}

std::string hex(uptr v) {
    // Ten characters and the terminator fit. The value is cut to 32 bits, the width at which the
    // listings print addresses.
    char b[16];
    snprintf(b, sizeof b, "0x%08x", unsigned(v));
    return b;
}

class listing_test : public identity_test {
protected:
    u32 saved_online = 0;
    // The identity comes first because the listings ask who is reading; TearDown undoes the two in
    // the reverse order, handing back the online mask saved here.
    void SetUp() override {
        identity_test::SetUp();
        saved_online = kvirt_node_start([] {});
    }
    void TearDown() override {
        kvirt_node_stop(saved_online);
        identity_test::TearDown();
        list_init(&all_tasks);  // its fake tasks go with the test
    }
    // Opening fills in private_data on a throwaway iterator, and render passes that on to an
    // iterator of its own. Each call opens again, so it shows the areas as they are now.
    std::string kvirt_listing() {
        text_iterator probe{};
        EXPECT_EQ(kvirt_list_open(&probe), 0);
        return render(kvirt_list_ops, probe.private_data);
    }
};

TEST_F(listing_test, area_lines_show_addresses_and_callers_to_the_administrator_only) {
    // One byte takes one page, yet the area spans 8192 addresses, as does the 4096-byte one below.
    // Both expected lines therefore end their range at address + 8192 while the first says
    // pages=1.
    void* p = kvirt_alloc(1);
    ASSERT_NE(p, nullptr);
    kernel_virtual_area_record* remap = kvirt_area_get(4096, 0x1);
    ASSERT_NE(remap, nullptr);
    // Set by hand, as nothing is mapped behind this area; the listing prints it in hex without a
    // 0x prefix.
    remap->phys_addr = 0xfeb00000;
    kernel_virtual_area_record* a = kvirt_area_lookup(p);
    ASSERT_NE(a, nullptr);
    // In address order: whichever of the two lies lower comes first.
    std::string alloc_line = hex(a->address) + "-" + hex(a->address + 8192) + "    8192 " + hex(uptr(a->caller)) +
                             " pages=1 kvirt\n";
    std::string remap_line = hex(remap->address) + "-" + hex(remap->address + 8192) + "    8192 " +
                             hex(uptr(remap->caller)) + " phys=feb00000 io-remap\n";
    std::string want = a->address < remap->address ? alloc_line + remap_line : remap_line + alloc_line;
    EXPECT_EQ(kvirt_listing(), want);

    // Without the privilege, addresses, callers and the physical address turn to zero, while
    // sizes, page counts and the kind of area stay readable.
    become(1000, 1000, false);
    const char* hidden_alloc = "0x00000000-0x00000000    8192 0x00000000 pages=1 kvirt\n";
    const char* hidden_remap = "0x00000000-0x00000000    8192 0x00000000 phys=0 io-remap\n";
    // The order still follows the real addresses, so the expectation has to look at the records
    // and not at the zeros printed.
    std::string hidden = a->address < remap->address ? std::string(hidden_alloc) + hidden_remap
                                                     : std::string(hidden_remap) + hidden_alloc;
    EXPECT_EQ(kvirt_listing(), hidden);
    kvirt_free(p);
    kvirt_area_free(remap);
}

TEST_F(listing_test, slab_text_starts_with_its_header_and_lists_the_newest_cache_first) {
    slab_cache_record* s = slab_cache_create("golden", 100, 0, 0, nullptr);
    void* o[3];
    for (void*& p : o) p = slab_cache_alloc_plain(s, alloc_kernel);
    slab_cache_flush_all(s);  // the CPU's slab goes back to the partial list: its free objects count
    std::string text = render(slab_info_ops, nullptr);
    std::string header = slab_info_header;
    // An assertion that stops the test, because the next check cuts the first cache line out by
    // the header's length.
    ASSERT_EQ(text.substr(0, header.size()), header);
    // Takes the text from the end of the header through the first newline. The numbers are 3
    // objects in use of 39, each 104 bytes (100 rounded up), since 4096 / 104 = 39 in a one-page
    // slab.
    EXPECT_EQ(text.substr(header.size(), text.find('\n', header.size()) + 1 - header.size()),
              "golden                 3     39    104   39    1 : tunables    0    0    0 : slabdata      1      1"
              "      0\n");
    for (void* p : o) cache_object_free(s, p);
    slab_cache_destroy(s);
    EXPECT_EQ(render(slab_info_ops, nullptr).find("golden"), std::string::npos);
}

TEST_F(listing_test, slab_text_writes_are_refused_with_the_reason) {
    slab_cache_record* s = slab_cache_create("tunable", 100, 0, 0, nullptr);
    // Each row is written as the administrator, so the result depends on the text alone.
    struct row {
        const char* text;
        long want;
    };
    const row rows[] = {
        {"tunable 1 2 3\n", -eio},  // well formed: there are no tunables to change
        {"tunable 1 2 3", -eio},
        {"nosuch 1 2 3", -einval},
        {"tunable 1 2", -einval},
        {"tunable x 2 3", -einval},
        {"tunable 1 2 3 4", -einval},
        {"", -einval},
    };
    for (const row& r : rows) {
        // The length passed leaves out the terminator, so the write side has to bound the text
        // itself.
        strcpy(reinterpret_cast<char*>(user_good), r.text);
        EXPECT_EQ(slab_info_write(nullptr, reinterpret_cast<char*>(user_good), u32(strlen(r.text)), nullptr), r.want)
            << r.text;
    }
    EXPECT_EQ(slab_info_write(nullptr, reinterpret_cast<char*>(user_good), 200, nullptr), -einval) << "too long";
    EXPECT_EQ(slab_info_write(nullptr, reinterpret_cast<char*>(user_bad), 10, nullptr), -efault);
    become(1000, 1000, false);
    // Copied again because the last row left an empty string there. The same 13 characters gave
    // -eio to the administrator, so -eperm can come only from the identity.
    strcpy(reinterpret_cast<char*>(user_good), "tunable 1 2 3");
    EXPECT_EQ(slab_info_write(nullptr, reinterpret_cast<char*>(user_good), 13, nullptr), -eperm);
    slab_cache_destroy(s);
}

// Errors become text, so one string comparison covers both a value and a refusal.
std::string show(slab_cache_record* s, const char* name) {
    static char buf[4096];
    int n = slab_attr_show(s, slab_attribute_find(name), buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

void ctor_nothing(void*) {}

// Two owner records follow each other at offset inuse from the object: index 0 is the last
// allocation, index 1 the last free.
owner_track_record* track(slab_cache_record* s, void* object, int which) {
    return reinterpret_cast<owner_track_record*>(static_cast<char*>(object) + s->inuse) + which;
}

TEST_F(listing_test, call_sites_group_objects_by_caller_with_their_ages_pids_and_cpus) {
    u64 saved_ticks = tick_count;
    tick_count = 1000;
    slab_cache_record* s = slab_cache_create("sites", 64, 0, slab_store_user, nullptr);
    void* o[3];
    // The first object is stamped 1000, the other two 1004, and so is the single one after the
    // loop. Read at 1010 the ages are 10, 6 and 6: least 6, mean 22 / 3 = 7, greatest 10, hence
    // age=6/7/10.
    for (void*& p : o) {
        p = slab_cache_alloc_plain(s, alloc_kernel);
        tick_count = 1004;
    }
    void* other = slab_cache_alloc_plain(s, alloc_kernel);
    tick_count = 1010;
    // The owner record keeps the stack from the allocation site outwards, not the allocator's.
    EXPECT_EQ(track(s, o[0], 0)->stack[0], track(s, o[0], 0)->caller);
    EXPECT_NE(track(s, o[0], 0)->stack[1], nullptr);
    void* loop_site = track(s, o[0], 0)->caller;
    void* single_site = track(s, other, 0)->caller;
    // Two call sites are needed for two lines; with equal callers the four objects would fall into
    // one group.
    ASSERT_NE(loop_site, single_site);
    std::string pid = std::to_string(self->id_number);
    auto lines = [&](const std::string& loop_name, const std::string& single_name) {
        std::string loop_line = "      3 " + loop_name + " age=6/7/10 pid=" + pid + "\n";
        std::string single_line = "      1 " + single_name + " age=6 pid=" + pid + "\n";
        // Sorted by caller address, whatever is shown of it.
        return uptr(loop_site) < uptr(single_site) ? loop_line + single_line : single_line + loop_line;
    };
    EXPECT_EQ(show(s, "alloc_calls"), lines(hex(uptr(loop_site)), hex(uptr(single_site))));
    become(1000, 1000, false);
    EXPECT_EQ(show(s, "alloc_calls"), lines("0x00000000", "0x00000000"));
    become(0, 0, true);

    // A reused object's free record names where it was last freed; the others were never freed.
    cache_object_free(s, o[2]);
    void* again = slab_cache_alloc_plain(s, alloc_kernel);
    // The object freed last is handed out first. The test stops if that fails, as the free record
    // read next must belong to an object in use.
    ASSERT_EQ(again, o[2]);
    void* free_site = track(s, o[2], 1)->caller;
    cpu_online_word = 3;  // with several CPUs online the lines name them
    // The lines cover objects in use, grouped by their free record. Three were never freed: their
    // record is all zero, so the age is 1010 - 0 and the null caller sorts first. The reused one
    // was freed at tick 1010, hence age 0.
    EXPECT_EQ(show(s, "free_calls"), "      3 <not-available> age=1010 pid=0 cpus=0\n      1 " +
                                         hex(uptr(free_site)) + " age=0 pid=" + pid + " cpus=0\n");
    cpu_online_word = 1;
    for (void* p : {o[0], o[1], o[2], other}) cache_object_free(s, p);
    // With every object freed there is nothing to group, and the text says so instead of being
    // empty.
    EXPECT_EQ(show(s, "alloc_calls"), "No data\n");
    slab_cache_destroy(s);
    tick_count = saved_ticks;
}

TEST_F(listing_test, a_constructor_shows_as_zero_to_others) {
    slab_cache_record* c = slab_cache_create("with-ctor", 64, 0, 0, ctor_nothing);
    EXPECT_EQ(show(c, "ctor"), hex(uptr(&ctor_nothing)) + "\n");
    become(1000, 1000, false);
    EXPECT_EQ(show(c, "ctor"), "0x00000000\n");
    slab_cache_destroy(c);
}

TEST_F(listing_test, the_linear_window_summary_gives_both_entry_sizes_in_kilobytes) {
    u32 saved[4];
    memcpy(saved, direct_map_page_counts, sizeof saved);
    // Index 1 counts 4 KB entries and index 2 counts 2 MB entries: 1536 * 4 = 6144 kB and 445 *
    // 2048 = 911360 kB. The counts are global, so the saved values go back at the end.
    direct_map_page_counts[1] = 1536;  // three split 2 MB entries
    direct_map_page_counts[2] = 445;
    char buf[256];
    text_iterator it{};
    it.buffer = buf;
    it.size = sizeof buf;
    EXPECT_EQ(direct_map_summary_show(&it), 0);
    EXPECT_EQ(std::string(buf, it.count),
              "Linear map in 4 KB pages:     6144 kB\nLinear map in 2 MB pages:   911360 kB\n");
    memcpy(direct_map_page_counts, saved, sizeof saved);
}

}  // namespace
}  // namespace kern
