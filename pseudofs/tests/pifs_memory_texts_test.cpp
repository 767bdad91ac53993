// The memory texts on a fake node: the statistics file's 81 lines taken in one snapshot (the
// sector events halved, negative counters shown as 0, the end of file after the last line),
// and the free-block, block-type and zone texts agreeing with the zones they describe.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "memory/host/testing/fake_node.h"
#include "memory/pages/memory_stats.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "pseudofs/pifs_system.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// One buffer serves all renders here, and a fresh iterator writes it from the start again, so a
// text has to be copied into a string before the next one is made.
char buffer[1 << 16];

text_iterator fresh() {
    text_iterator it{};
    it.buffer = buffer;
    it.size = sizeof(buffer);
    return it;
}

std::string render(int (*show)(text_iterator*, void*)) {
    text_iterator it = fresh();
    EXPECT_EQ(show(&it, nullptr), 0);
    return std::string(buffer, it.count);
}

// Every line of the statistics file from `position` on, as one read would render them.
std::vector<std::string> statistics_from(u64 position) {
    text_iterator it = fresh();
    std::vector<std::string> lines;
    void* r = pifs_memory_statistics_ops.start(&it, &position);
    // Start and next can hand back null at the end or an error pointer on failure. Either one ends
    // the loop, and stop then gets whatever ended it, so it is called on both ways out.
    while (r && !is_err(r)) {
        it.count = 0;
        EXPECT_EQ(pifs_memory_statistics_ops.show(&it, r), 0);
        lines.emplace_back(buffer, it.count);
        r = pifs_memory_statistics_ops.next(&it, r, &position);
    }
    pifs_memory_statistics_ops.stop(&it, r);
    EXPECT_EQ(it.private_data, nullptr) << "the snapshot is freed at the end of the read";
    return lines;
}

// The space added to the name makes it match whole: asking for "nr_dirty" does not take the line
// of "nr_dirty_threshold". A missing name fails the test and yields 0.
unsigned long value_of(const std::vector<std::string>& lines, const std::string& name) {
    for (auto& l : lines)
        if (l.compare(0, name.size() + 1, name + " ") == 0) return std::stoul(l.substr(name.size() + 1));
    ADD_FAILURE() << "no line " << name;
    return 0;
}

// getline drops the newline and gives nothing after the last one, so a text of two finished lines
// makes two elements and no empty third. This is what lets the number of lines be compared with
// the number of zones.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class memory_texts_test : public fake_slab_test {};

TEST_F(memory_texts_test, statistics_are_81_named_lines_ending_in_end_of_file) {
    std::vector<std::string> lines = statistics_from(0);
    ASSERT_EQ(lines.size(), 81u);
    std::set<std::string> names;
    for (auto& l : lines) {
        ASSERT_EQ(l.back(), '\n') << l;
        size_t space = l.find(' ');
        ASSERT_NE(space, std::string::npos) << l;
        names.insert(l.substr(0, space));
        EXPECT_NO_THROW(std::stoul(l.substr(space + 1))) << l;
    }
    EXPECT_EQ(names.size(), 81u) << "every name once";
    EXPECT_EQ(lines[0].rfind("nr_free_pages ", 0), 0u);
    EXPECT_EQ(lines[27].rfind("nr_dirty_threshold ", 0), 0u);
    EXPECT_EQ(lines[28].rfind("nr_dirty_background_threshold ", 0), 0u);
    EXPECT_EQ(lines[29].rfind("pgpgin ", 0), 0u);
    EXPECT_EQ(lines[29 + ev_unevictable_scanned].rfind("unevictable_pgs_scanned ", 0), 0u);
    EXPECT_EQ(lines[80].rfind("unevictable_pgs_mlockfreed ", 0), 0u);
    // A read that starts at the last line sees only it; one past it sees the end of file.
    EXPECT_EQ(statistics_from(80), std::vector<std::string>{lines[80]});
    EXPECT_TRUE(statistics_from(81).empty());
}

