// The allocator on mounted mke2fs volumes (1 and 4 KiB blocks, a stripe): allocations and
// frees through handles, freed clusters held until their commit, preallocations, trim against
// the device's discard log, fenced metadata and double frees; then e2fsck and dumpe2fs agree
// with the buddy picture.
#include <gtest/gtest.h>

// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <random>
#include <set>

#include "ext4/alloc/e4_alloc_trace.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/tests/e4_fixture.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

using ranges = std::vector<std::pair<u64, u64>>;  // first, last block

struct group_free {
    u64 count = 0;
    ranges free;
};

std::map<u32, group_free> dumpe2fs_free(const std::string& image) {
    std::map<u32, group_free> out;
    std::string text = shell_output("dumpe2fs " + image + " 2>/dev/null");
    std::regex head(R"(Group (\d+): \(Blocks)"), count(R"(\n  (\d+) free (blocks|clusters))"),
        list(R"(\n  Free blocks: ([^\n]*))");
    std::vector<std::pair<u32, size_t>> at;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it)
        at.push_back({u32(std::stoul((*it)[1])), size_t(it->position())});
    for (size_t i = 0; i < at.size(); ++i) {
        size_t end = i + 1 < at.size() ? at[i + 1].second : text.size();
        std::string part = text.substr(at[i].second, end - at[i].second);
        group_free& g = out[at[i].first];
        std::smatch m;
        if (std::regex_search(part, m, count))
            g.count = std::stoull(m[1]);
        if (std::regex_search(part, m, list)) {
            std::stringstream items(m[1].str());
            std::string item;
            while (std::getline(items, item, ',')) {
                item = trim(item);
                if (item.empty())
                    continue;
                size_t dash = item.find('-');
                u64 a = std::stoull(item.substr(0, dash));
                u64 b = dash == std::string::npos ? a : std::stoull(item.substr(dash + 1));
                g.free.push_back({a, b});
            }
        }
    }
    return out;
}

class e4_mb_volume : public e4_test {
protected:
    inode_record* root() { return m->sb->root->inode; }
    int commit() { return fs4->journal ? e4_commit_force(m->sb) : 0; }

    // Every group's free ranges as the buddy's bitmap copy has them, after every group was
    // loaded and every unused preallocation given back.
    std::map<u32, ranges> buddy_free() {
        std::map<u32, ranges> out;
        for (u32 g = 0; g < fs4->groups; ++g) {
            e4_mb_group_prealloc_drain(m->sb, g, ~0u);
            e4_mb_buddy_handle b;
            EXPECT_EQ(e4_mb_buddy_load(m->sb, g, &b), 0);
            u32 n = e4_group_cluster_count(fs4, g);
            u64 base = e4_group_first_block(fs4, g);
            ranges& r = out[g];
            s32 free = 0;
            for (u32 c = e4_mb_next_zero(b.bitmap, n, 0); c < n;) {
                u32 e = e4_mb_next_set(b.bitmap, n, c);
                r.push_back({base + c, base + e - 1});
                free += s32(e - c);
                c = e4_mb_next_zero(b.bitmap, n, e);
            }
            EXPECT_EQ(b.info->free, free) << "group " << g;
            e4_mb_buddy_unload(&b);
        }
        return out;
    }
    // After unmounting: e2fsck finds nothing, and every group's free ranges and count in
    // dumpe2fs are the buddy's.
    void expect_disk_matches(const std::map<u32, ranges>& buddy) {
        finish4();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        auto disk = dumpe2fs_free(s.image);
        ASSERT_EQ(disk.size(), buddy.size());
        for (auto& [g, r] : buddy) {
            EXPECT_EQ(disk[g].free, r) << "group " << g;
            u64 n = 0;
            for (auto& [a, b] : disk[g].free)
                n += b - a + 1;
            EXPECT_EQ(disk[g].count, n) << "group " << g;
        }
    }
    u64 alloc(journal2_handle* h, u64 goal, u32 len, u32 flags, u32* got = nullptr, int* errp = nullptr,
              u32 logical = 0) {
        int err = 0;
        e4_alloc_request req{root(), goal, len, flags, logical};
        u64 b = e4_alloc_blocks(h, &req, &err);
        if (got)
            *got = req.length;
        if (errp)
            *errp = err;
        else
            EXPECT_EQ(err, 0);
        return b;
    }
};

