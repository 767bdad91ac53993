// Block-I/O tracing of the second IDE disk: the set-up control request on /dev/hdb (its name
// answered, a second set-up refused), two direct reads of known sectors of the mke2fs volume
// while the trace runs, then the per-CPU channel files from the debug file system on /mnt taken
// apart: each read is queued by this process, issued and completed with its sector and size,
// and this process's name was noted. Exit code 42 when every check held, else the line of the
// first that failed.
#include "user/include/probe_check.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long open_direct = 0x4000, open_nonblock = 0x800;
constexpr long seek_set = 0;
constexpr long sys_lseek_narrow = 19;
constexpr u32 cmd_setup = 0xC0401273, cmd_start = 0x1274, cmd_stop = 0x1275, cmd_teardown = 0x1276;

struct setup_request {
    char name[32];
    u16 mask;
    u16 unused;
    u32 subbuf_size;
    u32 subbuf_count;
    u32 first_sector[2];
    u32 last_sector[2];
    u32 pid;
};
static_assert(sizeof(setup_request) == 64);

struct record {
    u32 magic, sequence;
    u32 time[2];
    u32 sector[2];
    u32 bytes, action, pid, device, cpu;
    u16 error, payload_length;
};
static_assert(sizeof(record) == 48);

alignas(4096) u8 data[8192];
u8 channel[64 * 1024];

struct read_done {
    u32 sector, bytes;
    bool queued, issued, completed;
};

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

long direct_read(long fd, u32 offset, u32 bytes) {
    if (syscall_call(sys_lseek_narrow, fd, long(offset), seek_set) != long(offset)) return -1;
    return syscall_call(sys_read, fd, long(data), long(bytes));
}

}  // namespace

int main(int, char**, char**) {
    long fd = syscall_call(sys_open, long("/dev/hdb"), open_direct, 0);
    CHECK(fd >= 0);
    if (fd < 0) return probe_exit_code();
    // The trace's directory lives in the debug file system, which exists once mounted.
    CHECK(syscall_call(sys_mount, long("none"), long("/mnt"), long("debugfs"), 0, 0) == 0);
    setup_request req = {};
    req.subbuf_count = 4;
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_setup), long(&req)) == -22);  // a size of 0
    req.subbuf_size = 16384;
    for (char& c : req.name) c = 'x';
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_setup), long(&req)) == 0);
    CHECK(same(req.name, "hdb"));
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_setup), long(&req)) == -16);
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_start), 0) == 0);
    // The superblock's block and a later run of four sectors.
    read_done reads[2] = {{0, 4096, false, false, false}, {128, 2048, false, false, false}};
    CHECK(direct_read(fd, 0, 4096) == 4096);
    CHECK(data[1080] == 0x53 && data[1081] == 0xef);  // the volume's magic number
    CHECK(direct_read(fd, 128 * 512, 2048) == 2048);
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_stop), 0) == 0);

    u32 pid = u32(syscall_call(sys_getpid));
    bool named = false;
    int files = 0;
    for (char cpu = '0'; cpu < '4'; cpu++) {
        char path[] = "/mnt/block/hdb/trace?";
        path[sizeof path - 2] = cpu;
        long cf = syscall_call(sys_open, long(path), open_nonblock, 0);
        if (cf < 0) continue;
        files++;
        long n = 0, r;
        while ((r = syscall_call(sys_read, cf, long(channel + n), long(sizeof channel - n))) > 0) n += r;
        CHECK(r == 0);
        syscall_call(sys_close, cf);
        for (long at = 0; at + long(sizeof(record)) <= n;) {
            const record* t = reinterpret_cast<const record*>(channel + at);
            CHECK(t->magic == 0x65617407);
            if (t->magic != 0x65617407) break;
            const char* payload = reinterpret_cast<const char*>(t + 1);
            if (t->action == 0x4000000 && t->pid == pid && same(payload, "block_probe")) named = true;
            for (read_done& d : reads) {
                if (t->sector[0] != d.sector || t->sector[1] || t->bytes != d.bytes) continue;
                u32 code = t->action & 0xffff;
                CHECK(t->error == 0);
                CHECK((t->action >> 16 & 3) == 1);  // read
                if (code == 1 && t->pid == pid) d.queued = true;
                if (code == 7) d.issued = true;
                if (code == 8) d.completed = true;
            }
            at += sizeof(record) + t->payload_length;
        }
    }
    CHECK(files >= 1);
    CHECK(named);
    for (const read_done& d : reads) CHECK(d.queued && d.issued && d.completed);
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_teardown), 0) == 0);
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_teardown), 0) == -22);
    // Removed: a new set-up succeeds, and goes again.
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_setup), long(&req)) == 0);
    CHECK(syscall_call(sys_ioctl, fd, long(cmd_teardown), 0) == 0);
    CHECK(syscall_call(sys_umount, long("/mnt"), 0) == 0);
    syscall_call(sys_close, fd);
    return probe_exit_code();
}
