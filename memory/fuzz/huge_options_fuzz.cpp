// Fuzz target for the huge-page file system's mount options: the bytes, cut at the first NUL,
// are an option text. The parser must accept or refuse it with -22 without reading past its
// end, and an accepted text must leave values a mount can use (mode within 07777, a percentage
// of at most 100, a size that is not negative).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory/huge/huge_pages.h"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    using namespace kern;
    huge_pools_init();
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    huge_fs_options o = {-1, -1, 0, 0755, 0, 0};
    int r = huge_fs_options_parse(text.data(), &o);
    if (r != 0 && r != -einval) finding("an error other than -22");
    if (r == 0) {
        if (o.mode > 07777) finding("mode beyond 07777");
        if (o.size_percent > 100) finding("a percentage above 100");
        if (o.size_bytes < -1) finding("a negative size");
    }
    return 0;
}