// Recipes: 1 and 4 KiB blocks, with and without a journal, and a stripe.
struct recipe {
    const char* mk;
    u64 blocks;
    const char* options;
};
const recipe recipes[] = {
    {"-t ext4 -O ^metadata_csum -b 1024", 32768, "errors=continue"},
    {"-t ext4 -O ^metadata_csum -b 4096", 16384, "errors=continue"},
    {"-t ext4 -O ^metadata_csum,^has_journal -b 4096", 16384, "errors=continue"},
    {"-t ext4 -O ^metadata_csum -b 4096 -E stride=4,stripe_width=16", 16384, "errors=continue"},
};

// Mixed metadata and data allocations and frees, held frees committed, unused
// preallocations given back: the on-disk bitmaps and counts are the buddy's, and the checker
// finds nothing.
TEST_F(e4_mb_volume, allocations_and_frees_leave_the_disk_equal_to_the_buddy) {
    for (const recipe& r : recipes) {
        SCOPED_TRACE(r.mk);
        finish4();
        ASSERT_TRUE(s.make(r.mk, r.blocks));
        ASSERT_EQ(mount4(r.options), 0) << e2_log_text;
        std::vector<std::pair<u64, u32>> taken;
        std::mt19937 rng(7);
        for (int round = 0; round < 6; ++round) {
            journal2_handle* h = e4_handle_start(m->sb, 200);
            ASSERT_FALSE(is_err(h));
            for (int i = 0; i < 12; ++i) {
                u32 got = 0;
                u32 len = 1 + rng() % 40;
                u32 flags = i % 3 ? u32(mb_data) : 0;
                u64 goal = e4_group_first_block(fs4, rng() % fs4->groups);
                u64 b = alloc(h, goal, len, flags, &got, nullptr, u32(rng() % 5000));
                ASSERT_NE(b, 0u);
                ASSERT_GT(got, 0u);
                EXPECT_TRUE(e4_data_range_valid(fs4, b, got));
                for (auto& [tb, tl] : taken)
                    ASSERT_TRUE(b + got <= tb || tb + tl <= b) << "handed out twice: " << b;
                taken.push_back({b, got});
            }
            // Give back about half.
            for (size_t i = 0; i < taken.size();) {
                if (rng() % 2) {
                    ASSERT_EQ(e4_blocks_free(h, root(), taken[i].first, taken[i].second, 0), 0);
                    taken.erase(taken.begin() + long(i));
                } else {
                    ++i;
                }
            }
            ASSERT_EQ(E4_HANDLE_STOP(h), 0);
            if (round % 2) {
                ASSERT_EQ(commit(), 0);
            }
        }
        journal2_handle* h = e4_handle_start(m->sb, 200);
        for (auto& [b, l] : taken)
            ASSERT_EQ(e4_blocks_free(h, root(), b, l, 0), 0);
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);
        ASSERT_EQ(commit(), 0);
        expect_disk_matches(buddy_free());
    }
}

