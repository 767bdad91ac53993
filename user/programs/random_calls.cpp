// Random system calls from unprivileged processes. As root the program mounts a small in-memory
// volume on /mnt with the process file system inside it, then keeps four workers at uid 1000
// making random calls from the table, with arguments drawn from a pool of valid and invalid
// descriptors, addresses, lengths, flags, signals, ids and paths (files, pipes, watches, event
// descriptors, timers and mappings are made for them). A worker that ends early is replaced.
// Meanwhile the parent watches the workers' tasks through /proc: one in uninterruptible sleep
// for 30 s, or one that outlives the end by 30 s after SIGKILL, fails the run.
//
// The seed is printed first; "test.fuzz_seed=N" on the kernel command line makes the same calls
// again (each worker's sequence follows from the seed, its slot and how many times the slot was
// refilled) and "test.fuzz_seconds=N" sets how long the calls go on (60 s by default).
// Exit code 42 when the run held, else the line of the first failed check.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

// Numbers the named constants in syscall_numbers.h do not cover.
constexpr long sys_chmod = 15, sys_setsid = 66, sys_setitimer = 104, sys_dup3 = 330, sys_pipe2 = 331,
               sys_chown = 212, sys_getdents64 = 220, sys_umount2 = 52, sys_geteuid = 201;
constexpr long open_rdwr = 2, open_create = 0x40, open_nonblock = 0x800, open_directory = 0x10000;
constexpr long at_cwd = -100;
constexpr int sig_kill = 9, sig_pipe = 13, sig_alrm = 14, sig_ttin = 21, sig_ttou = 22, sig_xfsz = 25;
constexpr long clock_monotonic = 1;
constexpr long map_shared = 0x1;

constexpr int workers = 4;
constexpr int max_sessions = 512;
constexpr s64 second = 1'000'000'000;
// How long a task may stay in uninterruptible sleep, and how long a killed worker may take to go.
constexpr s64 stuck_limit = 30 * second;
// A worker whose count of calls stands still this long (asleep in a call no signal ends) is
// killed and replaced: it is no fault, but it would make no more calls.
constexpr s64 idle_limit = 5 * second;

// ---- output and small helpers ----

size_t text_length(const char* t) {
    size_t n = 0;
    while (t[n]) n++;
    return n;
}

void say(const char* text) { syscall_call(sys_write, 2, long(text), long(text_length(text))); }

