#pragma once
// Test support for the ext on-disk formats: images made by mke2fs in a temporary folder,
// the output of dumpe2fs and debugfs parsed into fields, and raw reads of the image file.
// The e2fsprogs tools were written by others: what they print is the oracle.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extfs/shared/ext_disk.h"

namespace kern {

// Runs a shell command; its standard output (standard error dropped) and exit status.
inline std::string shell_output(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// "Key:   value" lines into a map (the first colon splits).
inline std::map<std::string, std::string> colon_fields(const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t c = line.find(':');
        if (c == std::string::npos)
            continue;
        m.emplace(trim(line.substr(0, c)), trim(line.substr(c + 1)));
    }
    return m;
}

inline std::vector<u8> file_range(const std::string& path, u64 off, size_t n) {
    std::vector<u8> v(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, v.data(), n, off_t(off)), ssize_t(n));
        ::close(fd);
    }
    return v;
}

inline void write_host_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

// A temporary folder with an image in it; removed at the end.
struct ext_scratch {
    std::string dir, image, tree;
    ext_scratch() {
        char tmpl[] = "/tmp/extimgXXXXXX";
        if (mkdtemp(tmpl))
            dir = tmpl;
        image = dir + "/disk.img";
        tree = dir + "/tree";
    }
    ~ext_scratch() {
        if (!dir.empty())
            (void)std::system(("rm -rf " + dir).c_str());
    }
    // mke2fs with the given options over `blocks` blocks; the staging tree when `with_tree`.
    bool make(const std::string& options, u64 blocks, bool with_tree = false) {
        std::string cmd = "mke2fs -q -F " + options + (with_tree ? " -d " + tree : "") + " " + image + " " +
                          std::to_string(blocks) + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    std::string debugfs(const std::string& request) const {
        return shell_output("debugfs -R '" + request + "' " + image);
    }
    // e2fsck -fn: 0 when the checker found nothing to mend.
    int fsck(std::string* out = nullptr) const {
        int st = 0;
        std::string text = shell_output("e2fsck -fn " + image + " 2>&1", &st);
        if (out)
            *out = text;
        return st;
    }
    e4_disk_superblock superblock() const {
        e4_disk_superblock s;
        std::vector<u8> v = file_range(image, ext_superblock_offset, sizeof s);
        std::memcpy(&s, v.data(), sizeof s);
        return s;
    }
};

}  // namespace kern