// With a journal, freed clusters stay out of use until the freeing transaction commits; two
// adjacent frees in one transaction are one held record.
TEST_F(e4_mb_volume, freed_clusters_wait_for_the_commit) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024", 16384));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    u64 a = alloc(h, 0, 16, 0, &got);
    ASSERT_EQ(got, 16u);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);

    u32 group = 0, off = 0;
    e4_block_to_group_offset(fs4, a, &group, &off);
    e4_mb_group_info* g = e4_mb_group(fs4, group);
    h = e4_handle_start(m->sb, 64);
    ASSERT_EQ(e4_blocks_free(h, root(), a, 8, 0), 0);
    ASSERT_EQ(e4_blocks_free(h, root(), a + 8, 8, 0), 0);
    ASSERT_NE(g->freed_root.node, nullptr);
    EXPECT_EQ(rbtree_next(rbtree_first(&g->freed_root)), nullptr);  // merged into one
    auto* fe = container_of(rbtree_first(&g->freed_root), e4_mb_freed_extent, node);
    EXPECT_EQ(fe->start, s32(off));
    EXPECT_EQ(fe->count, 16);
    // Not handed out again in this transaction, even asked for by its address.
    for (int i = 0; i < 4; ++i) {
        u64 b = alloc(h, a, 16, 0, &got);
        EXPECT_TRUE(b + got <= a || b >= a + 16) << b;
        ASSERT_EQ(e4_blocks_free(h, root(), b, got, 0), 0);
    }
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    EXPECT_TRUE(rbtree_empty(&g->freed_root));
    h = e4_handle_start(m->sb, 64);
    EXPECT_EQ(alloc(h, a, 16, mb_try_goal, &got), a);  // back once committed
    EXPECT_EQ(got, 16u);
    ASSERT_EQ(e4_blocks_free(h, root(), a, 16, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    expect_disk_matches(buddy_free());
}

// A second free of clusters already waiting for their commit is reported and changes no
// count; a free into the inode table is refused and lets go of the bitmap.
TEST_F(e4_mb_volume, double_and_metadata_frees_are_refused) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024", 16384));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    u64 a = alloc(h, 0, 8, 0, &got);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    u32 group = 0, off = 0;
    e4_block_to_group_offset(fs4, a, &group, &off);
    block_buffer* db = nullptr;
    e4_disk_group_desc* d = e4_group_desc_get(fs4, group, &db);
    u32 before = e4_gd_free_clusters(fs4, d);
    h = e4_handle_start(m->sb, 64);
    ASSERT_EQ(e4_blocks_free(h, root(), a, 8, 0), 0);
    e2_log_text.clear();
    e4_blocks_free(h, root(), a + 4, 2, 0);  // inside the waiting range
    e4_blocks_free(h, root(), a + 6, 4, 0);  // overlapping its end
    EXPECT_NE(e2_log_text.find("to-be-freed"), std::string::npos) << e2_log_text;
    EXPECT_EQ(e4_gd_free_clusters(fs4, d), before + 8);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);

    // Into the inode table, the caller saying the range is valid.
    u64 table = e4_gd_inode_table(fs4, d);
    block_buffer* bb = e4_block_bitmap_read(fs4, group);
    ASSERT_NE(bb, nullptr);
    s32 refs = bb->count;
    h = e4_handle_start(m->sb, 64);
    EXPECT_EQ(e4_blocks_free(h, root(), table + 1, 2, e4_free_validated), -eio);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    EXPECT_EQ(bb->count, refs);
    EXPECT_EQ(e4_gd_free_clusters(fs4, d), before + 8);
    buffer_release(bb);
    // Given back straight to the buddy, a range half free already counts only its used half.
    e4_mb_buddy_handle bh;
    ASSERT_EQ(e4_mb_buddy_load(m->sb, group, &bh), 0);
    e4_group_lock(fs4, group);
    u32 c = 1;
    while (!e4_mb_test(bh.bitmap, c - 1) || e4_mb_test(bh.bitmap, c) || e4_mb_test(bh.bitmap, c + 1))
        ++c;
    s32 free = bh.info->free;
    EXPECT_EQ(e4_mb_buddy_free(nullptr, &bh, c - 1, 3), 1);
    EXPECT_EQ(bh.info->free, free + 1);
    e4_mb_extent back{0, s32(c - 1), group, 1};
    e4_mb_buddy_mark_used(&bh, &back);
    e4_group_unlock(fs4, group);
    e4_mb_buddy_unload(&bh);
    // (Block a+8 and a+9 were never allocated: the second overlapping free changed nothing.)
    fs4->disk->state &= u16(~ext_state_errors);
    fs4->mount_state &= u16(~e4_state_errors);
    expect_disk_matches(buddy_free());
}

