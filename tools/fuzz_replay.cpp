// Replays a fuzz target's inputs without the fuzzing engine: `make check` links every target
// with this main() against the sanitized host library, so a crash found once stays found
// without building the kernel a second time for the engine.
//
//   <target>_replay <file or folder>...
//
// Like the engine's replay of a seed corpus: the target's initialiser runs first (when it has
// one), then the empty input, then every file (folders are read through, in name order). Each
// input is handed over in a heap block of exactly its size (none for the empty one), so that a
// read past its end is a sanitizer report. A path that cannot be read fails the run: a misspelt corpus checks nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "fuzz replay: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        std::fprintf(stderr, "fuzz replay: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const std::string& n : names)
        ok = collect(path + "/" + n, files) && ok;
    return ok;
}

void run_input(const std::vector<uint8_t>& bytes) {
    auto* copy = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
}

bool run_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "fuzz replay: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "fuzz replay: %s: read error\n", path.c_str());
        return false;
    }
    run_input(bytes);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    bool ok = true;
    for (int i = 1; i < argc; i++)
        ok = collect(argv[i], files) && ok;
    if (!ok)
        return 1;
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    run_input({});
    for (const std::string& path : files) {
        // Named before it runs: a sanitizer report or a trap ends the process.
        std::fprintf(stderr, "fuzz replay: %s\n", path.c_str());
        if (!run_file(path))
            return 1;
    }
    std::printf("fuzz replay: %zu inputs\n", files.size() + 1);
    return 0;
}
