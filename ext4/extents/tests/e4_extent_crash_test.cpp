// Crash cuts of an extent file growing under the journal: allocation that splits leaves and
// deepens the tree, unwritten preallocation, writes into it and prepared I/O with its
// conversion, each step one synchronous handle. The device keeps every write; the image is
// rebuilt as the disk would be had power gone after each write (past the last flush with some
// cached writes lost too), e2fsck replays the log and must find nothing wrong, and the file
// maps what the last step committed before the cut (or a later one) did.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "ext4/tests/e4_volume_fixture.h"

namespace kern {
namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void needs_recovery(const std::string& image) {
    std::vector<u8> sb = file_range(image, ext_superblock_offset, 1024);
    u32 incompat;
    memcpy(&incompat, sb.data() + 0x60, 4);
    incompat |= ext_incompat_recover;
    int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &incompat, 4, off_t(ext_superblock_offset + 0x60)), 4);
    ::close(fd);
}

using block_runs = std::map<u32, std::pair<u64, bool>>;  // block: physical, unwritten

// Runs of contiguous blocks alike: independent of how the tree happens to cut them.
std::string runs_text(const block_runs& blocks) {
    std::ostringstream o;
    for (auto it = blocks.begin(); it != blocks.end();) {
        auto start = it;
        u32 n = 1;
        auto next = std::next(it);
        while (next != blocks.end() && next->first == start->first + n &&
               next->second.first == start->second.first + n && next->second.second == start->second.second) {
            ++n;
            ++next;
        }
        o << start->first << "+" << n << "@" << start->second.first << (start->second.second ? "u " : " ");
        it = next;
    }
    return o.str();
}

// debugfs's extent listing of a file.
std::string listing(const std::string& image, const std::string& path) {
    std::string out = shell_output("debugfs -R 'ex " + path + "' " + image + " 2>/dev/null");
    std::regex leaf(R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)\s+-\s+(\d+)\s+(\d+)\s*(\S*))");
    block_runs blocks;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch mt;
        if (!std::regex_search(line, mt, leaf))
            continue;
        u32 first = u32(std::stoul(mt[3])), len = u32(std::stoul(mt[7]));
        u64 phys = std::stoull(mt[5]);
        bool unwritten = mt[8].str().find("Uninit") != std::string::npos;
        for (u32 i = 0; i < len; ++i)
            blocks[first + i] = {phys + i, unwritten};
    }
    return runs_text(blocks);
}

// Our lookups of [0, end).
std::string ours(inode_record* inode, u32 end) {
    block_runs blocks;
    for (u32 b = 0; b < end;) {
        e4_map_request mr{0, b, end - b, 0};
        int n = e4_blocks_map(nullptr, inode, &mr, 0);
        if (n <= 0) {
            ++b;
            continue;
        }
        if (mr.flags & (e4_map_mapped | e4_map_unwritten))
            for (int i = 0; i < n; ++i)
                blocks[b + u32(i)] = {mr.physical + u32(i), bool(mr.flags & e4_map_unwritten)};
        b += u32(n);
    }
    return runs_text(blocks);
}

class E4ExtCrash : public e4_vol_test {};

