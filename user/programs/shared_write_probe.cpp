// Writes through a shared mapping: `shared_write_probe FILE PAGES` makes FILE of PAGES pages
// and 100 bytes without writing it, maps it shared, fills every byte with 'a' + (7 i + i /
// 4096) mod 26 through the mapping (the blocks are allocated from the page faults), syncs the
// mapping, then changes the first page again and syncs once more (a page written back and
// dirtied again), unmaps and reads the whole file back through read(). The host later reads
// the same bytes with its own tools. Exits 0 when every check held, else with the line of
// the first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr u32 page = 4096;
constexpr long open_read_write = 2, open_create = 0x40, open_truncate = 0x200;
constexpr long map_shared = 1;
constexpr long sync_sync = 4;

char pattern(u32 i) { return char('a' + (i * 7 + i / page) % 26); }

bool is_error(long r) { return r < 0 && r > -4096; }

bool number_parse(const char* s, u32& out) {
    out = 0;
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || out > 100000) return false;
        out = out * 10 + u32(*s - '0');
    }
    return true;
}

void say(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    syscall_call(sys_write, 1, long(s), long(n));
}

char buffer[16 * page];

}  // namespace

int main(int argc, char** argv, char**) {
    u32 pages = 0;
    if (argc != 3 || !number_parse(argv[2], pages) || pages == 0) {
        say("usage: shared_write_probe FILE PAGES\n");
        return 2;
    }
    const u32 size = pages * page + 100;
    long fd = syscall_call(sys_open, long(argv[1]), open_read_write | open_create | open_truncate, 0644);
    CHECK(fd >= 0);
    if (fd < 0) return failed_line;
    CHECK(syscall_call(sys_ftruncate, fd, long(size)) == 0);
    const u32 length = (size + page - 1) / page * page;
    long at = syscall_call(sys_mmap, 0, long(length), prot_read | prot_write, map_shared, fd, 0);
    CHECK(!is_error(at));
    if (is_error(at)) return failed_line;
    char* map = reinterpret_cast<char*>(at);
    // The first page is written last, with the wrong bytes first: the second sync must carry
    // the page dirtied after the first one wrote it.
    for (u32 i = 0; i < size; i++) map[i] = i < page ? 'Z' : pattern(i);
    CHECK(syscall_call(sys_msync, at, long(length), sync_sync) == 0);
    for (u32 i = 0; i < page; i++) map[i] = pattern(i);
    CHECK(syscall_call(sys_msync, at, long(length), sync_sync) == 0);
    CHECK(syscall_call(sys_munmap, at, long(length)) == 0);
    CHECK(syscall_call(sys_close, fd) == 0);

    fd = syscall_call(sys_open, long(argv[1]), 0, 0);
    CHECK(fd >= 0);
    if (fd < 0) return failed_line;
    u32 seen = 0;
    bool same = true;
    for (;;) {
        long n = syscall_call(sys_read, fd, long(buffer), long(sizeof buffer));
        CHECK(n >= 0);
        if (n <= 0) break;
        for (long k = 0; k < n; k++) same = same && seen + u32(k) < size && buffer[k] == pattern(seen + u32(k));
        seen += u32(n);
    }
    CHECK(same);
    CHECK(seen == size);
    syscall_call(sys_close, fd);
    if (!failed_line) say("shared write probe: ok\n");
    return failed_line;
}
