#pragma once
// Extent files on writable ext4 images: staging-tree files of many runs, debugfs's leaf
// extents parsed into runs, the same runs as our lookups see them, and the model of a range
// removed from a list of runs.
#include <fstream>

#include "ext4/extents/e4_extent_ops.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/tests/e4_volume_fixture.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/ioctl.h"

namespace kern {

struct ext_run {
    u64 logical;
    u64 physical;
    u64 length;
    bool unwritten;
    bool operator==(const ext_run& o) const {
        return logical == o.logical && physical == o.physical && length == o.length && unwritten == o.unwritten;
    }
};

inline std::ostream& operator<<(std::ostream& os, const ext_run& r) {
    return os << "[" << r.logical << "+" << r.length << " @" << r.physical << (r.unwritten ? " u" : "") << "]";
}

// The runs left of `runs` once logical blocks [first, last] are gone.
inline std::vector<ext_run> runs_without(const std::vector<ext_run>& runs, u64 first, u64 last) {
    std::vector<ext_run> out;
    for (const ext_run& r : runs) {
        u64 end = r.logical + r.length;  // exclusive
        if (end <= first || r.logical > last) {
            out.push_back(r);
            continue;
        }
        if (r.logical < first)
            out.push_back({r.logical, r.physical, first - r.logical, r.unwritten});
        if (end - 1 > last)
            out.push_back({last + 1, r.physical + (last + 1 - r.logical), end - (last + 1), r.unwritten});
    }
    return out;
}

// "" when the runs agree, else where they first differ.
inline std::string runs_diff(const std::vector<ext_run>& got, const std::vector<ext_run>& want) {
    for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
        if (i < got.size() && i < want.size() && got[i] == want[i])
            continue;
        std::ostringstream os;
        os << "run " << i << " of " << got.size() << "/" << want.size() << ": got ";
        if (i < got.size())
            os << got[i];
        os << " want ";
        if (i < want.size())
            os << want[i];
        return os.str();
    }
    return "";
}

class e4_extent_test : public e4_vol_test {
protected:
    // Writes a pattern over each (byte offset, length) piece of a staging-tree file.
    void tree_file(const std::string& name, const std::vector<std::pair<u64, u64>>& pieces) {
        ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
        std::ofstream f(s.tree + "/" + name, std::ios::binary);
        for (auto [off, len] : pieces) {
            f.seekp(std::streamoff(off));
            std::string data(len, 0);
            for (u64 i = 0; i < len; ++i)
                data[i] = char('a' + (off + i) % 23);
            f.write(data.data(), std::streamsize(len));
        }
    }
    // Every other block of `blocks` 1 KB blocks: one extent each, a depth-2 tree from 700 on.
    void frag_file(const std::string& name, u32 blocks, u32 bs = 1024) {
        std::vector<std::pair<u64, u64>> pieces;
        for (u32 i = 0; i < blocks; i += 2)
            pieces.push_back({u64(i) * bs, bs});
        tree_file(name, pieces);
    }
    // debugfs's leaf extents of a file, merged where logically and physically adjacent (the
    // tree may split a run where the checker would not).
    std::vector<ext_run> disk_runs(const std::string& path, const std::string& image = "") {
        std::string out = shell_output("debugfs -R 'ex -l " + path + "' " + (image.empty() ? s.image : image));
        std::vector<ext_run> runs;
        std::regex leaf(R"(^\s*\d+/\s*\d+\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)(?:\s+-\s+\d+)?\s+(\d+)\s*(Uninit)?)");
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch mt;
            if (!std::regex_search(line, mt, leaf))
                continue;
            ext_run r{std::stoull(mt[1]), std::stoull(mt[3]), std::stoull(mt[4]), mt[5].matched};
            runs.push_back(r);
        }
        return merged(runs);
    }
    static std::vector<ext_run> merged(const std::vector<ext_run>& runs) {
        std::vector<ext_run> out;
        for (const ext_run& r : runs) {
            if (!out.empty()) {
                ext_run& b = out.back();
                if (b.logical + b.length == r.logical && b.physical + b.length == r.physical &&
                    b.unwritten == r.unwritten) {
                    b.length += r.length;
                    continue;
                }
            }
            out.push_back(r);
        }
        return out;
    }
    // Our lookups over blocks [0, blocks), as runs.
    std::vector<ext_run> our_runs(inode_record* inode, u64 blocks) {
        std::vector<ext_run> runs;
        for (u64 b = 0; b < blocks;) {
            e4_map_request mr{0, u32(b), u32(std::min<u64>(blocks - b, 1u << 20)), 0};
            int n = e4_blocks_map(nullptr, inode, &mr, 0);
            EXPECT_GE(n, 0) << b;
            if (n < 0)
                break;
            if (n == 0) {
                ++b;
                continue;
            }
            runs.push_back({b, mr.physical, u64(n), (mr.flags & e4_map_unwritten) != 0});
            b += u32(n);
        }
        return merged(runs);
    }
    // The file's bytes as debugfs dumps them.
    std::string dumped(const std::string& path) {
        std::string out = s.dir + "/dumped";
        (void)std::system(("rm -f " + out).c_str());
        s.debugfs("dump " + path + " " + out);
        return shell_output("cat " + out);
    }
    // Unmounts and lets the device go: a buffer still held on it (a path not released) keeps
    // its pages, and the device cannot be evicted.
    void finish4_released() {
        umount4();
        block_completions_run();
        buffer_lookup_caches_invalidate();
        if (dev) {
            EXPECT_EQ(block_device_evict(dev), 0) << "buffers of the device are still held";
            dev = nullptr;
        }
        close_device();
    }
    open_file* file_for(inode_record* inode) {
        file = {};
        file.inode = inode;
        return &file;
    }
    std::string recipe_1k = "-t ext4 -O ^metadata_csum -b 1024 -J size=1";
    open_file file{};
};

}  // namespace kern
