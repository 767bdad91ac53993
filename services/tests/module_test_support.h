#pragma once
// What the module tests share: files and commands of the build machine (the oracles), the
// test object, and an object's sections laid out in a sandbox buffer as the loader would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "x86/cpu/module_arch.h"

namespace kern::module_test {

inline std::vector<u8> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void file_write(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The command's standard output; the test fails when it does not exit with 0.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
class scratch_dir {
public:
    scratch_dir() {
        char templ[] = "/tmp/kern-module-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~scratch_dir() { std::system(("rm -rf " + path_).c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

inline std::vector<u8> fixture_object() { return file_bytes(KERN_MODULE_FIXTURE); }

inline elf32_header header_of(const std::vector<u8>& o) {
    elf32_header h;
    memcpy(&h, o.data(), sizeof h);
    return h;
}

inline elf32_section_header* section_table(std::vector<u8>& o) {
    return reinterpret_cast<elf32_section_header*>(o.data() + header_of(o).section_header_offset);
}

inline u32 section_index(std::vector<u8>& o, const char* name) {
    elf32_header h = header_of(o);
    elf32_section_header* s = section_table(o);
    const char* names = reinterpret_cast<const char*>(o.data() + s[h.section_name_index].offset);
    for (u32 i = 0; i < h.section_header_count; i++)
        if (!strcmp(names + s[i].name, name)) return i;
    return 0;
}

}  // namespace kern::module_test
