// Crash cuts of extent-tree changes under the journal: a punch that splits an extent, a
// truncate of a fragmented file across many leaves, and migrations of block-mapped files.
// The device keeps every write; each cut (and, past the last flush, the same cut with some
// cached writes lost) is replayed by e2fsck, which must then find nothing wrong, with every
// file mapping a state it had before or after a step.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <random>

#include "ext4/extents/tests/e4_extent_fixture.h"

namespace kern {
namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class E4RemovalCrash : public e4_extent_test {
protected:
    void record_start() {
        base = file_bytes(s.image);
        open_device();
        disk->keep_data = true;
        ASSERT_EQ(mount4(), 0);
    }
    void record_end() {
        log = disk->log;
        block_completions_run();
        disk->fault = file_block_device::stop;
        disk->writes_ok = 0;
        umount4();
        close_device();
    }
    // Replays every cut; `check` looks at the recovered image.
    void every_cut(const std::function<void(const std::string& image, size_t cut)>& check) {
        std::mt19937 random(7);
        std::string img_path = s.dir + "/cut.img";
        u32 images = 0;
        for (size_t cut = 0; cut <= log.size(); ++cut) {
            size_t last_flush = 0;
            for (size_t i = 0; i < cut; ++i)
                if (log[i].kind == file_block_log_entry::flush)
                    last_flush = i + 1;
            for (u32 attempt = 0; attempt < 2; ++attempt) {
                if (attempt > 0 && last_flush == cut)
                    continue;
                std::string img = base;
                for (size_t i = 0; i < cut; ++i) {
                    const file_block_log_entry& e = log[i];
                    if (e.kind != file_block_log_entry::write)
                        continue;
                    if (attempt > 0 && i >= last_flush && !e.fua && (random() & 1))
                        continue;
                    memcpy(&img[e.sector * 512], e.data.data(), e.data.size());
                }
                write_host_file(img_path, img);
                {
                    // As a crashed mount leaves it: the log must be replayed.
                    std::vector<u8> sb = file_range(img_path, ext_superblock_offset, 1024);
                    u32 incompat;
                    memcpy(&incompat, sb.data() + 0x60, 4);
                    incompat |= ext_incompat_recover;
                    int fd = ::open(img_path.c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(pwrite(fd, &incompat, 4, off_t(ext_superblock_offset + 0x60)), 4);
                    ::close(fd);
                }
                int st = 0;
                std::string out = shell_output("e2fsck -E journal_only -y " + img_path + " 2>&1", &st);
                ASSERT_LE(st, 1) << "cut " << cut << ": " << out;
                out = shell_output("e2fsck -fn " + img_path + " 2>&1", &st);
                if (st != 0) {
                    // The host build has no wall clock: a freed inode's deletion time of 1
                    // reads as an orphan link. Those named get a real time, then nothing else
                    // may be wrong.
                    std::regex named(R"(Inode (\d+) was part of the orphaned inode list)");
                    std::string cmds;
                    for (auto it = std::sregex_iterator(out.begin(), out.end(), named); it != std::sregex_iterator(); ++it)
                        cmds += "sif <" + (*it)[1].str() + "> dtime 1700000000\n";
                    if (!cmds.empty()) {
                        write_host_file(s.dir + "/dtimes", cmds);
                        (void)std::system(("debugfs -w -f " + s.dir + "/dtimes " + img_path + " >/dev/null 2>&1").c_str());
                        out = shell_output("e2fsck -fn " + img_path + " 2>&1", &st);
                    }
                }
                ASSERT_EQ(st, 0) << "cut " << cut << " attempt " << attempt << ": " << out;
                check(img_path, cut);
                if (HasFatalFailure())
                    return;
                ++images;
            }
        }
        EXPECT_GT(images, 10u);
    }
    std::string base;
    std::vector<file_block_log_entry> log;
};

TEST_F(E4RemovalCrash, APunchThatSplitsAndATruncateAcrossLeavesSurviveEveryCut) {
    tree_file("dense", {{0, 200 * 1024}});
    frag_file("frag", 3000);
    ASSERT_TRUE(s.make(recipe_1k, 16384, true));
    u32 dense = ino_of("/dense"), frag = ino_of("/frag");
    std::vector<ext_run> dense_before = disk_runs("/dense"), frag_before = disk_runs("/frag");
    std::vector<ext_run> dense_after = runs_without(dense_before, 50, 59);
    record_start();
    inode_record* d = iget(dense);
    inode_record* f = iget(frag);
    ASSERT_TRUE(d && f);
    ASSERT_EQ(e4_space_preallocate(file_for(d), e4_falloc_keep_size | e4_falloc_punch, 50 * 1024, 10 * 1024), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    ASSERT_EQ(truncate(f, 100 * 1024), 0);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    inode_put(d);
    inode_put(f);
    record_end();
    std::string out;
    ASSERT_EQ(s.fsck(&out), 0) << out;
    every_cut([&](const std::string& image, size_t cut) {
        std::vector<ext_run> dr = disk_runs("/dense", image);
        EXPECT_TRUE(runs_diff(dr, dense_before).empty() || runs_diff(dr, dense_after).empty()) << "cut " << cut;
        // What the truncate left is the start of what was there, at least the kept part.
        std::vector<ext_run> fr = disk_runs("/frag", image);
        ASSERT_GE(fr.size(), 50u) << "cut " << cut;
        ASSERT_LE(fr.size(), frag_before.size()) << "cut " << cut;
        for (size_t i = 0; i < fr.size(); ++i)
            ASSERT_EQ(fr[i], frag_before[i]) << "cut " << cut << " run " << i;
    });
}

TEST_F(E4RemovalCrash, MigrationsSurviveEveryCut) {
    u64 p = 256;
    tree_file("sparse", {{0, 3000}, {13 * 1024, 100}, {(12 + p + 5) * 1024, 5000}});
    tree_file("big", {{0, 600 * 1024}});
    ASSERT_TRUE(s.make("-t ext4 -O ^extent,^64bit,^metadata_csum -b 1024 -J size=1", 16384, true));
    ASSERT_EQ(std::system(("tune2fs -O extent " + s.image + " >/dev/null 2>&1").c_str()), 0);
    std::map<std::string, std::string> bytes{{"sparse", dumped("/sparse")}, {"big", dumped("/big")}};
    u32 inos[2] = {ino_of("/sparse"), ino_of("/big")};
    record_start();
    for (u32 ino : inos) {
        inode_record* inode = iget(ino);
        ASSERT_NE(inode, nullptr);
        ASSERT_EQ(e4_migrate_to_extents(inode), 0);
        inode_put(inode);
        ASSERT_EQ(e4_commit_force(m->sb), 0);
    }
    record_end();
    std::string out;
    ASSERT_EQ(fsck_with_dtimes(&out), 0) << out;
    std::string saved = s.image;
    every_cut([&](const std::string& image, size_t cut) {
        s.image = image;
        for (auto& [name, b] : bytes)
            EXPECT_TRUE(dumped("/" + name) == b) << "cut " << cut << " " << name;
        s.image = saved;
    });
}

}  // namespace
}  // namespace kern
