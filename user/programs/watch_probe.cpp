// File events on an ext2 volume (QEMU's second IDE disk, mounted on /mnt): watch_probe <case>
// runs one case and exits 42 when every check held, else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long o_wronly = 1, o_create = 0x40, o_directory = 0x10000, nonblock = 0x800;

struct record {
    s32 wd;
    u32 mask, cookie, length;
    const char* name;
};

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

long make_file(const char* path, const char* text) {
    long fd = syscall_call(sys_open, long(path), o_wronly | o_create, 0644);
    if (fd < 0) return fd;
    long n = 0;
    while (text[n]) n++;
    long w = n ? syscall_call(sys_write, fd, long(text), n) : 0;
    syscall_call(sys_close, fd);
    return w;
}

alignas(4) char buf[4096];

// Reads every queued record into out; the count, or the read's error.
long read_all(int fd, record* out, int room) {
    long n = syscall_call(sys_read, fd, long(buf), sizeof buf);
    if (n < 0) return n;
    int k = 0;
    for (long at = 0; at + 16 <= n && k < room; k++) {
        const u32* h = reinterpret_cast<const u32*>(buf + at);
        out[k] = {s32(h[0]), h[1], h[2], h[3], buf + at + 16};
        at += 16 + h[3];
    }
    return k;
}

bool is(const record& r, s32 wd, u32 mask, const char* name) {
    return r.wd == wd && r.mask == mask && same(r.length ? r.name : "", name);
}

// Names created, written, moved within and across two directories, made and removed, and the
// records a watch on each directory reads back; one-shot and removed watches end with 0x8000.
void watches() {
    CHECK(syscall_call(sys_mkdir, long("/mnt/w1"), 0755) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/w2"), 0755) == 0);
    int fd = int(syscall_call(sys_watch_notify_init_flags, nonblock));
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_watch_notify_init_flags, 1) == -22);
    CHECK(syscall_call(sys_watch_add, fd, long("/mnt/w1"), 0xfff) == 1);
    CHECK(syscall_call(sys_watch_add, fd, long("/mnt/w2"), 0x3c0 | 0x100) == 2);
    CHECK(syscall_call(sys_watch_add, fd, long("/mnt/nothing"), 0x2) == -2);
    record r[24];
    CHECK(read_all(fd, r, 24) == -11);
    CHECK(make_file("/mnt/w1/a_fifteen_chars", "x") == 1);
    CHECK(syscall_call(sys_rename, long("/mnt/w1/a_fifteen_chars"), long("/mnt/w1/b")) == 0);
    CHECK(syscall_call(sys_rename, long("/mnt/w1/b"), long("/mnt/w2/c")) == 0);
    CHECK(syscall_call(sys_mkdir, long("/mnt/w2/sub"), 0755) == 0);
    CHECK(syscall_call(sys_rmdir, long("/mnt/w2/sub")) == 0);
    CHECK(syscall_call(sys_unlink, long("/mnt/w2/c")) == 0);
    // The first record needs 32 bytes: 15 are refused and leave it queued.
    CHECK(syscall_call(sys_read, fd, long(buf), 15) == -22);
    long n = read_all(fd, r, 24);
    CHECK(n == 11);
    if (n != 11) return;
    CHECK(is(r[0], 1, 0x100, "a_fifteen_chars") && r[0].length == 16);
    CHECK(is(r[1], 1, 0x20, "a_fifteen_chars"));
    CHECK(is(r[2], 1, 0x2, "a_fifteen_chars"));
    CHECK(is(r[3], 1, 0x8, "a_fifteen_chars"));
    CHECK(is(r[4], 1, 0x40, "a_fifteen_chars") && is(r[5], 1, 0x80, "b"));
    CHECK(r[4].cookie && r[4].cookie == r[5].cookie);
    CHECK(is(r[6], 1, 0x40, "b") && is(r[7], 2, 0x80, "c"));
    CHECK(r[6].cookie && r[6].cookie == r[7].cookie && r[6].cookie != r[4].cookie);
    CHECK(is(r[8], 2, 0x40000100, "sub"));
    CHECK(is(r[9], 2, 0x40000200, "sub"));
    CHECK(is(r[10], 2, 0x200, "c"));
    // A one-shot watch on a file: its first event, then its end.
    CHECK(make_file("/mnt/w1/f", "") == 0);
    read_all(fd, r, 24);
    CHECK(syscall_call(sys_watch_add, fd, long("/mnt/w1/f"), 0x80000002) == 3);
    CHECK(make_file("/mnt/w1/f", "y") == 1);
    CHECK(make_file("/mnt/w1/f", "z") == 1);
    n = read_all(fd, r, 24);
    int self = 0;
    for (int k = 0; k < n; k++)
        if (r[k].wd == 3) CHECK((self++ == 0 && is(r[k], 3, 0x2, "")) || (self == 2 && is(r[k], 3, 0x8000, "")));
    CHECK(self == 2);
    CHECK(syscall_call(sys_watch_remove, fd, 3) == -22);
    CHECK(syscall_call(sys_watch_remove, fd, 2) == 0);
    CHECK(read_all(fd, r, 24) == 1 && is(r[0], 2, 0x8000, ""));
    CHECK(syscall_call(sys_unlink, long("/mnt/w1/f")) == 0);
    CHECK(syscall_call(sys_rmdir, long("/mnt/w1")) == 0);
    CHECK(syscall_call(sys_rmdir, long("/mnt/w2")) == 0);
    n = read_all(fd, r, 24);
    CHECK(n >= 2 && is(r[n - 2], 1, 0x400, "") && is(r[n - 1], 1, 0x8000, ""));
    CHECK(syscall_call(sys_close, fd) == 0);
    // Left for the host to read back after the run.
    CHECK(make_file("/mnt/seeded", "watched and kept\n") == 17);
}