TEST_F(E4ExtCrash, ExtentWorkloadSurvivesEveryCut) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    {
        std::ofstream f(s.tree + "/f", std::ios::binary);
        for (u32 b : {0u, 2u, 4u, 6u}) {
            f.seekp(std::streamoff(u64(b) * 1024));
            f.write("data", 4);
        }
    }
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024 -I 256 -J size=1", 8192, true));
    std::string base = file_bytes(s.image);
    u32 ino = ino_of("/f");
    open_device();
    disk->keep_data = true;
    options = e4_opt_data_ordered;
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    constexpr u32 span = 1200;
    // Each step: one handle, committed before it returns; what our lookups saw after it and
    // the log's length then.
    std::vector<std::pair<std::string, size_t>> committed;
    auto step = [&](u32 block, u32 want, u32 flags, bool size_too) {
        journal2_handle* h = e4_handle_start_inode(inode, e4_chunk_credits(inode, want) + 8);
        ASSERT_FALSE(is_err(h));
        e4_map_request mr{0, block, want, 0};
        ASSERT_GT(e4_blocks_map(h, inode, &mr, flags), 0) << block;
        if (size_too) {
            inode_size_write(inode, s64(span) * 1024);
            e4_i(inode)->disk_size = s64(span) * 1024;
            ASSERT_EQ(e4_inode_mark_dirty(h, inode), 0);
        }
        h->flags |= j1_handle_sync;
        ASSERT_EQ(E4_HANDLE_STOP(h), 0);
        committed.push_back({ours(inode, span), disk->log.size()});
    };
    std::mt19937 rng(5);
    auto pick = [&](u32 lo, u32 hi) { return std::uniform_int_distribution<u32>(lo, hi)(rng); };
    std::vector<std::tuple<u32, u32, u32>> steps;
    // Enough one-block extents far apart to fill leaves and grow the tree, then mixed work.
    for (u32 i = 0; i < 100; ++i)
        steps.push_back({10 + 11 * i, 1, e4_get_create});
    for (u32 i = 0; i < 60; ++i) {
        u32 kind = pick(0, 3);
        u32 flags = kind == 0 ? e4_get_create
                    : kind == 1 ? e4_get_create | e4_get_unwritten_ext
                    : kind == 2 ? e4_get_create | e4_get_unwritten_ext | e4_get_io_prepare
                                : e4_get_create;
        steps.push_back({pick(0, span - 40), pick(1, 30), flags});
    }
    committed.push_back({ours(inode, span), 0});
    step(8, 1, e4_get_create, true);
    for (auto [block, want, flags] : steps) {
        step(block, want, flags, false);
        if (flags & e4_get_io_prepare)
            step(block, 1, e4_get_create | e4_get_unwritten_ext | e4_get_convert, false);
    }
    EXPECT_GE(e4_ext_tree_depth(e4_i(inode)->block_map), 2u);
    inode_put(inode);
    std::vector<file_block_log_entry> log = disk->log;
    block_completions_run();
    disk->fault = file_block_device::stop;
    disk->writes_ok = 0;
    umount4();
    close_device();

    std::string check = s.dir + "/check.img";
    auto image_at = [&](size_t cut, bool drop, std::mt19937& random) {
        size_t last_flush = 0;
        for (size_t i = 0; i < cut; ++i)
            if (log[i].kind == file_block_log_entry::flush)
                last_flush = i + 1;
        std::string img = base;
        for (size_t i = 0; i < cut; ++i) {
            const file_block_log_entry& e = log[i];
            if (e.kind != file_block_log_entry::write)
                continue;
            // Past the last flush a cached write may be lost.
            if (drop && i >= last_flush && !e.fua && (random() & 1))
                continue;
            memcpy(&img[e.sector * 512], e.data.data(), e.data.size());
        }
        return img;
    };
    std::mt19937 random(11);
    u32 images = 0;
    // Two checker runs per cut are slow: every fourth write, both ways.
    for (size_t cut = 0; cut <= log.size(); cut += 4) {
        for (u32 attempt = 0; attempt < 2; ++attempt) {
            write_host_file(check, image_at(cut, attempt > 0, random));
            needs_recovery(check);
            int st = 0;
            std::string out = shell_output("e2fsck -E journal_only -y " + check + " 2>&1", &st);
            ASSERT_LE(st, 1) << "cut " << cut << ": " << out;
            out = shell_output("e2fsck -fn " + check + " 2>&1", &st);
            ASSERT_EQ(st, 0) << "cut " << cut << " attempt " << attempt << ": " << out;
            ++images;
            std::string got = listing(check, "/f");
            std::string want;
            bool match = false;
            for (auto& [picture, when] : committed) {
                if (when <= cut)
                    want = picture;
                else
                    match |= got == picture;
            }
            match |= got == want;
            ASSERT_TRUE(match) << "cut " << cut << " attempt " << attempt << ":\n got  " << got << "\n want " << want;
        }
    }
    EXPECT_GT(images, 100u);
}

}  // namespace
}  // namespace kern