void say_number(u64 v) {
    char digits[24];
    int i = 23;
    digits[i] = 0;
    do {
        digits[--i] = char('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    say(digits + i);
}

void say_hex(u32 v) {
    char t[11] = "0x";
    for (int i = 0; i < 8; i++) t[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    t[10] = 0;
    say(t);
}

s64 now_ns() {
    struct {
        s32 sec, nsec;
    } t{};
    syscall_call(sys_clock_gettime, clock_monotonic, long(&t));
    return s64(t.sec) * second + t.nsec;
}

void sleep_ms(long ms) {
    struct {
        s32 sec, nsec;
    } t{s32(ms / 1000), s32(ms % 1000 * 1'000'000)};
    syscall_call(sys_nanosleep, long(&t), 0);
}

u64 parse_number(const char* p) {
    u64 v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + u64(*p++ - '0');
    return v;
}

// The value of "key=" on the kernel command line, or fallback.
u64 boot_option(const char* cmdline, const char* key, u64 fallback) {
    size_t kl = text_length(key);
    for (const char* p = cmdline; *p; p++) {
        if (p != cmdline && p[-1] != ' ') continue;
        size_t i = 0;
        while (i < kl && p[i] == key[i]) i++;
        if (i == kl) return parse_number(p + kl);
    }
    return fallback;
}

char* append(char* at, const char* text) {
    while (*text) *at++ = *text++;
    *at = 0;
    return at;
}

char* append_number(char* at, u64 v) {
    char digits[24];
    int i = 23;
    digits[i] = 0;
    do {
        digits[--i] = char('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    return append(at, digits + i);
}

// ---- the generator: the same seed gives the same numbers ----

struct random_source {
    u64 state;
    u64 next() {
        u64 z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    u32 below(u32 n) { return u32(next() >> 32) % n; }
    bool one_in(u32 n) { return below(n) == 0; }
};

// ---- what the parent and workers share ----

struct worker_slot {
    volatile u32 calls;     // calls made by the current worker of the slot
    volatile s32 pid;
    volatile u32 last[7];   // its latest call: number and arguments
};

struct shared_area {
    worker_slot slot[workers];
};

shared_area* shared;

// ---- the worker ----

// Calls left out, and why.
bool excluded(long n) {
    switch (n) {
    case 1:    // exit and exit_group end the worker: no calls after them
    case 252:
    case 11:   // execve would run another program in the worker's place
    case 120:  // clone and vfork share the caller's memory and stack with the child, which
    case 190:  // then runs this loop on it and corrupts the caller
    case 88:   // reboot
    case 72:   // sigsuspend with a random mask may block the alarm that ends every wait
    case 179:
        return true;
    default:
        return false;
    }
}

// What each argument of a call should be drawn from. f: descriptor, d: directory descriptor,
// p: path, b: buffer address, m: address for the mapping calls (the pool's own mappings, never
// the program's data or stack, which a worker would otherwise unmap under itself), n: length,
// x: flags or mode, s: signal, i: process id, v: small number; anything else (or a call not
// listed) draws from all of them.
struct call_kinds {
    short number;
    const char* kinds;
};

constexpr call_kinds kind_table[] = {
    {3, "fbn"}, {4, "fbn"}, {5, "pxx"}, {6, "f"}, {7, "ibx"}, {8, "px"}, {9, "pp"}, {10, "p"},
    {12, "p"}, {13, "b"}, {14, "pxx"}, {15, "px"}, {16, "pvv"}, {18, "pb"}, {19, "fnv"},
    {21, "ppbxb"}, {22, "p"}, {26, "vibb"}, {27, "v"}, {28, "fb"}, {30, "pb"}, {33, "pv"},
    {34, "v"}, {37, "is"}, {38, "pp"}, {39, "px"}, {40, "p"}, {41, "f"}, {42, "b"}, {43, "b"},
    {45, "m"}, {48, "sb"}, {51, "p"}, {52, "px"}, {54, "fxb"}, {55, "fvx"}, {57, "ii"},
    {60, "x"}, {61, "p"}, {63, "ff"}, {67, "sbb"}, {69, "x"}, {75, "vb"}, {76, "vb"},
    {77, "vb"}, {78, "bb"}, {83, "pp"}, {84, "pb"}, {85, "pbn"}, {86, "p"}, {89, "fbn"},
    {90, "b"}, {91, "mn"}, {92, "pn"}, {93, "fn"}, {94, "fx"}, {95, "fvv"}, {96, "vi"},
    {97, "viv"}, {99, "pb"}, {100, "fb"}, {103, "vbn"}, {104, "vbb"}, {105, "vb"}, {106, "pb"},
    {107, "pb"}, {108, "fb"}, {114, "ibxb"}, {118, "f"}, {123, "vbn"}, {125, "mnx"},
    {126, "vbb"}, {132, "i"}, {133, "f"}, {136, "x"}, {140, "fnnbv"}, {141, "fbn"},
    {142, "vbbbb"}, {143, "fx"}, {144, "mnx"}, {145, "fbv"}, {146, "fbv"}, {147, "i"},
    {148, "f"}, {150, "mn"}, {151, "mn"}, {152, "x"}, {154, "ib"}, {155, "ib"}, {156, "ivb"},
    {157, "i"}, {159, "v"}, {160, "v"}, {161, "ib"}, {162, "bb"}, {163, "mnnxm"}, {168, "bvn"},
    {172, "vxxxx"}, {174, "sbbv"}, {175, "vbbv"}, {176, "bv"}, {177, "bbbv"}, {178, "isb"},
    {180, "fbnnn"}, {181, "fbnnn"}, {182, "pvv"}, {183, "bn"}, {186, "bb"}, {187, "ffbn"},
    {191, "vb"}, {192, "mnxxfn"}, {193, "pnn"}, {194, "fnn"}, {195, "pb"}, {196, "pb"},
    {197, "fb"}, {198, "pvv"}, {205, "vb"}, {207, "fvv"}, {212, "pvv"}, {218, "mnb"},
    {219, "mnv"}, {220, "fbn"}, {221, "fvx"}, {225, "fnnn"}, {226, "pbbnx"}, {227, "pbbnx"},
    {228, "fbbnx"}, {229, "pbbn"}, {230, "pbbn"}, {231, "fbbn"}, {232, "pbn"}, {233, "pbn"},
    {234, "fbn"}, {235, "pb"}, {236, "pb"}, {237, "fb"}, {238, "is"}, {239, "ffbn"},
    {240, "bvnbbn"}, {241, "inb"}, {242, "inb"}, {243, "b"}, {244, "b"}, {245, "vb"},
    {246, "x"}, {247, "xvvbb"}, {248, "xvb"}, {249, "xbb"}, {250, "fnnnv"}, {254, "v"},
    {255, "fvfb"}, {256, "fbvv"}, {257, "mnxnx"}, {258, "b"}, {259, "vbb"}, {260, "vxbb"},
    {261, "vb"}, {262, "v"}, {263, "v"}, {265, "vb"}, {266, "vb"}, {267, "vxbb"},
    {268, "pnb"}, {269, "fnb"}, {270, "iis"}, {271, "pb"}, {272, "fnnnnv"}, {284, "vibxb"},
    {289, "viv"}, {290, "vi"}, {291, ""}, {292, "fpx"}, {293, "fv"}, {295, "dpxx"},
    {296, "dpx"}, {297, "dpxx"}, {298, "dpvvx"}, {299, "dpb"}, {300, "dpbx"}, {301, "dpx"},
    {302, "dpdp"}, {303, "dpdpx"}, {304, "pdp"}, {305, "dpbn"}, {306, "dpx"}, {307, "dpvx"},
    {308, "vbbbbb"}, {309, "bvbbv"}, {310, "x"}, {311, "bn"}, {312, "ibb"}, {313, "fbfbnx"},
    {314, "fnnnnx"}, {315, "ffnx"}, {316, "fbvx"}, {318, "bbb"}, {319, "fbvvbv"},
    {320, "dpbx"}, {321, "fbv"}, {322, "vx"}, {323, "v"}, {324, "fxnnnn"}, {325, "fxbb"},
    {326, "fb"}, {327, "fbvx"}, {328, "vx"}, {329, "x"}, {330, "ffx"}, {331, "bx"}, {332, "x"},
    {333, "fbvnn"}, {334, "fbvnn"}, {335, "iisb"}, {336, "bivfx"}, {338, "xx"},
    {339, "fxnndp"}, {340, "ivbb"}, {344, "f"}, {346, "fx"}, {347, "ibvbvx"}, {348, "ibvbvx"},
};

// The table's numbers (shared/abi/system-calls.md); the rest answer -38 and are drawn seldom.
constexpr short table_numbers[] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  18,  19,
    20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  33,  34,  36,  37,  38,  39,  40,  41,
    42,  43,  45,  46,  47,  48,  49,  50,  51,  52,  54,  55,  57,  59,  60,  61,  62,  63,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,  83,
    84,  85,  86,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,  99,  100, 101, 103, 104, 105,
    106, 107, 108, 109, 110, 111, 113, 114, 116, 118, 119, 120, 121, 122, 123, 124, 125, 126, 128,
    129, 132, 133, 134, 135, 136, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150,
    151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 168, 170, 171,
    172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 190, 191, 192,
    193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211,
    212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 224, 225, 226, 227, 228, 229, 230, 231, 232,
    233, 234, 235, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 252,
    253, 254, 255, 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271,
    272, 283, 284, 289, 290, 291, 292, 293, 295, 296, 297, 298, 299, 300, 301, 302, 303, 304, 305,
    306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 318, 319, 320, 321, 322, 323, 324, 325,
    326, 327, 328, 329, 330, 331, 332, 333, 334, 335, 336, 338, 339, 340, 343, 344, 346, 347, 348,
};

// Calls whose result is a new descriptor worth adding to the pool.
bool makes_descriptor(long n) {
    switch (n) {
    case 5: case 8: case 41: case 63: case 254: case 291: case 295: case 321: case 322: case 323:
    case 327: case 328: case 329: case 330: case 332: case 336: case 338:
        return true;
    default:
        return false;
    }
}

// Calls that may change how the worker's alarm reaches it.
bool touches_alarm(long n) {
    switch (n) {
    case 0: case 27: case 48: case 67: case 69: case 104: case 126: case 173: case 174: case 175:
    case 119: case 136:
        return true;
    default:
        return false;
    }
}

constexpr int pool_fds = 32, buffers = 8, buffer_size = 4096, maps = 4;

// The buffers lie in a mapping with an inaccessible page after them, so that a call writing
// past the last one gets -14 instead of overwriting the worker's own variables.
using buffer_page = u8[buffer_size];
buffer_page* buffer;
int fds[pool_fds];
int dir_fd = -1;
uptr map_base[maps];
u32 map_length[maps];
int slot_index;
s32 pids[8];
char paths[24][96];
int path_count;
char long_path[4200];
random_source rng;
bool forked_child;
s64 end_at;  // when the calls stop (monotonic clock)

volatile u32 alarms;
void on_alarm(int) { alarms = alarms + 1; }
void on_signal(int) {}

// The alarm comes every 20 ms and ends whatever wait a call started (no restart flag).
void alarm_arm() {
    signal_action a = {u32(uptr(on_alarm)), 0, 0, 0};
    syscall_call(sys_sigaction, sig_alrm, long(&a), 0, 8);
    u64 unblock = sig_bit(sig_alrm);
    syscall_call(sys_sigprocmask, mask_unblock, long(&unblock), 0, 8);
    s32 timer[4] = {0, 20000, 0, 20000};
    syscall_call(sys_setitimer, 0, long(timer), 0);
}

// Signals the calls send the worker itself end it less often: the ones whose default is to
// end or stop the process get a handler that does nothing (not the fault signals, whose
// handler would return to the faulting instruction again and again). A random action given to
// one of them is undone after the call: a handler at a random address ends the worker at the
// signal's next arrival.
void signal_settle(u32 sig) {
    if (sig < 1 || sig > 64) return;
    if (sig == sig_alrm) {
        signal_action a = {u32(uptr(on_alarm)), 0, 0, 0};
        syscall_call(sys_sigaction, sig_alrm, long(&a), 0, 8);
        return;
    }
    if (sig == sig_kill || sig == 19 || sig == 4 || sig == 5 || sig == 7 || sig == 8 || sig == u32(sig_segv))
        return;
    bool ignored = sig == sig_pipe || sig == sig_xfsz || sig == sig_ttin || sig == sig_ttou || sig == sig_chld;
    signal_action a = {ignored ? 1u : u32(uptr(on_signal)), 0, 0, 0};
    syscall_call(sys_sigaction, long(sig), long(&a), 0, 8);
}

int pick_fd() {
    for (int tries = 0; tries < 4; tries++) {
        int fd = fds[rng.below(pool_fds)];
        if (fd >= 0) return fd;
    }
    return int(rng.below(40));
}

u32 pick_value(char kind);

u32 pick_any() {
    static const char kinds[] = "fdpbnxsiv";
    return pick_value(kinds[rng.below(sizeof kinds - 1)]);
}

u32 pick_value(char kind) {
    static const u32 lengths[] = {0, 1, 2, 7, 8, 12, 16, 64, 512, 4095, 4096, 4097, 8192, 65536,
                                  1u << 20, 0x7fffffff, 0xffffffff, 0x80000000, 0xfffff000};
    static const u32 flags[] = {0, 1, 2, 3, 0x40, 0x41, 0x42, 0x80, 0x100, 0x200, 0x241, 0x400, 0x800, 0x802,
                                0x1000, 0x4000, 0x10000, 0x20000, 0x80000, 0x200000, 0x80000000, 0777, 0644,
                                0xffffffff, 0x1ff, 0x8000};
    switch (kind) {
    case 'f':
        if (rng.below(10) < 7) return u32(pick_fd());
        switch (rng.below(6)) {
        case 0: return u32(-1);
        case 1: return rng.below(3);
        case 2: return 1024;
        case 3: return 0x7fffffff;
        case 4: return u32(at_cwd);
        default: return rng.below(64);
        }
    case 'd':
        if (rng.below(10) < 4) return u32(at_cwd);
        if (rng.below(10) < 5 && dir_fd >= 0) return u32(dir_fd);
        return pick_value('f');
    case 'p': {
        u32 r = rng.below(20);
        if (r < 15 && path_count) return u32(uptr(paths[rng.below(path_count)]));
        if (r == 15) return u32(uptr(long_path));
        if (r == 16) {
            // A short random name in a buffer, sometimes without its end.
            u8* b = buffer[rng.below(buffers)];
            u32 n = 1 + rng.below(12);
            for (u32 i = 0; i < n; i++) b[i] = u8("ab./"[rng.below(4)]);
            b[n] = 0;
            return u32(uptr(b));
        }
        return pick_value('b');
    }
    case 'b':
        switch (rng.below(16)) {
        case 0: return 0;
        case 1: return 0xc0000000u + rng.below(0x1000000);
        case 2: return 0xfffff000u + rng.below(0x1000);
        case 3: return 0x1000;
        case 4: return u32(uptr(buffer[buffers - 1]) + buffer_size - 1 - rng.below(16));
        case 5:
            if (map_base[0]) return u32(map_base[rng.below(maps)] + rng.below(3) * 4096);
            return u32(uptr(buffer[0]));
        case 6: return u32(rng.next());
        default: return u32(uptr(buffer[rng.below(buffers)]) + (rng.one_in(4) ? rng.below(buffer_size) : 0));
        }
    case 'm':
        switch (rng.below(8)) {
        case 0: return 0;
        case 1: return 0xc0000000u + rng.below(16) * 4096;
        case 2: return 0x1000 + rng.below(4096);
        case 3: return 0x40000000u + rng.below(256) * 4096;
        default: {
            int i = int(rng.below(maps));
            if (!map_base[i]) return 0;
            return u32(map_base[i] + rng.below(map_length[i] / 4096 + 1) * 4096 + (rng.one_in(8) ? rng.below(4096) : 0));
        }
        }
    case 'n':
        if (rng.one_in(3)) return rng.below(300);
        return lengths[rng.below(sizeof lengths / sizeof lengths[0])];
    case 'x':
        switch (rng.below(4)) {
        case 0: return u32(rng.next());
        case 1: return 1u << rng.below(32);
        default: return flags[rng.below(sizeof flags / sizeof flags[0])];
        }
    case 's':
        return rng.one_in(8) ? rng.below(70) : 1 + rng.below(31);
    case 'i': {
        // Never -1 (every process the worker may signal, its siblings included).
        u32 r = rng.below(10);
        if (r < 5) return u32(pids[rng.below(8)]);
        if (r == 5) return 0;
        if (r == 6) return u32(-pids[rng.below(8)]);
        if (r == 7) return 1 + rng.below(200);
        if (r == 8) return 0x7fffffff;
        return 99999;
    }
    case 'v':
        return rng.below(rng.one_in(4) ? 64 : 12);
    default:
        return pick_any();
    }
}

// Buffers hold random bytes, words from the pools (so that a vector, a record or a set of
// descriptors names real things), or small numbers (short timeouts, small counts).
void buffer_fill(u8* b) {
    u32* w = reinterpret_cast<u32*>(b);
    switch (rng.below(4)) {
    case 0:
        for (int i = 0; i < buffer_size / 4; i++) w[i] = u32(rng.next());
        break;
    case 1:
        for (int i = 0; i < 64; i++) w[i] = pick_any();
        break;
    case 2:
        for (int i = 0; i < 64; i++) w[i] = rng.below(4) ? rng.below(16) : pick_value(rng.one_in(2) ? 'b' : 'n');
        break;
    default:
        for (int i = 0; i < 64; i++) w[i] = i & 1 ? rng.below(4096) : u32(uptr(buffer[rng.below(buffers)]));
        break;
    }
}

void add_fd(long fd) {
    if (fd < 0) return;
    int i = int(rng.below(pool_fds));
    if (fds[i] >= 0 && fds[i] != fd && rng.one_in(2)) syscall_call(sys_close, fds[i]);
    fds[i] = int(fd);
}

void add_path(const char* dir, const char* name) {
    if (path_count >= 24) return;
    char* at = append(paths[path_count], dir);
    append(at, name);
    path_count++;
}

// Files, a directory, pipes, event descriptors, a watch instance, a poll set, timers, an
// asynchronous-I/O context and mappings for the calls to use.
void resources_make() {
    for (int& fd : fds) {
        if (fd > 2) syscall_call(sys_close, fd);
        fd = -1;
    }
    int n = 0;
    auto put = [&](long fd) {
        if (fd >= 0 && n < pool_fds) fds[n++] = int(fd);
    };
    for (int i = 0; i < 4; i++) put(syscall_call(sys_open, long(paths[i]), open_rdwr | open_create, 0644));
    put(syscall_call(sys_open, long("/dev/null"), open_rdwr, 0));
    put(syscall_call(sys_open, long("/mnt/proc/self/stat"), 0, 0));
    put(syscall_call(sys_open, long("/bin/arg_probe"), 0, 0));
    dir_fd = int(syscall_call(sys_open, long(paths[5]), open_directory, 0));
    put(dir_fd);
    int p[2];
    for (int i = 0; i < 2; i++)
        if (syscall_call(sys_pipe2, long(p), i ? open_nonblock : 0) == 0) {
            put(p[0]);
            put(p[1]);
        }
    put(syscall_call(sys_event_counter_fd_flags, long(rng.below(3)), open_nonblock));
    put(syscall_call(sys_timer_fd_create, clock_monotonic, open_nonblock));
    u64 mask = sig_bit(sig_alrm) | sig_bit(sig_usr1);
    put(syscall_call(sys_signal_fd_flags, -1, long(&mask), 8, open_nonblock));
    long watch = syscall_call(sys_watch_notify_init_flags, open_nonblock);
    put(watch);
    if (watch >= 0) {
        syscall_call(sys_watch_add, watch, long(paths[0]), 0xfff);
        syscall_call(sys_watch_add, watch, long(paths[5]), 0xfff);
    }
    long ep = syscall_call(sys_event_poll_create_flags, 0);
    put(ep);
    if (ep >= 0)
        for (int i = 0; i < n; i++) {
            u32 ev[3] = {0x1 | 0x4 | (rng.one_in(4) ? 0x80000000u : 0), u32(i), 0};
            syscall_call(sys_event_poll_control, ep, 1, fds[i], long(ev));
        }
    u32 ctx = 0;
    syscall_call(sys_async_io_setup, 4, long(&ctx));
    for (int i = 0; i < maps; i++) {
        if (map_base[i]) syscall_call(sys_munmap, long(map_base[i]), long(map_length[i]));
        map_length[i] = 4096 * (1 + rng.below(4));
        long fd = i & 1 && fds[i] >= 0 ? fds[i] : -1;
        if (fd >= 0) syscall_call(sys_ftruncate, fd, long(map_length[i] / 2));
        long r = syscall_call(sys_mmap, 0, long(map_length[i]), prot_read | prot_write,
                              fd >= 0 ? map_shared : (rng.one_in(2) ? map_shared : map_private) | map_anonymous, fd, 0);
        map_base[i] = r < 0 && r > -4096 ? 0 : uptr(r);
    }
    for (int i = 0; i < buffers; i++) buffer_fill(buffer[i]);
    for (int i = 0; i < workers; i++) pids[4 + i] = shared->slot[i].pid;
}

void record(long number, const u32* a) {
    worker_slot& s = shared->slot[slot_index];
    s.last[0] = u32(number);
    for (int i = 0; i < 6; i++) s.last[1 + i] = a[i];
}

// One random call.
void call_once() {
    long number;
    if (rng.one_in(64))
        number = rng.one_in(2) ? long(rng.below(400)) : long(u32(rng.next()));
    else
        number = table_numbers[rng.below(sizeof table_numbers / sizeof table_numbers[0])];
    if (excluded(number)) return;
    // A signal return loads registers from the stack as it is, which ends the worker: seldom.
    if ((number == 119 || number == 173) && !rng.one_in(8)) return;
    const char* kinds = "aaaaaa";
    for (const call_kinds& k : kind_table)
        if (k.number == number) kinds = k.kinds;
    u32 a[6];
    size_t nk = text_length(kinds);
    for (size_t i = 0; i < 6; i++) a[i] = i < nk ? pick_value(kinds[i]) : pick_any();
    if (rng.one_in(8)) buffer_fill(buffer[rng.below(buffers)]);
    // kill and the tracing calls never reach every process at once.
    if ((number == 37 || number == 26) && s32(a[number == 26]) == -1) a[number == 26] = 0;
    if (number == 2) {
        // A forked child makes a few calls of its own, then ends; it forks no further.
        if (forked_child) return;
        record(number, a);
        long child = syscall_call(sys_fork);
        if (child == 0) {
            forked_child = true;
            for (int i = 0; i < 32; i++) call_once();
            exit_process(0);
        }
        if (child > 0) pids[1 + rng.below(3)] = s32(child);
        return;
    }
    record(number, a);
    long r = (rng.one_in(2) ? syscall_call : syscall_trap)(number, long(a[0]), long(a[1]), long(a[2]), long(a[3]),
                                                            long(a[4]), long(a[5]));
    if (makes_descriptor(number) && r >= 0 && r < 1024) add_fd(r);
    if (number == 42 || number == 331) {
        // pipe fills a buffer the call was given.
        if (r == 0 && a[0] >= uptr(buffer[0]) && a[0] < uptr(buffer[buffers])) {
            const s32* p = reinterpret_cast<const s32*>(uptr(a[0]));
            if (p[0] >= 0 && p[0] < 1024) add_fd(p[0]);
            if (p[1] >= 0 && p[1] < 1024) add_fd(p[1]);
        }
    }
    if (number == 48 || number == 67 || number == 174) signal_settle(a[0]);
    if (touches_alarm(number)) alarm_arm();
    if (!forked_child) shared->slot[slot_index].calls = shared->slot[slot_index].calls + 1;
}

[[noreturn]] void worker(int slot, u64 seed) {
    slot_index = slot;
    rng.state = seed;
    long area = syscall_call(sys_mmap, 0, (buffers + 1) * buffer_size, prot_read | prot_write, map_private | map_anonymous, -1, 0);
    if (area > -4096 && area < 0) exit_process(4);
    syscall_call(sys_mprotect, area + buffers * buffer_size, buffer_size, 0);
    buffer = reinterpret_cast<buffer_page*>(area);
    syscall_call(sys_setsid);
    // Limits set as root, so the worker cannot raise them: memory, file sizes, descriptors,
    // processes, locked memory, no core files.
    static const u32 limits[][3] = {{9, 48u << 20, 48u << 20}, {1, 1u << 20, 1u << 20}, {7, 64, 64},
                                    {6, 64, 64},              {8, 65536, 65536},       {4, 0, 0}};
    for (const auto& l : limits) syscall_call(sys_setrlimit, long(l[0]), long(&l[1]));
    if (syscall_call(sys_setuid, 1000) != 0 || syscall_call(sys_geteuid) != 1000) exit_process(3);
    long null = syscall_call(sys_open, long("/dev/null"), open_rdwr, 0);
    for (int fd = 0; fd < 3; fd++) syscall_call(sys_dup2, null, fd);
    if (null > 2) syscall_call(sys_close, null);
    // Signals the calls send the worker itself end it less often: the ones whose default is to
    // end or stop the process get a handler that does nothing (not the fault signals, whose
    // handler would return to the faulting instruction again and again).
    for (int sig = 1; sig <= 64; sig++) signal_settle(sig);
    char dir[32];
    append_number(append(dir, "/mnt/w/"), u64(slot));
    syscall_call(sys_mkdir, long(dir), 0755);
    syscall_call(sys_chdir, long(dir));
    append(dir + text_length(dir), "/");
    path_count = 0;
    static const char* const own[] = {"f0", "f1", "f2", "f3", "sub/f4", "sub", "link", "sub/deeper", "fifo"};
    for (const char* name : own) add_path(dir, name);
    syscall_call(sys_mkdir, long(paths[5]), 0755);
    syscall_call(83, long("f0"), long(paths[6]));
    syscall_call(14, long(paths[8]), 0010644, 0);
    static const char* const others[] = {"f1", "sub/../f2", "link", "", "/", "/mnt/w", "/mnt/proc/self/fd/3",
                                         "/mnt/proc/self/mem", "/mnt/proc/self/status", "/mnt/proc/1/stat",
                                         "/dev/zero", "/bin/arg_probe", "/etc/links/loop", "/tmp/probe_fifo",
                                         "/mnt/w/0/f0"};
    for (const char* p : others) add_path("", p);
    for (size_t i = 0; i + 1 < sizeof long_path; i++) long_path[i] = i % 200 == 199 ? '/' : 'a';
    pids[0] = s32(syscall_call(sys_getpid));
    for (int i = 1; i < 8; i++) pids[i] = pids[0];
    alarm_arm();
    for (int& fd : fds) fd = -1;
    resources_make();
    for (u32 i = 1;; i++) {
        if ((i & 15) == 0 && now_ns() >= end_at) exit_process(0);
        if ((i & 255) == 0) resources_make();
        if ((i & 63) == 0)
            while (syscall_call(sys_wait4, -1, 0, 1, 0) > 0) {
            }
        call_once();
    }
}


// ---- the parent: workers, the watch over their tasks, the end ----

struct task_state {
    s32 pid, ppid, session;
    char state;
    char name[20];
};

// Reads /mnt/proc/<pid>/stat; false when the task is gone.
bool task_read(s32 pid, task_state* t) {
    char path[40];
    append_number(append(path, "/mnt/proc/"), u64(pid));
    append(path + text_length(path), "/stat");
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return false;
    char text[512];
    long n = syscall_call(sys_read, fd, long(text), sizeof text - 1);
    syscall_call(sys_close, fd);
    if (n <= 0) return false;
    text[n] = 0;
    // "pid (name) S ppid pgrp session ...": the name may hold anything, so the last ')' ends it.
    long open = -1, close = -1;
    for (long i = 0; i < n; i++) {
        if (text[i] == '(' && open < 0) open = i;
        if (text[i] == ')') close = i;
    }
    if (open < 0 || close < 0 || close + 2 >= n) return false;
    t->pid = s32(parse_number(text));
    int k = 0;
    for (long i = open + 1; i < close && k < 19; i++) t->name[k++] = text[i];
    t->name[k] = 0;
    const char* p = text + close + 2;
    t->state = *p;
    s32 fields[3] = {0, 0, 0};
    for (int f = 0; f < 3; f++) {
        while (*p && *p != ' ') p++;
        while (*p == ' ') p++;
        bool negative = *p == '-';
        if (negative) p++;
        fields[f] = s32(parse_number(p)) * (negative ? -1 : 1);
    }
    t->ppid = fields[0];
    t->session = fields[2];
    return true;
}

s32 self_pid;
s32 sessions[max_sessions];
int session_count;
s32 slot_pid[workers];
u32 slot_generation[workers];
u32 slot_seen_calls[workers];
s64 slot_seen_at[workers];
u64 seed;
u64 total_calls;
u32 respawns;
// How replaced workers ended: by each signal (index 1-64), or by an exit (index 0).
u32 endings[65];

struct stuck_entry {
    s32 pid;
    s64 since;
};
stuck_entry stuck[64];

bool ours(const task_state& t) {
    if (t.pid == self_pid) return false;
    if (t.ppid == self_pid) return true;
    for (int i = 0; i < session_count; i++)
        if (sessions[i] == t.session) return true;
    return false;
}

// Calls fn for every task of ours listed in /mnt/proc.
template <typename F>
void tasks_each(F fn) {
    long dir = syscall_call(sys_open, long("/mnt/proc"), open_directory, 0);
    if (dir < 0) return;
    alignas(8) static u8 entries[8192];
    for (;;) {
        long n = syscall_call(sys_getdents64, dir, long(entries), sizeof entries);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            u16 reclen = *reinterpret_cast<u16*>(entries + off + 16);
            const char* name = reinterpret_cast<const char*>(entries + off + 19);
            if (*name >= '1' && *name <= '9') {
                task_state t;
                if (task_read(s32(parse_number(name)), &t) && ours(t)) fn(t);
            }
            if (!reclen) break;
            off += reclen;
        }
    }
    syscall_call(sys_close, dir);
}

void say_file(const char* prefix, s32 pid, const char* file) {
    char path[48];
    append_number(append(path, "/mnt/proc/"), u64(pid));
    append(path + text_length(path), file);
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return;
    char text[1024];
    long n = syscall_call(sys_read, fd, long(text), sizeof text - 1);
    syscall_call(sys_close, fd);
    if (n <= 0) return;
    text[n] = 0;
    say(prefix);
    say(text);
    if (text[n - 1] != '\n') say("\n");
}

void say_task(const char* what, const task_state& t) {
    say("random calls: ");
    say(what);
    say(": pid ");
    say_number(u64(t.pid));
    say(" (");
    say(t.name);
    say(") state ");
    char st[2] = {t.state, 0};
    say(st);
    say("\n");
    say_file("random calls:   wait channel: ", t.pid, "/wchan");
    say_file("random calls:   kernel stack:\n", t.pid, "/stack");
    for (int i = 0; i < workers; i++) {
        if (slot_pid[i] != t.session) continue;
        say("random calls:   slot's latest call: ");
        say_number(shared->slot[i].last[0]);
        for (int k = 1; k < 7; k++) {
            say(" ");
            say_hex(shared->slot[i].last[k]);
        }
        say("\n");
    }
}

// A task of ours in uninterruptible sleep past the limit fails the run.
bool stuck_check(s64 now) {
    bool failed = false;
    bool seen[64] = {};
    tasks_each([&](const task_state& t) {
        int free = -1, at = -1;
        for (int i = 0; i < 64; i++) {
            if (stuck[i].pid == t.pid) at = i;
            if (!stuck[i].pid && free < 0) free = i;
        }
        if (t.state != 'D') {
            if (at >= 0) stuck[at].pid = 0;
            return;
        }
        if (at < 0 && free >= 0) {
            stuck[free] = {t.pid, now};
            at = free;
        }
        if (at < 0) return;
        seen[at] = true;
        if (now - stuck[at].since >= stuck_limit) {
            say_task("in uninterruptible sleep for 30 s", t);
            failed = true;
        }
    });
    for (int i = 0; i < 64; i++)
        if (!seen[i]) stuck[i].pid = 0;
    return failed;
}

void spawn(int slot) {
    u64 worker_seed = seed ^ (u64(slot + 1) * 0x100000001b3ull) ^ (u64(slot_generation[slot]) << 40);
    slot_generation[slot]++;
    shared->slot[slot].calls = 0;
    long pid = syscall_call(sys_fork);
    if (pid == 0) worker(slot, worker_seed);
    slot_pid[slot] = s32(pid);
    shared->slot[slot].pid = s32(pid);
    slot_seen_calls[slot] = 0;
    slot_seen_at[slot] = now_ns();
    if (pid > 0 && session_count < max_sessions) sessions[session_count++] = s32(pid);
}

void kill_slot(int slot) {
    if (slot_pid[slot] <= 0) return;
    syscall_call(sys_kill, -slot_pid[slot], sig_kill);
    syscall_call(sys_kill, slot_pid[slot], sig_kill);
}

// Reaps what ended; a worker that ended before the end is replaced.
void reap(bool refill) {
    for (;;) {
        u32 status = 0;
        long pid = syscall_call(sys_wait4, -1, long(&status), 1, 0);
        if (pid <= 0) return;
        for (int i = 0; i < workers; i++) {
            if (slot_pid[i] != pid) continue;
            endings[(status & 0x7f) <= 64 ? status & 0x7f : 0]++;
            slot_pid[i] = 0;
            if (refill) {
                respawns++;
                spawn(i);
            }
        }
    }
}

bool setup() {
    if (syscall_call(sys_mount, long("none"), long("/mnt"), long("ramstore"), 0, long("size=24m")) != 0) return false;
    if (syscall_call(sys_mkdir, long("/mnt/proc"), 0555) != 0) return false;
    if (syscall_call(sys_mount, long("proc"), long("/mnt/proc"), long("proc"), 0, 0) != 0) return false;
    if (syscall_call(sys_mkdir, long("/mnt/w"), 0777) != 0) return false;
    return syscall_call(sys_chmod, long("/mnt/w"), 01777) == 0 && syscall_call(sys_chown, long("/mnt/w"), 1000, 1000) == 0;
}

bool teardown() {
    bool ok = syscall_call(sys_umount2, long("/mnt/proc"), 0) == 0;
    if (!ok) syscall_call(sys_umount2, long("/mnt/proc"), 2);
    bool ok2 = syscall_call(sys_umount2, long("/mnt"), 0) == 0;
    if (!ok2) syscall_call(sys_umount2, long("/mnt"), 2);
    return ok && ok2;
}

}  // namespace

int main(int, char**, char**) {
    if (!setup()) return 2;
    char cmdline[2100] = {};
    long fd = syscall_call(sys_open, long("/mnt/proc/cmdline"), 0, 0);
    if (fd >= 0) {
        syscall_call(sys_read, fd, long(cmdline), sizeof cmdline - 1);
        syscall_call(sys_close, fd);
    }
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    seed = boot_option(cmdline, "test.fuzz_seed=", ((u64(hi) << 32 | lo) * 0x9e3779b97f4a7c15ull) >> 33);
    u64 seconds = boot_option(cmdline, "test.fuzz_seconds=", 60);
    say("random calls: seed ");
    say_number(seed);
    say(" for ");
    say_number(seconds);
    say(" s (the same calls again: test.fuzz_seed=");
    say_number(seed);
    say(")\n");

    self_pid = s32(syscall_call(sys_getpid));
    // Orphans of the workers' children come back here, to be reaped and watched.
    syscall_call(sys_prctl, 36, 1);
    long adj = syscall_call(sys_open, long("/mnt/proc/self/oom_score_adj"), 1, 0);
    if (adj >= 0) {
        syscall_call(sys_write, adj, long("-1000"), 5);
        syscall_call(sys_close, adj);
    }
    long area = syscall_call(sys_mmap, 0, 4096, prot_read | prot_write, map_shared | map_anonymous, -1, 0);
    CHECK(area > 0 || area < -4095);
    if (failed_line) return probe_exit_code();
    shared = reinterpret_cast<shared_area*>(area);
    end_at = now_ns() + s64(seconds) * second;

    for (int i = 0; i < workers; i++) spawn(i);
    bool stuck_seen = false;
    s64 last_scan = 0;
    while (now_ns() < end_at && !stuck_seen) {
        sleep_ms(200);
        reap(true);
        s64 now = now_ns();
        if (now - last_scan < second) continue;
        last_scan = now;
        stuck_seen = stuck_check(now);
        for (int i = 0; i < workers; i++) {
            u32 c = shared->slot[i].calls;
            if (c != slot_seen_calls[i]) {
                // The count lives in memory the calls could reach: only plausible steps count.
                if (c > slot_seen_calls[i] && c - slot_seen_calls[i] < 1'000'000) total_calls += c - slot_seen_calls[i];
                slot_seen_calls[i] = c;
                slot_seen_at[i] = now;
            } else if (now - slot_seen_at[i] > idle_limit) {
                kill_slot(i);
                slot_seen_at[i] = now;
            }
        }
    }
    CHECK(!stuck_seen);

    // The end: every task of ours killed, and gone within the limit.
    s64 end = now_ns();
    for (;;) {
        for (int i = 0; i < workers; i++) kill_slot(i);
        int alive = 0;
        tasks_each([&](const task_state& t) {
            if (t.state == 'Z') return;
            syscall_call(sys_kill, t.pid, sig_kill);
            alive++;
        });
        reap(false);
        if (!alive && syscall_call(sys_wait4, -1, 0, 1, 0) == -err_child) break;
        if (now_ns() - end > stuck_limit) {
            tasks_each([&](const task_state& t) {
                if (t.state != 'Z') say_task("still there 30 s after SIGKILL", t);
            });
            CHECK(false);
            break;
        }
        if (!stuck_seen) stuck_seen = stuck_check(now_ns());
        sleep_ms(100);
    }
    CHECK(!stuck_seen);
    CHECK(teardown());
    say("random calls: ");
    say_number(total_calls);
    say(" calls, ");
    say_number(respawns);
    say(" workers replaced, seed ");
    say_number(seed);
    say("\nrandom calls: workers ended by exit ");
    say_number(endings[0]);
    for (int sig = 1; sig <= 64; sig++) {
        if (!endings[sig]) continue;
        say(", signal ");
        say_number(u64(sig));
        say(" x");
        say_number(endings[sig]);
    }
    say("\n");
    return probe_exit_code();
}
