// Crash consistency: the device keeps every write with its bytes; the image is rebuilt as the
// disk would be had power gone after each write (with write barriers, also losing any subset
// of the writes since the last cache flush), e2fsck replays the log and checks the volume,
// and every block must hold exactly what the last committed transaction gave it. Ordered data
// of a committed transaction is always there. Our own recovery of some of the same images
// gives the same blocks. A write of several blocks may stop after any of them.
#include <random>

#include "extfs/journal/tests/journal_fixture.h"

namespace kern {
namespace {

struct crash_case {
    bool barriers;
    u32 subsets;  // random subsets tried at each cut point (barriers only)
};

class journal_crash_test : public journal_test, public ::testing::WithParamInterface<crash_case> {};

constexpr u64 meta_base = 5000, data_base = 5200;
constexpr u32 transactions = 8;

TEST_P(journal_crash_test, every_cut_replays_to_the_committed_state) {
    make(1024, 8192);
    std::string base = file_bytes(s.image);
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(open_journal(GetParam().barriers), 0);

    // Which transaction wrote which block, and how many device writes had been made when its
    // commit block was down.
    std::map<u64, std::vector<u32>> writers;
    std::vector<size_t> returned(transactions + 1, ~size_t(0));
    for (u32 t = 1; t <= transactions; ++t) {
        std::vector<u64> meta;
        for (u32 i = 0; i < 24; ++i)
            meta.push_back(meta_base + (t * 5 + i * 2) % 60);
        std::sort(meta.begin(), meta.end());
        meta.erase(std::unique(meta.begin(), meta.end()), meta.end());
        journal1_handle* h = journal1_handle_open(j, s32(meta.size() + 1));
        ASSERT_FALSE(is_err(h));
        for (u64 b : meta) {
            block_buffer* bb = buffer_read_block(dev, b, bs);
            ASSERT_EQ(journal1_access_for_write(h, bb), 0);
            std::vector<u8> p = block_pattern(b, t, bs);
            memcpy(buffer_address(bb), p.data(), bs);
            ASSERT_EQ(journal1_meta_mark(h, bb), 0);
            buffer_release(bb);
            writers[b].push_back(t);
        }
        // One ordered data block, written in place before the commit names it.
        u64 d = data_base + t % 4;
        block_buffer* db = buffer_read_block(dev, d, bs);
        std::vector<u8> p = block_pattern(d, t, bs);
        memcpy(buffer_address(db), p.data(), bs);
        buffer_mark_dirty(db);
        ASSERT_EQ(journal1_data_mark(h, db), 0);
        buffer_release(db);
        writers[d].push_back(t);
        h->flags |= j1_handle_sync;
        ASSERT_EQ(journal1_handle_close(h), 0);
        // Committed from the write of its commit block on: the last write the close waited for.
        size_t at = disk->log.size();
        while (at > 0 && disk->log[at - 1].kind != file_block_log_entry::write)
            at--;
        returned[t] = at;
        if (t == 4) {
            // Everything home, the tail moved: the second half starts on an empty log.
            journal1_updates_lock(j);
            ASSERT_EQ(journal1_flush(j), 0);
            journal1_updates_unlock(j);
        }
    }
    // A request of several blocks can be cut inside (the log joins its blocks into one): each
    // block is a cut point of its own, and the commits' positions move with the split.
    std::vector<file_block_log_entry> log;
    std::vector<size_t> position(disk->log.size() + 1);
    for (size_t i = 0; i < disk->log.size(); ++i) {
        const file_block_log_entry& e = disk->log[i];
        position[i] = log.size();
        if (e.kind != file_block_log_entry::write || e.data.size() <= bs) {
            log.push_back(e);
            continue;
        }
        for (size_t off = 0; off < e.data.size(); off += bs) {
            file_block_log_entry piece = e;
            size_t end = std::min<size_t>(off + bs, e.data.size());
            piece.sector = e.sector + off / 512;
            piece.sectors = u32((end - off) / 512);
            piece.data.assign(e.data.begin() + long(off), e.data.begin() + long(end));
            log.push_back(piece);
        }
    }
    position[disk->log.size()] = log.size();
    for (size_t& r : returned)
        if (r != ~size_t(0))
            r = position[r];
    crash();

    std::mt19937 random(7);
    std::string check = s.dir + "/check.img";
    std::string ours = s.dir + "/ours.img";
    std::string original = s.image;
    u32 images = 0;
    for (size_t cut = 0; cut <= log.size(); ++cut) {
        u32 tries = GetParam().barriers ? GetParam().subsets : 1;
        size_t last_flush = 0;
        for (size_t i = 0; i < cut; ++i)
            if (log[i].kind == file_block_log_entry::flush)
                last_flush = i + 1;
        for (u32 attempt = 0; attempt < tries; ++attempt) {
            std::string img = base;
            for (size_t i = 0; i < cut; ++i) {
                const file_block_log_entry& e = log[i];
                if (e.kind != file_block_log_entry::write)
                    continue;
                // Past the last flush a cached write may be lost; one with forced unit
                // access was stable when it ended.
                if (GetParam().barriers && attempt > 0 && i >= last_flush && !e.fua && (random() & 1))
                    continue;
                memcpy(&img[e.sector * 512], e.data.data(), e.data.size());
            }
            write_host_file(check, img);
            needs_recovery_set(check);
            int st = 0;
            std::string out = shell_output("e2fsck -E journal_only -p " + check + " 2>&1", &st);
            ASSERT_LE(st, 1) << "cut " << cut << ": " << out;
            out = shell_output("e2fsck -fn " + check + " 2>&1", &st);
            ASSERT_EQ(st, 0) << "cut " << cut << ": " << out;
            images++;
            for (auto& [b, ts] : writers) {
                u32 want = 0;
                for (u32 t : ts)
                    if (returned[t] <= cut)
                        want = t;
                u32 got = pattern_tag(home(check, b), b);
                ASSERT_NE(got, ~0u) << "cut " << cut << " block " << b << " is torn";
                if (b >= data_base) {
                    // Ordered data: a committed write is there; a later one may be too.
                    ASSERT_TRUE(got == want || (got > want && std::count(ts.begin(), ts.end(), got)))
                        << "cut " << cut << " data block " << b << ": " << got << ", committed " << want;
                } else {
                    ASSERT_EQ(got, want) << "cut " << cut << " block " << b;
                }
            }
            if (cut % 24 == 0 && attempt == 0) {
                // Our recovery of the same image (before e2fsck saw it) gives the same blocks.
                write_host_file(ours, img);
                s.image = ours;
                ASSERT_EQ(open_journal(), 0) << "cut " << cut;
                finish();
                s.image = original;
                for (auto& [b, ts] : writers)
                    ASSERT_EQ(home(ours, b), home(check, b)) << "cut " << cut << " block " << b;
            }
        }
    }
    EXPECT_GT(images, 150u);
}

INSTANTIATE_TEST_SUITE_P(modes, journal_crash_test,
                         ::testing::Values(crash_case{false, 1}, crash_case{true, 2}));

}  // namespace
}  // namespace kern
