#pragma once
// What judges a grown volume from outside: the dumpe2fs figures a resize changes, and the same
// figures of a copy of the volume before the resize grown offline by resize2fs.
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "extfs/tests/ext_image.h"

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

}  // namespace kern