// Inode-table blocks marked free on disk (descriptor counts agreeing) are found by the
// search, fenced off again by the system-zone check, and the search goes on elsewhere; the
// fenced clusters leave the descriptor's count in the same handle.
TEST_F(e4_mb_volume, metadata_marked_free_is_fenced_and_counted) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^flex_bg -b 1024", 16384));
    std::string table = s.debugfs("stats");
    std::smatch mt;
    std::regex tab(R"(Inode table at (\d+)-(\d+))");
    std::string all = shell_output("dumpe2fs " + s.image + " 2>/dev/null");
    ASSERT_TRUE(std::regex_search(all, mt, tab));
    u64 it = std::stoull(mt[1]);
    // Freed behind the volume's back: bitmap and counts say free.
    auto before = dumpe2fs_free(s.image);
    shell_output("debugfs -w -R 'freeb " + std::to_string(it + 10) + " 6' " + s.image + " 2>&1");
    shell_output("debugfs -w -R 'set_bg 0 free_blocks_count " + std::to_string(before[0].count + 6) + "' " +
                 s.image + " 2>&1");
    e4_disk_superblock sbd = s.superblock();
    shell_output("debugfs -w -R 'ssv free_blocks_count " + std::to_string(e4_sb_free_blocks64(&sbd) + 6) + "' " +
                 s.image + " 2>&1");
    ASSERT_EQ(dumpe2fs_free(s.image)[0].count, before[0].count + 6);
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    e2_log_text.clear();
    u64 b = alloc(h, it + 10, 6, mb_try_goal, &got);
    EXPECT_NE(e2_log_text.find("overlap fs metadata"), std::string::npos) << e2_log_text;
    EXPECT_TRUE(e4_data_range_valid(fs4, b, got));
    ASSERT_EQ(e4_blocks_free(h, root(), b, got, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    fs4->disk->state &= u16(~ext_state_errors);
    fs4->mount_state &= u16(~e4_state_errors);
    expect_disk_matches(buddy_free());
}

// Small data requests share this CPU's locality-group records; a list that grows past eight
// live records is trimmed back to five, keeping those in use.
TEST_F(e4_mb_volume, locality_group_list_is_trimmed_from_nine_to_five) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^has_journal -b 4096", 16384));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    e4_mb_locality_group* lg = &fs4->mb->lgs[0];
    u32 group = 0;
    e4_mb_buddy_handle b;
    ASSERT_EQ(e4_mb_buddy_load(m->sb, group, &b), 0);
    s32 free_before = b.info->free;
    // Nine records of 40 free clusters each (list 5), as allocations would have left them.
    std::vector<e4_mb_prealloc*> pas;
    e4_mb_context ac{};
    ac.fs = fs4;
    ac.sb = m->sb;
    for (int i = 0; i < 9; ++i) {
        auto* pa = static_cast<e4_mb_prealloc*>(sized_alloc(sizeof(e4_mb_prealloc), alloc_kernel | alloc_zero));
        list_init(&pa->owner_link);
        list_init(&pa->tmp_link);
        spinlock_init(&pa->lock, "test_pa");
        e4_mb_extent ex{};
        e4_group_lock(fs4, group);
        u32 c = e4_mb_next_zero(b.bitmap, fs4->clusters_per_group, 0);
        while (e4_mb_extent_find(&b, c, 40, &ex) < 40)
            c = e4_mb_next_zero(b.bitmap, fs4->clusters_per_group, c + u32(ex.len));
        ex.len = 40;
        e4_mb_buddy_mark_used(&b, &ex);
        pa->physical = e4_group_first_block(fs4, group) + c;
        pa->len = pa->free = 40;
        pa->kind = e4_pa_group;
        pa->lg = lg;
        pa->owner_lock = &lg->list_lock;
        pa->count = i == 0 ? 1 : 0;  // the first in use
        list_add(&pa->group_link, &b.info->prealloc_list);
        e4_group_unlock(fs4, group);
        e4_mb_prealloc_add_trim(&ac, pa);
        pas.push_back(pa);
    }
    u32 live = 0;
    for (list_node* l = lg->lists[5].next; l != &lg->lists[5]; l = l->next)
        ++live;
    EXPECT_EQ(live, 5u);
    bool first_kept = false;
    for (list_node* l = lg->lists[5].next; l != &lg->lists[5]; l = l->next)
        first_kept |= container_of(l, e4_mb_prealloc, owner_link) == pas[0];
    EXPECT_TRUE(first_kept);
    EXPECT_EQ(b.info->free, free_before - 5 * 40);
    // Giving back the rest (the one in use once its user lets go) restores the group.
    pas[0]->count = 0;
    EXPECT_EQ(e4_mb_group_prealloc_drain(m->sb, group, ~0u), 5u * 40);
    EXPECT_EQ(b.info->free, free_before);
    e4_mb_buddy_unload(&b);
    expect_disk_matches(buddy_free());
}

