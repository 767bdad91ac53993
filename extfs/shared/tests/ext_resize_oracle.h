#pragma once
// What judges a grown volume from outside: the dumpe2fs figures a resize changes, and the same
// figures of a copy of the volume before the resize grown offline by resize2fs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>
#include <map>
#include <regex>
#include <string>

#include "base/host/file_block_device.h"
#include "extfs/shared/tests/ext_image.h"
#include "gtest/gtest.h"

namespace kern {

inline std::map<std::string, std::string> resize_counts(const std::string& image) {
    std::string out = shell_output("dumpe2fs " + image + " 2>/dev/null");
    std::map<std::string, std::string> r;
    for (const char* key : {"Block count", "Inode count", "Free blocks", "Free inodes", "Reserved GDT blocks"}) {
        std::smatch mt;
        if (std::regex_search(out, mt, std::regex(std::string("\n") + key + R"(:\s+(\d+))")))
            r[key] = mt[1];
    }
    size_t groups = 0;
    const std::regex group_line(R"(\nGroup \d+:)");
    for (std::sregex_iterator it(out.begin(), out.end(), group_line), end; it != end; ++it)
        ++groups;
    r["groups"] = std::to_string(groups);
    return r;
}

// The figures of `before` grown offline to `blocks` (the copy lands beside it).
inline std::map<std::string, std::string> resize_offline_counts(const std::string& before, u64 blocks) {
    std::string copy = before + ".offline";
    if (std::system(("cp --sparse=always " + before + " " + copy).c_str()) != 0 ||
        std::system(("resize2fs -f " + copy + " " + std::to_string(blocks) + " >/dev/null 2>&1").c_str()) != 0)
        return {};
    return resize_counts(copy);
}

// Rebuilds `base` with every prefix of a device's write log (about 100 cut points), replays
// the journal and runs e2fsck -fn on each: every cut must be clean and hold one of `sizes`
// as its block count; the whole log must hold `final_size`.
inline void resize_cuts_check(const std::string& base, const std::string& work, const std::vector<file_block_log_entry>& log,
                       const std::set<std::string>& sizes, const std::string& final_size) {
    size_t step = log.size() > 100 ? log.size() / 100 : 1;
    std::vector<size_t> cuts;
    for (size_t k = 0; k < log.size(); k += step)
        cuts.push_back(k);
    cuts.push_back(log.size());
    for (size_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
        ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + work).c_str()), 0);
        int fd = ::open(work.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < k; ++i) {
            if (log[i].kind == file_block_log_entry::write) {
                ASSERT_EQ(pwrite(fd, log[i].data.data(), log[i].data.size(), off_t(log[i].sector * 512)),
                          ssize_t(log[i].data.size()));
            }
        }
        ::close(fd);
        (void)shell_output("e2fsck -E journal_only -y " + work + " 2>&1");
        int st = 0;
        std::string out = shell_output("e2fsck -fn " + work + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(sizes.count(resize_counts(work)["Block count"])) << resize_counts(work)["Block count"];
        if (st != 0)
            break;
    }
    EXPECT_EQ(resize_counts(work)["Block count"], final_size);
}

}  // namespace kern
