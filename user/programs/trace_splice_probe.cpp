// The raw page file of one CPU spliced into a pipe, on the Debian busybox root: markers written
// from CPU 0 only, whole pages handed to the pipe by splice, the page being written read after
// them, and every marker found exactly once in the two; then the pipe's lines spliced the same
// way. Prints "trace_splice_probe: ok" or the failed line.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long open_write = 1, open_nonblocking = 0x800;
constexpr long splice_nonblock = 0x2;
constexpr u32 page = 4096, commit_mask = 0xfffff;
constexpr int markers = 300;   // 36-byte records, 113 to a page: two whole pages and part of a third

u8 pages[16 * page];
u8 rest[page];

long length(const char* s) {
    long n = 0;
    while (s[n]) n++;
    return n;
}

bool has(const u8* p, u32 n, const char* word) {
    long w = length(word);
    for (u32 i = 0; i + w <= n; i++) {
        long k = 0;
        while (k < w && p[i + k] == u8(word[k])) k++;
        if (k == w) return true;
    }
    return false;
}

// Data events on a ring page whose text holds the marker word; -1 for any other event.
int page_markers(const u8* p) {
    u32 used;
    __builtin_memcpy(&used, p + 8, 4);
    used &= commit_mask;
    const u8* data = p + 12;
    int n = 0;
    for (u32 off = 0; off < used;) {
        u32 head;
        __builtin_memcpy(&head, data + off, 4);
        u32 code = head & 0x1f, size;
        if (code == 0 || code == 29) {   // long form, padding: the length in the next word
            __builtin_memcpy(&size, data + off + 4, 4);
            if (code == 0 && !has(data + off + 8, size - 4, "splice-mark")) return -1;
            if (code == 0) n++;
            size += 4;
        } else if (code == 30) {         // time extend
            size = 8;
        } else if (code <= 28) {
            size = 4 + 4 * code;
            if (!has(data + off + 4, 4 * code, "splice-mark")) return -1;
            n++;
        } else {
            return -1;
        }
        off += size;
    }
    return n;
}

}  // namespace

int main(int, char**, char**) {
    u32 cpu0 = 1;
    CHECK(syscall_call(sys_sched_setaffinity, 0, 4, long(&cpu0)) == 0);
    long marker = syscall_call(sys_open, long("/sys/kernel/debug/tracing/marker"), open_write, 0);
    long raw = syscall_call(sys_open, long("/sys/kernel/debug/tracing/per_cpu/cpu0/raw_pages"),
                            open_nonblocking, 0);
    CHECK(marker >= 0 && raw >= 0);
    char text[] = "splice-mark";
    for (int i = 0; i < markers; i++) CHECK(syscall_call(sys_write, marker, long(text), 11) == 11);
    int ends[2] = {-1, -1};
    CHECK(syscall_call(sys_pipe, long(ends)) == 0);
    // Not whole pages: refused.
    long long at = 100;
    CHECK(syscall_call(sys_splice, raw, long(&at), ends[1], 0, page, splice_nonblock) == -22);
    CHECK(syscall_call(sys_splice, raw, 0, ends[1], 0, page - 1, splice_nonblock) == -22);
    long spliced = syscall_call(sys_splice, raw, 0, ends[1], 0, 16 * page, splice_nonblock);
    CHECK(spliced > 0 && spliced % page == 0);
    // The commit page stays: nothing more to splice.
    CHECK(syscall_call(sys_splice, raw, 0, ends[1], 0, page, splice_nonblock) == -11);
    long got = 0;
    while (got < spliced) {
        long r = syscall_call(sys_read, ends[0], long(pages + got), spliced - got);
        if (r <= 0) break;
        got += r;
    }
    CHECK(got == spliced);
    CHECK(got == 2 * long(page));
    int found = 0;
    for (long p = 0; p < got / long(page); p++) {
        int n = page_markers(pages + p * page);
        CHECK(n > 100);
        found += n;
    }
    long r = syscall_call(sys_read, raw, long(rest), page);
    CHECK(r == page);
    int left = page_markers(rest);
    CHECK(left > 0);
    CHECK(found + left == markers);

    // The pipe's lines spliced the same way: whole lines, each record once, then nothing.
    long lines = syscall_call(sys_open, long("/sys/kernel/debug/tracing/trace_pipe"), open_nonblocking, 0);
    CHECK(lines >= 0);
    char word[] = "splice-line";
    for (int i = 0; i < 3; i++) CHECK(syscall_call(sys_write, marker, long(word), 11) == 11);
    long text_bytes = syscall_call(sys_splice, lines, 0, ends[1], 0, page, splice_nonblock);
    CHECK(text_bytes > 0);
    long text_got = syscall_call(sys_read, ends[0], long(rest), page);
    CHECK(text_got == text_bytes && rest[text_got - 1] == '\n');
    int seen = 0;
    for (long i = 0; i + 13 <= text_got; i++)
        if (has(rest + i, 13, ": splice-line") && rest[i + 13] == '\n') seen++;
    CHECK(seen == 3);
    CHECK(syscall_call(sys_splice, lines, 0, ends[1], 0, page, splice_nonblock) == -11);
    if (failed_line) {
        char out[48] = "trace_splice_probe: failed at line ";
        long n = length(out);
        char digits[8];
        int d = 0;
        for (int v = failed_line; v; v /= 10) digits[d++] = char('0' + v % 10);
        while (d) out[n++] = digits[--d];
        out[n++] = '\n';
        syscall_call(sys_write, 1, long(out), n);
    } else {
        syscall_call(sys_write, 1, long("trace_splice_probe: ok\n"), 23);
    }
    return probe_exit_code();
}