volatile int sigio_hits;
void on_sigio(int) { sigio_hits = sigio_hits + 1; }

// A directory asking for creation signals once, then for modifications for good.
void directory_signals() {
    CHECK(syscall_call(sys_mkdir, long("/mnt/ds"), 0755) == 0);
    int dir = int(syscall_call(sys_open, long("/mnt/ds"), o_directory, 0));
    CHECK(dir >= 0);
    signal_action a = {u32(uptr(&on_sigio)), sa_restart, 0, 0};
    CHECK(syscall_call(sys_sigaction, 29, long(&a), 0, 8) == 0);
    CHECK(syscall_call(sys_fcntl, dir, 0x402, 0x4) == 0);
    CHECK(make_file("/mnt/ds/a", "") == 0);
    CHECK(sigio_hits == 1);
    CHECK(make_file("/mnt/ds/b", "") == 0);
    CHECK(sigio_hits == 1);
    CHECK(syscall_call(sys_fcntl, dir, 0x402, 0x80000002) == 0);
    CHECK(make_file("/mnt/ds/a", "1") == 1);
    CHECK(make_file("/mnt/ds/b", "2") == 1);
    CHECK(sigio_hits == 3);
    int file = int(syscall_call(sys_open, long("/mnt/ds/a"), 0, 0));
    CHECK(syscall_call(sys_fcntl, file, 0x402, 0x4) == -20);
    syscall_call(sys_close, file);
    CHECK(syscall_call(sys_close, dir) == 0);
    CHECK(make_file("/mnt/ds/a", "3") == 1);
    CHECK(sigio_hits == 3);
    CHECK(syscall_call(sys_unlink, long("/mnt/ds/a")) == 0);
    CHECK(syscall_call(sys_unlink, long("/mnt/ds/b")) == 0);
    CHECK(syscall_call(sys_rmdir, long("/mnt/ds")) == 0);
}

