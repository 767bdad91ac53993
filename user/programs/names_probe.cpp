// Many names in one directory: `names_probe DIR COUNT` makes DIR and COUNT empty files in it,
// named name-00000, name-00001, ... (five digits at least), then looks every tenth one up
// again. A directory this large needs its hashed index, and the host later walks that index
// with its own tools. Prints the first call that failed and exits 1; exits 0 when all held.
#include "user/include/probe_stat.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

constexpr long o_wronly = 1, o_creat = 0100, o_excl = 0200;

u32 text_length(const char* s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}

void say(const char* s) { syscall_call(sys_write, 1, long(s), long(text_length(s))); }

// Appends v in decimal, padded with zeros to `width` digits.
char* put_number(char* at, u32 v, int width) {
    char digits[12];
    int d = 0;
    do {
        digits[d++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (d < width) digits[d++] = '0';
    while (d) *at++ = digits[--d];
    *at = 0;
    return at;
}

bool number_parse(const char* s, u32& out) {
    out = 0;
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || out > 100000000) return false;
        out = out * 10 + u32(*s - '0');
    }
    return true;
}

// "names probe: <what> <path>: <error>\n"
void failure(const char* what, const char* path, long err) {
    char line[400];
    char* at = line;
    for (const char* p = "names probe: "; *p; p++) *at++ = *p;
    for (const char* p = what; *p; p++) *at++ = *p;
    *at++ = ' ';
    for (const char* p = path; *p && at < line + 340; p++) *at++ = *p;
    *at++ = ':';
    *at++ = ' ';
    *at++ = '-';
    at = put_number(at, u32(-err), 1);
    *at++ = '\n';
    *at = 0;
    say(line);
}

}  // namespace

int main(int argc, char** argv, char**) {
    u32 count = 0;
    if (argc != 3 || !number_parse(argv[2], count)) {
        say("usage: names_probe DIR COUNT\n");
        return 2;
    }
    const char* dir = argv[1];
    u32 dir_length = text_length(dir);
    if (dir_length > 200) {
        say("names probe: directory name too long\n");
        return 2;
    }
    long r = syscall_call(sys_mkdir, long(dir), 0755);
    if (r < 0) {
        failure("mkdir", dir, r);
        return 1;
    }
    char path[240];
    for (u32 i = 0; i < dir_length; i++) path[i] = dir[i];
    path[dir_length] = '/';
    char* name = path + dir_length + 1;
    for (const char* p = "name-"; *p; p++) *name++ = *p;
    for (u32 i = 0; i < count; i++) {
        put_number(name, i, 5);
        long fd = syscall_call(sys_open, long(path), o_wronly | o_creat | o_excl, 0644);
        if (fd < 0) {
            failure("create", path, fd);
            return 1;
        }
        syscall_call(sys_close, fd);
        // A line now and then keeps the serial log alive under emulation.
        if ((i + 1) % 20000 == 0) {
            char line[48] = "names probe: ";
            put_number(line + text_length(line), i + 1, 1);
            char* end = line + text_length(line);
            end[0] = '\n';
            end[1] = 0;
            say(line);
        }
    }
    probe_status st;
    for (u32 i = 0; i < count; i += 10) {
        put_number(name, i, 5);
        if (!stat_of(path, &st) || (st.mode & 0170000) != 0100000) {
            failure("stat", path, -2);
            return 1;
        }
    }
    say("names probe: done\n");
    return 0;
}