TEST_F(memory_texts_test, statistics_halve_sectors_and_show_negative_counters_as_zero) {
    std::vector<std::string> before = statistics_from(0);
    memory_event_add(ev_sectors_in, 10);
    memory_event_add(ev_sectors_out, 7);
    memory_event_add(ev_unevictable_scanned, 3);
    zone_record* z = &memory_node.zones[zone_normal];
    long writeback = global_stat_read(stat_writeback);
    // Takes the sum to -5 whatever it was: from 2, adding -2 - 5 = -7 leaves -5. The same amount
    // is added back as soon as the text is taken, before the checks run.
    zone_counter_add(z, stat_writeback, -writeback - 5);
    std::vector<std::string> after = statistics_from(0);
    zone_counter_add(z, stat_writeback, writeback + 5);
    // Sectors of 512 bytes are shown as KB: 10 more sectors are 5 KB more.
    EXPECT_EQ(value_of(after, "pgpgin") - value_of(before, "pgpgin"), 5u);
    // The total is halved, not the added amount, so an odd 7 moves the line by 3 or 4 depending on
    // the old total: 0 to 7 gives 3, 1 to 8 gives 4. The check therefore uses the sum itself,
    // while the even 10 above is good for a difference.
    EXPECT_EQ(value_of(after, "pgpgout"), (memory_event_sum(ev_sectors_out)) / 2);
    EXPECT_EQ(value_of(after, "unevictable_pgs_scanned") - value_of(before, "unevictable_pgs_scanned"), 3u);
    EXPECT_EQ(value_of(after, "nr_writeback"), 0u);
}

TEST_F(memory_texts_test, free_blocks_and_block_types_agree_with_the_zones) {
    std::vector<std::string> free_lines = split_lines(render(pifs_free_blocks_show));
    std::vector<std::string> type_text = split_lines(render(pifs_block_types_show));
    ASSERT_GE(type_text.size(), 2u);
    EXPECT_EQ(type_text[0], "Page block order: 9");
    EXPECT_EQ(type_text[1], "Pages per block:  512");
    size_t populated = 0, line = 0;
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        populated++;
        ASSERT_LT(line, free_lines.size());
        // The words of a line are "Node", "0,", "zone" and the zone's name, so comma receives the
        // node number with its comma, and the counts per order follow.
        std::istringstream in(free_lines[line++]);
        std::string node, comma, zone, name;
        in >> node >> comma >> zone >> name;
        EXPECT_EQ(name, z.name);
        for (int o = 0; o < order_count; o++) {
            // Preset to a value that no real count has: reading past the last column leaves n as
            // it is, so a line short of a column fails instead of passing for a zero count.
            u32 n = ~0u;
            in >> n;
            EXPECT_EQ(n, z.free_area[o].count) << z.name << " order " << o;
        }
        // The block-type line of the zone counts every 512-frame block it spans once.
        std::string prefix = "Node 0, zone " + std::string(8 - std::min<size_t>(8, name.size()), ' ') + name + " ";
        u32 blocks = 0, want = 0;
        // Stepping 512 frames from first_pfn counts a partial last block too: 1300 spanned frames
        // give starts at offsets 0, 512 and 1024, so 3 blocks, unless page_frame_limit cuts the
        // walk sooner.
        for (u32 pfn = z.first_pfn; pfn < z.first_pfn + z.spanned_pages && pfn < page_frame_limit;
             pfn += page_block_pages)
            want++;
        bool found = false;
        for (auto& l : type_text) {
            if (l.rfind(prefix, 0) != 0 || l.find("type") != std::string::npos) continue;
            std::istringstream counts(l.substr(prefix.size()));
            for (u32 c; counts >> c;) blocks += c;
            found = true;
        }
        EXPECT_TRUE(found) << prefix;
        EXPECT_EQ(blocks, want) << z.name;
    }
    EXPECT_EQ(free_lines.size(), populated);
    // Five type lines per populated zone, each with eleven counts.
    size_t type_lines = 0;
    for (auto& l : type_text)
        if (l.find(", type ") != std::string::npos) type_lines++;
    EXPECT_EQ(type_lines, 5 * populated);
}

TEST_F(memory_texts_test, zone_information_shows_each_counter_and_this_cpu) {
    std::string text = render(pifs_zone_info_show);
    zone_record* z = &memory_node.zones[zone_normal];
    // Zone names are set right in eight columns, so "Normal" gets two spaces before it. The text
    // before the heading is cut off below, so that earlier zones cannot answer for this one.
    size_t at = text.find(std::string("zone ") + std::string(8 - std::string(z->name).size(), ' ') + z->name + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    std::string own = text.substr(at);
    EXPECT_NE(own.find("  pages free     " + std::to_string(zone_stat_read(z, stat_free_pages)) + "\n"),
              std::string::npos);
    EXPECT_NE(own.find("        present  " + std::to_string(z->present_pages) + "\n"), std::string::npos);
    EXPECT_NE(own.find("    nr_inactive_file "), std::string::npos);
    EXPECT_NE(own.find("    nr_anon_transparent_hugepages "), std::string::npos);
    EXPECT_NE(own.find("    cpu: 0\n"), std::string::npos);
    EXPECT_NE(own.find("  start_pfn:         " + std::to_string(z->first_pfn) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kern
