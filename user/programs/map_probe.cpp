// File mappings as a program loader and a program make them. The root image (read-only) holds
// /etc/map_sample, made by the image's build: two pages and 100 bytes, byte i = 'a' +
// (7 i + i / 4096) mod 26. It is mapped privately at a fixed place inside an anonymous
// reservation, at a page offset, made writable, read in its zero tail and past its end (a bus
// error); the call's errors follow. Then the ext2 volume on the second IDE disk is mounted
// on /mnt and /mnt/map_shared mapped shared, written, moved, synced and read back through
// read(); /mnt/map_sparse, a file without blocks, is written only through a shared mapping and
// cut while mapped; /mnt/map_atime is mapped and never read. The volume is unmounted and the
// disk test checks the bytes and the access time on it. Last, a file of the in-memory file
// system mounted on /tmp is mapped shared and cut. Exits 42 when every check held,
// else with the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr u32 page = 4096;
constexpr u32 sample_size = 2 * page + 100;
constexpr long open_write_only = 1, open_read_write = 2, open_create = 0x40, open_truncate = 0x200,
               open_directory = 0x10000;
constexpr u32 map_shared = 0x1, map_deny_write = 0x800;
constexpr u32 sync_sync = 4;
constexpr long move_may_move = 1, move_fixed = 2;
constexpr int sig_bus = 7;
constexpr int code_bus_address = 2;

char sample_byte(u32 i) { return char('a' + (i * 7 + i / page) % 26); }

long map(uptr address, u32 length, u32 prot, u32 flags, long fd, u32 page_offset) {
    return syscall_call(sys_mmap, long(address), long(length), long(prot), long(flags), fd, long(page_offset));
}

bool is_error(long r) { return r < 0 && r > -4096; }

volatile int bus_errors;
volatile u32 bus_address;
volatile int bus_code;

// The faulting load is `movl (%ecx), %eax` (two bytes): the handler steps over it with a marker
// in eax, so the load seems to give 0xb05.
void bus_handler(int, signal_info* info, void* context) {
    bus_errors = bus_errors + 1;
    bus_address = u32(info->sender_pid);
    bus_code = info->code;
    user_context* uc = static_cast<user_context*>(context);
    uc->regs.ip += 2;
    uc->regs.ax = 0xb05;
}

u32 load(uptr address) {
    u32 v;
    asm volatile("movl (%1), %0" : "=a"(v) : "c"(address) : "memory");
    return v;
}

bool bytes_are(const char* at, u32 from, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (at[i] != sample_byte(from + i)) return false;
    return true;
}