// Data requests of a regular file keep the surplus of their window as the file's
// preallocation; the next block comes from it, and dropping the file's preallocations gives
// the rest back.
TEST_F(e4_mb_volume, file_preallocation_serves_the_next_blocks) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^has_journal -b 4096", 16384));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    inode_record* f = root();
    u16 mode = f->mode;
    f->mode = u16((mode & ~inode_mode_type_mask) | inode_mode_regular);  // seen as a file
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    u64 free_before = u64(batched_counter_sum(&fs4->free_clusters));
    u64 first = alloc(h, 0, 4, mb_data, &got, nullptr, 100);
    ASSERT_EQ(got, 4u);
    e4_inode_mem* ei = e4_i(f);
    ASSERT_FALSE(list_empty(&ei->prealloc_list));
    auto* pa = container_of(ei->prealloc_list.next, e4_mb_prealloc, owner_link);
    EXPECT_EQ(pa->kind, e4_pa_inode);
    EXPECT_LE(pa->logical, 100u);
    EXPECT_EQ(first, pa->physical + (100 - pa->logical));
    s32 left = pa->free;
    u64 next = alloc(h, 0, 3, mb_data, &got, nullptr, 104);
    EXPECT_EQ(next, first + 4);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(pa->free, left - 3);
    // Only what was handed out left the free count.
    EXPECT_EQ(u64(batched_counter_sum(&fs4->free_clusters)), free_before - 7);
    e4_discard_inode_prealloc(f);
    EXPECT_TRUE(list_empty(&ei->prealloc_list));
    ASSERT_EQ(e4_blocks_free(h, root(), first, 7, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    f->mode = mode;
    expect_disk_matches(buddy_free());
}

// Trim: the device sees a discard for each free run of at least the minimum, inside the free
// space; a second trim with the same minimum skips the groups already trimmed; bad ranges.
TEST_F(e4_mb_volume, trim_discards_free_runs_only) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024 -E nodiscard", 32768));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    u64 a = alloc(h, 3000, 64, 0, &got);
    ASSERT_EQ(e4_blocks_free(h, root(), a + 10, 5, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    auto buddy = buddy_free();
    disk->log.clear();
    e4_trim_range r{0, u64(e4_blocks_count(fs4)) * fs4->block_size, 8 * 1024};
    ASSERT_EQ(e4_trim(m->sb, &r), 0);
    u64 sectors = 0;
    std::set<u64> starts;
    for (auto& e : disk->log) {
        if (e.kind != file_block_log_entry::discard)
            continue;
        sectors += e.sectors;
        u64 first = e.sector / 2, last = (e.sector + e.sectors) / 2 - 1;
        EXPECT_GE(last - first + 1, 8u);
        bool inside = false;
        for (auto& [g, rs] : buddy)
            for (auto& [x, y] : rs)
                inside |= first >= x && last <= y;
        EXPECT_TRUE(inside) << first << "-" << last;
        starts.insert(first);
    }
    EXPECT_GT(sectors, 0u);
    EXPECT_EQ(r.length, sectors * 512);
    EXPECT_EQ(starts.count(a + 10), 0u);  // 5 free blocks: below the minimum
    disk->log.clear();
    e4_trim_range again{0, u64(e4_blocks_count(fs4)) * fs4->block_size, 8 * 1024};
    ASSERT_EQ(e4_trim(m->sb, &again), 0);
    EXPECT_EQ(again.length, 0u);
    EXPECT_TRUE(disk->log.empty());
    e4_trim_range shorter{0, 512, 0};
    EXPECT_EQ(e4_trim(m->sb, &shorter), -einval);
    e4_trim_range past{u64(e4_blocks_count(fs4)) * 1024, 4096, 0};
    EXPECT_EQ(e4_trim(m->sb, &past), -einval);
    e4_trim_range big_min{0, 1u << 20, u64(fs4->clusters_per_group + 1) * 1024};
    EXPECT_EQ(e4_trim(m->sb, &big_min), -einval);
    e4_trim_range before_data{0, 1024, 0};
    EXPECT_EQ(e4_trim(m->sb, &before_data), 0);
    EXPECT_EQ(before_data.length, 0u);
    h = e4_handle_start(m->sb, 64);
    ASSERT_EQ(e4_blocks_free(h, root(), a, 10, 0), 0);
    ASSERT_EQ(e4_blocks_free(h, root(), a + 15, 49, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    expect_disk_matches(buddy_free());
}

// Allocating until the volume is full ends with -28 and nothing handed out twice.
TEST_F(e4_mb_volume, a_full_volume_answers_no_space) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^has_journal -b 4096 -m 0", 2048));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    std::vector<std::pair<u64, u32>> taken;
    int err = 0;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    for (int i = 0; i < 10000; ++i) {
        u32 got = 0;
        u64 b = alloc(h, 0, 37, i % 2 ? u32(mb_data) : 0, &got, &err, u32(i * 40));
        if (err)
            break;
        for (auto& [tb, tl] : taken)
            ASSERT_TRUE(b + got <= tb || tb + tl <= b);
        taken.push_back({b, got});
    }
    EXPECT_EQ(err, -enospc);
    EXPECT_EQ(batched_counter_sum(&fs4->free_clusters), 0);
    for (auto& [b, l] : taken)
        ASSERT_EQ(e4_blocks_free(h, root(), b, l, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    expect_disk_matches(buddy_free());
}

// The statistics line of a group: a header before group 0, its counts, and 0 for the orders a
// 1 KiB-block group cannot have (12 and 13).
TEST_F(e4_mb_volume, statistics_line_of_a_group) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024", 16384));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    char line[512];
    u32 n = e4_mb_group_line(m->sb, 0, line, sizeof line);
    std::string text(line, n);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    std::string row = text.substr(text.find('\n') + 1);
    std::istringstream in(row.substr(row.find(':') + 1));
    s32 free = 0, frags = 0, first = 0;
    std::string bracket;
    in >> free >> frags >> first >> bracket;
    EXPECT_EQ(free, e4_mb_group(fs4, 0)->free);
    std::vector<s32> counters(14);
    for (s32& c : counters)
        in >> c;
    s64 sum = 0;
    for (u32 k = 0; k < 14; ++k)
        sum += s64(counters[k]) << k;
    EXPECT_EQ(sum, free);
    EXPECT_EQ(counters[12], 0);
    EXPECT_EQ(counters[13], 0);
    n = e4_mb_group_line(m->sb, 1, line, sizeof line);
    EXPECT_EQ(std::string(line, n).find("group"), std::string::npos);  // no header after group 0
}

// Blocks handed to a group (as a grown group's are) become free at once, counted by the bits
// that were set; a range already free is reported and counts nothing; metadata is refused.
TEST_F(e4_mb_volume, blocks_added_to_a_group) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^has_journal -b 1024", 16384));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    u64 a = alloc(h, 0, 8, 0, &got);
    ASSERT_EQ(got, 8u);
    u32 group = 0, off = 0;
    e4_block_to_group_offset(fs4, a, &group, &off);
    e4_disk_group_desc* d = e4_group_desc_get(fs4, group, nullptr);
    u32 before = e4_gd_free_clusters(fs4, d);
    EXPECT_EQ(e4_group_blocks_add(h, m->sb, a, 8), 0);
    EXPECT_EQ(e4_gd_free_clusters(fs4, d), before + 8);
    e2_log_text.clear();
    EXPECT_EQ(e4_group_blocks_add(h, m->sb, a, 4), 0);
    EXPECT_NE(e2_log_text.find("already cleared"), std::string::npos);
    EXPECT_EQ(e4_gd_free_clusters(fs4, d), before + 8);
    EXPECT_EQ(e4_group_blocks_add(h, m->sb, e4_gd_inode_table(fs4, d), 2), -einval);
    EXPECT_EQ(e4_group_blocks_add(h, m->sb, a, fs4->blocks_per_group), -einval);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    fs4->disk->state &= u16(~ext_state_errors);
    fs4->mount_state &= u16(~e4_state_errors);
    expect_disk_matches(buddy_free());
}

// The allocator's trace points at their operations, read through probes of our own: a
// request and what it got, the search's result, a group's bitmap copy and buddy built on first
// use, a free and its group run, every discard of a trim equal to one the device saw, and a
// file's preallocation made and given back run by run.
namespace sites {
struct seen {
    std::string event;
    std::vector<u64> v;
};
std::vector<seen> log;
void request(void*, const e4_alloc_request* q) { log.push_back({"request", {q->goal, q->length}}); }
void allocated(void*, const e4_alloc_request* q, u64 block) { log.push_back({"allocated", {block, q->length}}); }
void result(void*, const e4_mb_context* ac) {
    log.push_back({"result", {ac->best.group, u64(ac->best.start), u64(ac->best.len)}});
}
void group(void* name, const superblock_record*, u32 g) { log.push_back({static_cast<const char*>(name), {g}}); }
void freed(void*, const inode_record* i, u64 block, u32 count, s32) {
    log.push_back({"free", {i->number, block, count}});
}
void run(void* name, const superblock_record*, const inode_record* i, u32 g, s32 start, s32 len) {
    log.push_back({static_cast<const char*>(name), {i ? i->number : 0, g, u64(start), u64(len)}});
}
void discard(void*, const superblock_record*, u64 block, u64 count) { log.push_back({"discard", {block, count}}); }
void trim(void* name, const superblock_record*, u32 g, s32 start, s32 len) {
    log.push_back({static_cast<const char*>(name), {g, u64(start), u64(len)}});
}
void pa_new(void*, const e4_mb_context*, const e4_mb_prealloc* pa) {
    log.push_back({"pa_new", {pa->physical, u64(pa->len), pa->logical}});
}
void pa_discard(void*, const inode_record* i) { log.push_back({"pa_discard", {i->number}}); }
void pa_release(void*, const e4_mb_prealloc*, u64 block, u32 count) { log.push_back({"pa_release", {block, count}}); }

template <typename F>
void* fn(F f) { return reinterpret_cast<void*>(f); }
const struct {
    const char* point;
    void* probe;
    const char* name;
} probes[] = {
    {"e4_ev_blocks_request", fn(request), nullptr},
    {"e4_ev_blocks_allocated", fn(allocated), nullptr},
    {"e4_ev_allocator_result", fn(result), nullptr},
    {"e4_ev_allocator_bitmap_load", fn(group), "bitmap_load"},
    {"e4_ev_allocator_buddy_load", fn(group), "buddy_load"},
    {"e4_ev_blocks_free", fn(freed), nullptr},
    {"e4_ev_allocator_free", fn(run), "allocator_free"},
    {"e4_ev_allocator_discard", fn(run), "allocator_discard"},
    {"e4_ev_blocks_discard", fn(discard), nullptr},
    {"e4_ev_trim_group", fn(trim), "trim_group"},
    {"e4_ev_trim_extent", fn(trim), "trim_extent"},
    {"e4_ev_inode_prealloc_new", fn(pa_new), nullptr},
    {"e4_ev_inode_prealloc_discard", fn(pa_discard), nullptr},
    {"e4_ev_inode_prealloc_release", fn(pa_release), nullptr},
};
struct attached {
    attached() {
        log.clear();
        for (auto& p : probes)
            EXPECT_EQ(tracepoint_probe_add(p.point, p.probe, const_cast<char*>(p.name)), 0) << p.point;
    }
    ~attached() {
        for (auto& p : probes)
            tracepoint_probe_remove(p.point, nullptr, nullptr);
        tracepoint_pending_commit();
        rcu_callbacks_run();
    }
};
std::vector<std::vector<u64>> of(const char* event) {
    std::vector<std::vector<u64>> out;
    for (auto& e : log)
        if (e.event == event)
            out.push_back(e.v);
    return out;
}
size_t index_of(const char* event, const std::vector<u64>& v) {
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].event == event && log[i].v == v)
            return i;
    return log.size();
}
}  // namespace sites

TEST_F(e4_mb_volume, allocator_events_fire_at_their_operations) {
    using sites::of;
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024 -E nodiscard", 32768));
    ASSERT_EQ(mount4("errors=continue"), 0) << e2_log_text;
    sites::attached probes;
    journal2_handle* h = e4_handle_start(m->sb, 64);
    u32 got = 0;
    u64 a = alloc(h, 3000, 64, 0, &got);
    ASSERT_EQ(got, 64u);
    u32 group = 0, off = 0;
    e4_block_to_group_offset(fs4, a, &group, &off);
    ASSERT_EQ(of("request"), (std::vector<std::vector<u64>>{{3000, 64}}));
    ASSERT_EQ(of("allocated"), (std::vector<std::vector<u64>>{{a, got}}));
    EXPECT_EQ(of("result"), (std::vector<std::vector<u64>>{{group, off, got}}));
    // The group was first loaded by this search: its copy, then its buddy, before the result.
    size_t bitmap = sites::index_of("bitmap_load", {group}), buddy = sites::index_of("buddy_load", {group});
    EXPECT_LT(bitmap, buddy);
    EXPECT_LT(buddy, sites::index_of("result", {group, off, got}));
    ASSERT_EQ(e4_blocks_free(h, root(), a + 10, 5, 0), 0);
    EXPECT_EQ(of("free"), (std::vector<std::vector<u64>>{{root()->number, a + 10, 5}}));
    EXPECT_EQ(of("allocator_free"), (std::vector<std::vector<u64>>{{root()->number, group, off + 10, 5}}));
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);

    // Trim: each discard the events name is one the device saw (1 KiB blocks: 2 sectors), and
    // each trimmed extent is one of them.
    sites::log.clear();
    disk->log.clear();
    e4_trim_range r{0, u64(e4_blocks_count(fs4)) * fs4->block_size, 8 * 1024};
    ASSERT_EQ(e4_trim(m->sb, &r), 0);
    std::set<std::vector<u64>> device, events, extents;
    for (auto& e : disk->log)
        if (e.kind == file_block_log_entry::discard)
            device.insert({e.sector / 2, e.sectors / 2});
    for (auto& v : of("discard"))
        events.insert(v);
    for (auto& v : of("trim_extent"))
        extents.insert({e4_group_first_block(fs4, u32(v[0])) + v[1], v[2]});
    EXPECT_FALSE(device.empty());
    EXPECT_EQ(events, device);
    EXPECT_EQ(extents, device);
    // Every group trimmed is announced with the clusters it examines.
    auto groups = of("trim_group");
    EXPECT_FALSE(groups.empty());
    for (auto& v : groups)
        EXPECT_EQ(v[1] + v[2], e4_group_cluster_count(fs4, u32(v[0]))) << "group " << v[0];

    // A file's preallocation: made with the surplus of its window, then dropped; its free
    // runs go back one by one, together as long as what it still had free.
    inode_record* f = root();
    u16 mode = f->mode;
    f->mode = u16((mode & ~inode_mode_type_mask) | inode_mode_regular);
    sites::log.clear();
    h = e4_handle_start(m->sb, 64);
    u64 first = alloc(h, 0, 4, mb_data, &got, nullptr, 100);
    ASSERT_FALSE(list_empty(&e4_i(f)->prealloc_list));
    auto* pa = container_of(e4_i(f)->prealloc_list.next, e4_mb_prealloc, owner_link);
    EXPECT_EQ(of("pa_new"), (std::vector<std::vector<u64>>{{pa->physical, u64(pa->len), pa->logical}}));
    u64 left = u64(pa->free);
    e4_discard_inode_prealloc(f);
    EXPECT_EQ(of("pa_discard"), (std::vector<std::vector<u64>>{{f->number}}));
    u64 released = 0, discarded = 0;
    for (auto& v : of("pa_release"))
        released += v[1];
    for (auto& v : of("allocator_discard")) {
        EXPECT_EQ(v[0], f->number);
        discarded += v[3];
    }
    EXPECT_GT(left, 0u);
    EXPECT_EQ(released, left);
    EXPECT_EQ(discarded, left);
    ASSERT_EQ(e4_blocks_free(h, f, first, got, 0), 0);
    ASSERT_EQ(e4_blocks_free(h, f, a, 10, 0), 0);
    ASSERT_EQ(e4_blocks_free(h, f, a + 15, 49, 0), 0);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    f->mode = mode;
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    expect_disk_matches(buddy_free());
}

}  // namespace
}  // namespace kern