// Unmounting the volume ends every watch on it: the unmount record, then the watch's end.
void unmount() {
    int fd = int(syscall_call(sys_watch_notify_init_flags, nonblock));
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_watch_add, fd, long("/mnt/seeded"), 0xfff) == 1);
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    record r[4];
    CHECK(read_all(fd, r, 4) == 2 && is(r[0], 1, 0x2000, "") && is(r[1], 1, 0x8000, ""));
    CHECK(syscall_call(sys_close, fd) == 0);
}

alignas(4096) char page_buffer[8192];

bool same_bytes(const char* a, const char* b, long n) {
    for (long i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

constexpr long sys_send_file64 = 239, sys_pread = 180;
alignas(4096) char splice_source[3 * 4096];
char splice_back[16384];

// User pages into a pipe, the pipe into a file at an offset, the file back into a pipe, and a
// duplicate of that pipe read beside it.
void splices() {
    int p[2], q[2];
    CHECK(syscall_call(sys_pipe, long(p)) == 0);
    CHECK(syscall_call(sys_pipe, long(q)) == 0);
    const char text[] = "spliced through user pages";
    for (int i = 0; i < 26; i++) page_buffer[4096 + i] = text[i];
    u32 seg[2] = {u32(uptr(page_buffer + 4096)), 26};
    CHECK(syscall_call(sys_splice_user_pages, p[1], long(seg), 1, 0) == 26);
    u32 gift[2] = {u32(uptr(page_buffer + 4097)), 4096};
    CHECK(syscall_call(sys_splice_user_pages, p[1], long(gift), 1, 0x8) == -22);
    long fd = syscall_call(sys_open, long("/mnt/spliced"), 2 | o_create, 0644);
    CHECK(fd >= 0);
    long long off = 100;
    CHECK(syscall_call(sys_splice, p[0], 0, fd, long(&off), 26, 0) == 26);
    CHECK(off == 126);
    CHECK(syscall_call(sys_splice, p[0], long(&off), fd, 0, 1, 0) == -29);
    long long from = 100;
    CHECK(syscall_call(sys_splice, fd, long(&from), p[1], 0, 64, 0) == 26);
    CHECK(syscall_call(sys_pipe_duplicate, p[0], q[1], 64, 0) == 26);
    char got[64];
    CHECK(syscall_call(sys_read, p[0], long(got), 64) == 26 && same_bytes(got, text, 26));
    CHECK(syscall_call(sys_read, q[0], long(got), 64) == 26 && same_bytes(got, text, 26));
    // 9000 bytes of user memory over three pages into a file 4090 bytes in, so that the
    // pipe's slots straddle the file's cache pages; then that file copied whole by send-file,
    // and the copy read back as a plain read sees it. The host checks both files too.
    for (int i = 0; i < 9000; i++) splice_source[100 + i] = char('a' + i * 7 % 26);
    u32 wide[2] = {u32(uptr(splice_source + 100)), 9000};
    CHECK(syscall_call(sys_splice_user_pages, p[1], long(wide), 1, 0) == 9000);
    long wide_fd = syscall_call(sys_open, long("/mnt/spliced-wide"), 2 | o_create, 0644);
    long copy_fd = syscall_call(sys_open, long("/mnt/spliced-copy"), 2 | o_create, 0644);
    CHECK(wide_fd >= 0 && copy_fd >= 0);
    off = 4090;
    CHECK(syscall_call(sys_splice, p[0], 0, wide_fd, long(&off), 9000, 0) == 9000);
    CHECK(off == 13090);
    long long sent_from = 0;
    CHECK(syscall_call(sys_send_file64, copy_fd, wide_fd, long(&sent_from), 20000) == 13090);
    CHECK(syscall_call(sys_pread, copy_fd, long(splice_back), sizeof splice_back, 0, 0) == 13090);
    bool same = true;
    for (int i = 0; i < 13090; i++)
        same = same && splice_back[i] == (i < 4090 ? 0 : char('a' + (i - 4090) * 7 % 26));
    CHECK(same);
    int ends[4] = {p[0], p[1], q[0], q[1]};
    for (int k : ends) syscall_call(sys_close, k);
    syscall_call(sys_close, fd);
    syscall_call(sys_close, wide_fd);
    syscall_call(sys_close, copy_fd);
}

// Direct transfers (open flag 0x4000) on an ext2 file and on the raw disks, compared with
// buffered reads of the same bytes. The file is left for the host to check.
constexpr long o_direct = 0x4000, sys_pwrite = 181;
alignas(4096) char direct_out[8192];
alignas(4096) char direct_in[8192];
alignas(4096) char buffered_in[4096];

bool all_zero(const char* a, long n) {
    for (long i = 0; i < n; ++i)
        if (a[i]) return false;
    return true;
}

void raw_disk_matches(const char* path) {
    long d = syscall_call(sys_open, long(path), o_direct, 0);
    long b = syscall_call(sys_open, long(path), 0, 0);
    CHECK(d >= 0 && b >= 0);
    CHECK(syscall_call(sys_pread, d, long(direct_in), 4096, 4096, 0) == 4096);
    CHECK(syscall_call(sys_pread, b, long(buffered_in), 4096, 4096, 0) == 4096);
    CHECK(same_bytes(direct_in, buffered_in, 4096));
    CHECK(syscall_call(sys_pread, d, long(direct_in + 1), 512, 0, 0) == -22);
    syscall_call(sys_close, d);
    syscall_call(sys_close, b);
}

void direct_transfers() {
    const char line[] = "direct transfer\n";
    for (int i = 0; i < 8192; ++i) direct_out[i] = line[i % 16];
    long fd = syscall_call(sys_open, long("/mnt/direct"), 2 | o_create | o_direct, 0644);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_write, fd, long(direct_out), 8192) == 8192);
    CHECK(syscall_call(sys_write, fd, long(direct_out + 1), 1024) == -22);
    CHECK(syscall_call(sys_write, fd, long(direct_out), 100) == -22);
    long b = syscall_call(sys_open, long("/mnt/direct"), 0, 0);
    CHECK(b >= 0);
    CHECK(syscall_call(sys_pread, b, long(buffered_in), 4096, 4096, 0) == 4096);
    CHECK(same_bytes(buffered_in, direct_out + 4096, 4096));
    // A hole after the data reads as zeros; the read stops at the size.
    CHECK(syscall_call(sys_ftruncate, fd, 8192 + 6144) == 0);
    for (char& c : direct_in) c = 1;
    CHECK(syscall_call(sys_pread, fd, long(direct_in), 8192, 8192, 0) == 6144);
    CHECK(all_zero(direct_in, 6144));
    CHECK(syscall_call(sys_pread, fd, long(direct_in), 8192, 0, 0) == 8192);
    CHECK(same_bytes(direct_in, direct_out, 8192));
    CHECK(syscall_call(sys_pread, fd, long(direct_in), 1024, 1 << 20, 0) == 0);
    CHECK(syscall_call(sys_ftruncate, fd, 8192) == 0);
    // A direct read sees what a buffered write left in the cache.
    syscall_call(sys_close, b);
    b = syscall_call(sys_open, long("/mnt/direct"), 2, 0);
    CHECK(b >= 0);
    CHECK(syscall_call(sys_pwrite, b, long("DIRECT"), 6, 0, 0) == 6);
    CHECK(syscall_call(sys_pread, fd, long(direct_in), 4096, 0, 0) == 4096);
    CHECK(same_bytes(direct_in, "DIRECT transfer\n", 16));
    syscall_call(sys_close, b);
    syscall_call(sys_close, fd);
    raw_disk_matches("/dev/hdb");
    raw_disk_matches("/dev/ram0");
}