void private_mappings() {
    long fd = syscall_call(sys_open, long("/etc/map_sample"), 0, 0);
    CHECK(fd >= 0);
    // The loader's way: reserve the whole range, then put the file's pages over part of it.
    long reserve = map(0, 8 * page, 0, map_private | map_anonymous, -1, 0);
    CHECK(!is_error(reserve) && !(reserve & (page - 1)));
    uptr text = uptr(reserve) + page;
    CHECK(map(text, 4 * page, prot_read | prot_exec, map_private | map_fixed | map_deny_write, fd, 0) == long(text));
    const char* t = reinterpret_cast<const char*>(text);
    CHECK(bytes_are(t, 0, sample_size));
    bool zero_tail = true;
    for (u32 i = sample_size; i < 3 * page; i++) zero_tail = zero_tail && t[i] == 0;
    CHECK(zero_tail);
    // A page offset: the second page of the file at the start of a mapping.
    long second = map(0, page, prot_read, map_private, fd, 1);
    CHECK(!is_error(second) && bytes_are(reinterpret_cast<const char*>(second), page, page));
    // The old one-block form takes a byte offset, which must be page-aligned.
    u32 block[6] = {0, page, prot_read, map_private, u32(fd), page};
    long old_form = syscall_call(sys_mmap_old, long(block));
    CHECK(!is_error(old_form) && bytes_are(reinterpret_cast<const char*>(old_form), page, page));
    CHECK(syscall_call(sys_munmap, old_form, page) == 0);
    block[5] = page + 1;
    CHECK(syscall_call(sys_mmap_old, long(block)) == -err_inval);
    // The text made writable is a private copy: the file keeps its bytes.
    CHECK(syscall_call(sys_mprotect, long(text), page, prot_read | prot_write) == 0);
    char* w = reinterpret_cast<char*>(text);
    w[0] = 'Z';
    char head[4] = {};
    CHECK(syscall_call(sys_read, fd, long(head), 4) == 4 && head[0] == sample_byte(0) && w[0] == 'Z');
    // Back to read-only: a write now is a fault, so only reads follow.
    CHECK(syscall_call(sys_mprotect, long(text), page, prot_read) == 0);
    // The fourth page lies wholly past the end of the file: a bus error at its address.
    signal_action a = {u32(uptr(reinterpret_cast<void*>(bus_handler))), sa_info, 0, 0};
    CHECK(syscall_call(sys_sigaction, sig_bus, long(&a), 0, 8) == 0);
    CHECK(load(text + 3 * page + 8) == 0xb05);
    CHECK(bus_errors == 1 && bus_address == text + 3 * page + 8 && bus_code == code_bus_address);
    CHECK((load(text + 2 * page) & 0xff) == u32(u8(sample_byte(2 * page))));
    CHECK(bus_errors == 1);
    CHECK(syscall_call(sys_munmap, reserve, 8 * page) == 0);
    CHECK(syscall_call(sys_munmap, second, page) == 0);

    // Requests a loader or a program may get wrong: clear errors, no fault.
    long write_only = syscall_call(sys_open, long("/mnt/map_write_only"), open_write_only | open_create, 0644);
    CHECK(write_only >= 0);
    CHECK(map(0, page, prot_read, map_private, write_only, 0) == -err_acces);
    CHECK(map(0, page, prot_read, map_shared, write_only, 0) == -err_acces);
    long dir = syscall_call(sys_open, long("/etc"), open_directory, 0);
    CHECK(dir >= 0);
    CHECK(map(0, page, prot_read, map_private, dir, 0) == -19);
    CHECK(map(0, page, prot_read | prot_write, map_shared, fd, 0) == -err_acces);  // open read-only
    CHECK(map(0x10000123, page, prot_read, map_private | map_fixed, fd, 0) == -err_inval);
    CHECK(map(0, page, prot_read, map_private, -1, 0) == -9);
    CHECK(map(0, 2 * page, prot_read, map_private, fd, 0xffffffffu) == -75);
    syscall_call(sys_close, dir);
    syscall_call(sys_close, write_only);
    syscall_call(sys_close, fd);
}

void shared_mapping() {
    long fd = syscall_call(sys_open, long("/mnt/map_shared"), open_read_write | open_create | open_truncate, 0644);
    CHECK(fd >= 0);
    static char block[2 * page];
    for (u32 i = 0; i < sizeof block; i++) block[i] = 'x';
    CHECK(syscall_call(sys_write, fd, long(block), sizeof block) == long(sizeof block));
    long m = map(0, 2 * page, prot_read | prot_write, map_shared, fd, 0);
    CHECK(!is_error(m));
    if (is_error(m)) return;
    char* s = reinterpret_cast<char*>(m);
    CHECK(s[0] == 'x' && s[2 * page - 1] == 'x');
    s[5] = 'M';
    // Moved elsewhere, the mapping keeps its pages; the second write goes through the new place.
    long spot = map(0, 2 * page, 0, map_private | map_anonymous, -1, 0);
    CHECK(!is_error(spot));
    CHECK(syscall_call(sys_mremap, m, 2 * page, 2 * page, move_may_move | move_fixed, spot) == spot);
    s = reinterpret_cast<char*>(spot);
    CHECK(s[5] == 'M');
    s[page + 7] = 'N';
    CHECK(syscall_call(sys_msync, spot, 2 * page, sync_sync) == 0);
    CHECK(syscall_call(sys_munmap, spot, 2 * page) == 0);
    syscall_call(sys_close, fd);
    fd = syscall_call(sys_open, long("/mnt/map_shared"), 0, 0);
    CHECK(fd >= 0);
    for (u32 i = 0; i < sizeof block; i++) block[i] = 0;
    CHECK(syscall_call(sys_read, fd, long(block), sizeof block) == long(sizeof block));
    CHECK(block[5] == 'M' && block[page + 7] == 'N' && block[4] == 'x' && block[page + 8] == 'x');
    syscall_call(sys_close, fd);
}