// Asynchronous transfers on a file opened for direct I/O: a direct write and read queued on
// the disk, a sync, a refused block, events reaped through get-events and straight from the
// ring, an event counter, sixteen transfers in flight read back as written, and an exit with
// a context still set up.
struct control_block {
    u64 user_data;
    u32 key, reserved1;
    u16 opcode;
    s16 priority;
    u32 fd;
    u64 buffer, count;
    s64 offset;
    u64 reserved2;
    u32 flags, event_fd;
};
struct completion {
    u64 user_data, object;
    s64 result, result2;
};
struct ring_header {
    u32 id, slots, head, tail, magic, compatible, incompatible, length;
};
alignas(4096) char aio_out[8192];
alignas(4096) char aio_in[8192];
alignas(4096) char deep_out[16 * 4096];
alignas(4096) char deep_in[16 * 4096];

control_block make_block(u64 data, u16 op, long fd, char* buffer, u64 count, s64 offset) {
    control_block b{};
    b.user_data = data;
    b.key = 0x77;
    b.opcode = op;
    b.fd = u32(fd);
    b.buffer = u32(uptr(buffer));
    b.count = count;
    b.offset = offset;
    return b;
}

void async_transfers() {
    for (int i = 0; i < 8192; ++i) aio_out[i] = char('a' + i % 23);
    long fd = syscall_call(sys_open, long("/mnt/aio"), 2 | o_create | o_direct, 0644);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_pwrite, fd, long(direct_out), 8192, 0, 0) == 8192);  // the size first
    long efd = syscall_call(sys_event_counter_fd, 0);
    CHECK(efd >= 0);
    u32 id = 0;
    CHECK(syscall_call(sys_async_io_setup, 8, long(&id)) == 0 && id);
    auto* ring = reinterpret_cast<volatile ring_header*>(uptr(id));
    CHECK(ring->magic == 0xa10a10a1 && ring->slots == 127 && ring->length == 32);
    control_block blocks[4] = {
        make_block(1, 1, fd, aio_out, 8192, 0),
        make_block(2, 2, fd, nullptr, 0, 0),
        make_block(3, 0, fd, aio_in, 8192, 0),
        make_block(4, 0, fd, aio_in, 8192, 0),
    };
    blocks[2].flags = 1;
    blocks[2].event_fd = u32(efd);
    blocks[3].reserved2 = 1;
    control_block* pointers[4] = {&blocks[0], &blocks[1], &blocks[2], &blocks[3]};
    // The write goes first: the read after it in the same call is ordered by the file.
    CHECK(syscall_call(sys_async_io_submit, id, 2, long(pointers)) == 2);
    CHECK(blocks[0].key == 0 && blocks[1].key == 0);
    completion got[8];
    s32 timeout[2] = {5, 0};
    CHECK(syscall_call(sys_async_io_getevents, id, 2, 8, long(got), long(timeout)) == 2);
    // The sync may complete before the queued write.
    int w = got[0].user_data == 1 ? 0 : 1;
    CHECK(got[w].user_data == 1 && got[w].result == 8192 && got[w].object == u32(uptr(&blocks[0])));
    CHECK(got[1 - w].user_data == 2 && got[1 - w].result == 0);
    CHECK(syscall_call(sys_async_io_submit, id, 2, long(pointers + 2)) == 1);  // the fourth is refused
    // Reaped from the ring itself, once the counter says it completed.
    u64 count = 0;
    CHECK(syscall_call(sys_read, efd, long(&count), 8) == 8 && count == 1);
    CHECK(ring->tail != ring->head);
    auto* slots = reinterpret_cast<volatile completion*>(uptr(id) + 32);
    u32 head = ring->head;
    CHECK(slots[head].user_data == 3 && slots[head].result == 8192);
    ring->head = (head + 1) % ring->slots;
    CHECK(same_bytes(aio_in, aio_out, 8192));
    CHECK(syscall_call(sys_async_io_getevents, id, 0, 8, long(got), 0) == 0);
    // Misaligned direct buffers are refused by the file as a synchronous read would be.
    blocks[2] = make_block(5, 0, fd, aio_in + 1, 512, 0);
    CHECK(syscall_call(sys_async_io_submit, id, 1, long(pointers + 2)) == 1);
    CHECK(syscall_call(sys_async_io_getevents, id, 1, 1, long(got), long(timeout)) == 1);
    CHECK(got[0].user_data == 5 && got[0].result == -22);
    CHECK(syscall_call(sys_async_io_destroy, id) == 0);
    CHECK(syscall_call(sys_async_io_getevents, id, 0, 8, long(got), 0) == -22);
    // Sixteen direct writes in flight at once over a file that is a hole but for its end, then
    // sixteen reads; each block comes back as it was written (the host reads the file too).
    long deep_fd = syscall_call(sys_open, long("/mnt/aio_deep"), 2 | o_create | o_direct, 0644);
    CHECK(deep_fd >= 0);
    CHECK(syscall_call(sys_pwrite, deep_fd, long(direct_out), 8192, 16 * 4096 - 8192, 0) == 8192);
    for (int i = 0; i < 16 * 4096; ++i) deep_out[i] = char(i / 4096 * 7 + i % 251);
    u32 deep_id = 0;
    CHECK(syscall_call(sys_async_io_setup, 16, long(&deep_id)) == 0 && deep_id);
    control_block deep[16];
    control_block* deep_pointers[16];
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 16; ++i) {
            char* buffer = round ? deep_in + 4096 * i : deep_out + 4096 * i;
            deep[i] = make_block(100 + u64(i), round ? 0 : 1, deep_fd, buffer, 4096, s64(4096) * (15 - i));
            deep_pointers[i] = &deep[i];
        }
        CHECK(syscall_call(sys_async_io_submit, deep_id, 16, long(deep_pointers)) == 16);
        completion reaped[16];
        long n = 0;
        for (long r; n < 16 && (r = syscall_call(sys_async_io_getevents, deep_id, 1, 16 - n, long(reaped + n), long(timeout))) > 0;)
            n += r;
        CHECK(n == 16);
        u32 seen = 0;
        for (long i = 0; i < n; ++i) {
            CHECK(reaped[i].result == 4096 && reaped[i].user_data >= 100 && reaped[i].user_data < 116);
            seen |= 1u << (reaped[i].user_data - 100);
        }
        CHECK(seen == 0xffff);
    }
    CHECK(same_bytes(deep_in, deep_out, 16 * 4096));
    CHECK(syscall_call(sys_async_io_destroy, deep_id) == 0);
    syscall_call(sys_close, deep_fd);
    syscall_call(sys_close, efd);
    syscall_call(sys_close, fd);
    // A second context stays set up with a read of the raw disk in flight (the volume is
    // unmounted meanwhile) when the program exits.
    long disk = syscall_call(sys_open, long("/dev/hdb"), o_direct, 0);
    CHECK(disk >= 0);
    u32 second = 0;
    CHECK(syscall_call(sys_async_io_setup, 4, long(&second)) == 0);
    blocks[2] = make_block(6, 0, disk, aio_in, 8192, 0);
    CHECK(syscall_call(sys_async_io_submit, second, 1, long(pointers + 2)) == 1);
}

struct probe_case {
    const char* name;
    void (*run)();
};

const probe_case cases[] = {
    {"watch", watches},
    {"dirsig", directory_signals},
    {"splice", splices},
    {"direct", direct_transfers},
    {"aio", async_transfers},
    {"unmount", unmount},
};

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc < 2) return 1;
    for (const probe_case& c : cases)
        if (same(argv[1], c.name)) {
            CHECK(syscall_call(sys_mount, long("/dev/hdb"), long("/mnt"), long("ext2"), 0, 0) == 0);
            if (failed_line) return probe_exit_code();
            c.run();
            if (c.run != unmount) CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
            if (failed_line) {
                char msg[48] = "watch_probe: line ";
                int n = 18;
                char digits[8];
                int k = 0;
                for (int v = failed_line; v; v /= 10) digits[k++] = char('0' + v % 10);
                while (k) msg[n++] = digits[--k];
                msg[n++] = '\n';
                syscall_call(sys_write, 2, long(msg), n);
            }
            return probe_exit_code();
        }
    return 2;
}