// A file with no blocks yet: the write-back of mapped writes allocates them. Cut to one page
// while mapped, the page past the new end is a bus error.
void sparse_shared_mapping() {
    long fd = syscall_call(sys_open, long("/mnt/map_sparse"), open_read_write | open_create | open_truncate, 0644);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_ftruncate, fd, 2 * page) == 0);
    long m = map(0, 2 * page, prot_read | prot_write, map_shared, fd, 0);
    CHECK(!is_error(m));
    if (is_error(m)) return;
    char* s = reinterpret_cast<char*>(m);
    CHECK(s[0] == 0 && s[2 * page - 1] == 0);
    s[10] = 'S';
    s[page + 20] = 'T';
    CHECK(syscall_call(sys_msync, m, 2 * page, sync_sync) == 0);
    CHECK(syscall_call(sys_ftruncate, fd, page) == 0);
    int before = bus_errors;
    CHECK(load(uptr(m) + page + 20) == 0xb05);
    CHECK(bus_errors == before + 1 && bus_address == uptr(m) + page + 20);
    CHECK(s[10] == 'S');
    CHECK(syscall_call(sys_munmap, m, 2 * page) == 0);
    syscall_call(sys_close, fd);
}

// The in-memory file system's files map the same way: shared writes are the file's bytes at
// once, a sync has nothing to write, and a cut makes the page past the end a bus error.
void memory_file_mapping() {
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    long fd = syscall_call(sys_open, long("/tmp/map_memory"), open_read_write | open_create, 0600);
    CHECK(fd >= 0);
    CHECK(syscall_call(sys_ftruncate, fd, 2 * page) == 0);
    long m = map(0, 2 * page, prot_read | prot_write, map_shared, fd, 0);
    CHECK(!is_error(m));
    if (is_error(m)) return;
    char* s = reinterpret_cast<char*>(m);
    s[page + 1] = 'R';
    CHECK(syscall_call(sys_msync, m, 2 * page, sync_sync) == 0);
    char got[2] = {};
    CHECK(syscall_call(sys_read, fd, long(got), 2) == 2 && got[0] == 0);
    static char second[page];
    CHECK(syscall_call(sys_read, fd, long(second), page) == long(page));
    CHECK(syscall_call(sys_read, fd, long(second), page) == long(page - 2) && second[page - 1] == 'R');
    CHECK(syscall_call(sys_ftruncate, fd, page) == 0);
    int before = bus_errors;
    CHECK(load(uptr(m) + page) == 0xb05 && bus_errors == before + 1);
    CHECK(syscall_call(sys_munmap, m, 2 * page) == 0);
    syscall_call(sys_close, fd);
    CHECK(syscall_call(sys_umount, long("/tmp"), 0) == 0);
}

// Mapped, never read: the mapping alone stands for the read (the disk test checks the time).
void access_time_of_a_mapped_file() {
    long fd = syscall_call(sys_open, long("/mnt/map_atime"), 0, 0);
    CHECK(fd >= 0);
    long m = map(0, page, prot_read, map_private, fd, 0);
    CHECK(!is_error(m));
    if (!is_error(m)) CHECK(syscall_call(sys_munmap, m, page) == 0);
    syscall_call(sys_close, fd);
}

}  // namespace

int main(int, char**, char**) {
    CHECK(syscall_call(sys_mount, long("/dev/hdb"), long("/mnt"), long("ext2"), 0, 0) == 0);
    if (failed_line) return failed_line;
    private_mappings();
    shared_mapping();
    sparse_shared_mapping();
    access_time_of_a_mapped_file();
    memory_file_mapping();
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    return probe_exit_code();
}
