// The register debug command: parsing and checking a line, and performing the kept command.
// One command is shared by all writers (the last write wins); it runs in the reading task.
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "platform_soc/register_debug.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

register_command kept;
char reply[register_reply_size];
char last_line[register_line_size];
const register_access_ops* access = &register_access_hardware;

long refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
long refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reply, sizeof reply, fmt, ap);
    va_end(ap);
    kept.valid = 0;
    return -einval;
}

bool number(const char* token, u64* out) { return token && parse_uint64(token, 0, out) == 0; }

struct operation_word {
    const char* word;
    u8 write, width;
};
const operation_word operations[] = {
    {"r8", 0, 8}, {"r4", 0, 4}, {"r2", 0, 2}, {"r1", 0, 1}, {"rd", 0, 0},
    {"w8", 1, 8}, {"w4", 1, 4}, {"w2", 1, 2}, {"w1", 1, 1},
};

struct space_word {
    const char* word;
    u32 length;  // characters compared
    u8 space, default_width;
};
const space_word spaces[] = {
    {"mmio", 4, register_space_memory, 4},     {"port", 4, register_space_port, 1},
    {"pci", 3, register_space_pci, 4},         {"msg_bus", 7, register_space_message_bus, 4},
    {"msr", 3, register_space_msr, 8},         {"i2c", 3, register_space_i2c, 1},
    {"ctl", 3, register_space_controller, 4},
};

const char* space_name(u8 space) {
    for (const space_word& s : spaces)
        if (s.space == space) return s.word;
    return "?";
}

// The tokens after the space word: the space's fixed ones, then a count (reads, optional) or
// the value (writes, required).
long tail_parse(register_command& c, char** tok, u32 n, u32 fixed) {
    if (n < fixed) return refuse("%s: too few numbers\n", space_name(c.space));
    if (c.write) {
        if (n != fixed + 1) return refuse("a write takes the value as its last word\n");
        u64 v;
        if (!number(tok[fixed], &v)) return refuse("bad value \"%s\"\n", tok[fixed]);
        if (c.width < 8 && v >> (8 * c.width)) return refuse("value wider than %u bytes\n", c.width);
        c.value = v;
        return 0;
    }
    c.count = 1;
    if (n == fixed) return 0;
    if (n > fixed + 1) return refuse("too many words\n");
    u64 count;
    if (!number(tok[fixed], &count) || count == 0) return refuse("bad count \"%s\"\n", tok[fixed]);
    if (count > register_count_max) return refuse("count over %u\n", register_count_max);
    c.count = u32(count);
    return 0;
}

long space_parse(register_command& c, char** tok, u32 n) {
    u64 a, b, d, f;
    switch (c.space) {
    case register_space_memory:
        if (!number(tok[0], &a) || a > 0xffffffffu) return refuse("bad address\n");
        if (a % c.width) return refuse("address %#llx not aligned to %u bytes\n", (unsigned long long)a, c.width);
        c.address = a;
        return tail_parse(c, tok + 1, n - 1, 0);
    case register_space_port:
        if (!number(tok[0], &a) || a > 0xffff) return refuse("bad port\n");
        if (c.width == 8) return refuse("ports are 1, 2 or 4 bytes\n");
        c.address = a;
        return tail_parse(c, tok + 1, n - 1, 0);
    case register_space_pci:
        if (n < 4) return refuse("pci: bus, device, function and offset\n");
        if (!number(tok[0], &b) || b > 255 || !number(tok[1], &d) || d > 31 || !number(tok[2], &f) || f > 7 ||
            !number(tok[3], &a) || a > 0xfff)
            return refuse("pci: bad bus, device, function or offset\n");
        if (c.width == 8) return refuse("pci: 1, 2 or 4 bytes\n");
        if (a % c.width) return refuse("pci: offset not aligned to %u bytes\n", c.width);
        c.bus = u32(b), c.device = u32(d), c.function = u32(f), c.address = a;
        return tail_parse(c, tok + 4, n - 4, 0);
    case register_space_message_bus:
        if (c.width != 4) return refuse("msg_bus: 4 bytes only\n");
        if (n < 2 || !number(tok[0], &b) || b > 255 || !number(tok[1], &a) || a > 0xffffffffu)
            return refuse("msg_bus: bad port or register\n");
        c.bus = u32(b), c.address = a;
        return tail_parse(c, tok + 2, n - 2, 0);
    case register_space_msr: {
        if (c.width != 8) return refuse("msr: 8 bytes only\n");
        u32 at = 0;
        c.cpu = 0;
        bool all = n > 0 && !strcmp(tok[0], "all");
        if (all) c.cpu = -1, at = 1;
        if (n <= at || !number(tok[at], &a) || a > 0xffffffffu) return refuse("msr: bad register\n");
        c.address = a;
        at++;
        // The CPU: "msr REG CPU" for one CPU, none after "all".
        if (!all) {
            if (n <= at && c.write) return refuse("msr: a write names its CPU or all\n");
            if (n > at) {
                if (!number(tok[at], &d) || d > 255) return refuse("msr: bad CPU\n");
                c.cpu = s32(d);
                at++;
            }
        }
        if (c.write) return tail_parse(c, tok + at, n - at, 0);
        if (n != at) return refuse("msr: too many words\n");
        c.count = 1;
        return 0;
    }
    case register_space_i2c:
        if (c.width != 1) return refuse("i2c: 1 byte only\n");
        if (n < 3 || !number(tok[0], &b) || b > 9 || !number(tok[1], &d) || d > 0x7f || !number(tok[2], &a) ||
            a > 0xff)
            return refuse("i2c: bad bus (0-9), device or register\n");
        c.bus = u32(b), c.device = u32(d), c.address = a;
        if (!c.write && n > 3) return refuse("i2c: one register at a time\n");
        return tail_parse(c, tok + 3, n - 3, 0);
    case register_space_controller:
        if (c.width != 4) return refuse("ctl: 4 bytes only\n");
        if (!number(tok[0], &a) || a > 0xffffffffu || a % 4) return refuse("ctl: address a multiple of 4\n");
        c.address = a;
        return tail_parse(c, tok + 1, n - 1, 0);
    }
    return refuse("unknown space\n");
}

}  // namespace

void register_access_install(const register_access_ops* ops) { access = ops ? ops : &register_access_hardware; }
const register_command& register_command_kept() { return kept; }
const char* register_reply_text() { return reply; }

long register_command_parse(const char* text, u32 length) {
    reply[0] = 0;
    kept.valid = 0;
    if (length >= register_line_size)
        return refuse("command too long: less than %u characters\n", register_line_size);
    char line[register_line_size];
    memcpy(line, text, length);
    line[length] = 0;
    if (strnlen(line, register_line_size) != length) return refuse("command holds a zero byte\n");
    memcpy(last_line, line, length + 1);
    char* tok[9];
    u32 n = 0;
    for (char* p = line; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n') *p++ = 0;
        if (!*p) break;
        if (n == 9) break;
        tok[n++] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
    }
    if (n > 8 || n < 3) return refuse("%s words: 3 to 8 are taken\n", n > 8 ? "too many" : "too few");
    register_command c = {};
    const operation_word* op = nullptr;
    for (const operation_word& o : operations)
        if (!strncmp(tok[0], o.word, 2) && strlen(tok[0]) == 2) op = &o;
    if (!op) return refuse("unknown operation \"%s\"\n", tok[0]);
    c.write = op->write, c.width = op->width;
    const space_word* sp = nullptr;
    for (const space_word& s : spaces)
        if (!strncmp(tok[1], s.word, s.length) && strlen(tok[1]) == s.length) sp = &s;
    if (!sp) return refuse("unknown space \"%s\"\n", tok[1]);
    c.space = sp->space;
    if (!c.width) c.width = sp->default_width;
    if (long rc = space_parse(c, tok + 2, n - 2)) return rc;
    c.valid = 1;
    kept = c;
    return long(length);
}

void register_last_line_show(text_iterator* it) { text_printf(it, "%s\n", last_line); }

namespace {

void print_value(text_iterator* it, u64 v, u32 width) {
    text_printf(it, " %0*llx", int(width * 2), (unsigned long long)v);
}

u64 memory_load(volatile void* p, u32 width) {
    switch (width) {
    case 1: return *static_cast<volatile u8*>(p);
    case 2: return *static_cast<volatile u16*>(p);
    case 8: return *static_cast<volatile u64*>(p);
    default: return *static_cast<volatile u32*>(p);
    }
}

void memory_store(volatile void* p, u32 width, u64 v) {
    switch (width) {
    case 1: *static_cast<volatile u8*>(p) = u8(v); break;
    case 2: *static_cast<volatile u16*>(p) = u16(v); break;
    case 8: *static_cast<volatile u64*>(p) = v; break;
    default: *static_cast<volatile u32*>(p) = u32(v); break;
    }
}

void memory_perform(text_iterator* it, const register_command& c) {
    // Only registers of a device's window are touched: an address outside every window is
    // refused (plain RAM, or nothing at all).
    if (!access->window_device(c.address)) {
        text_printf(it, "mmio %#llx: in no device's window\n", (unsigned long long)c.address);
        return;
    }
    u32 size = c.write ? c.width : c.width * c.count;
    volatile void* view = access->memory_map(c.address, size);
    if (!view) {
        text_printf(it, "mmio %#llx: not mapped\n", (unsigned long long)c.address);
        return;
    }
    text_printf(it, "mmio %#llx:", (unsigned long long)c.address);
    auto* p = static_cast<volatile u8*>(view);
    if (c.write) memory_store(p, c.width, c.value);
    else
        for (u32 i = 0; i < c.count; i++) print_value(it, memory_load(p + i * c.width, c.width), c.width);
    text_printf(it, "\n");
    access->memory_unmap(view, size);
}

void msr_perform(text_iterator* it, const register_command& c) {
    u32 cpus = access->cpus_online();
    for (int cpu = 0; cpu < 32; cpu++) {
        if (c.cpu >= 0 && cpu != c.cpu) continue;
        if (!(cpus & (1u << cpu))) {
            if (c.cpu >= 0) text_printf(it, "msr: CPU %d is not online\n", cpu);
            continue;
        }
        u64 v = c.value;
        int rc = c.write ? access->msr_write(cpu, u32(c.address), v) : access->msr_read(cpu, u32(c.address), &v);
        if (rc < 0) text_printf(it, "msr %#llx on CPU %d: error %d\n", (unsigned long long)c.address, cpu, rc);
        else if (c.write) text_printf(it, "msr %#llx on CPU %d: written\n", (unsigned long long)c.address, cpu);
        else text_printf(it, "msr %#llx on CPU %d: %016llx\n", (unsigned long long)c.address, cpu, (unsigned long long)v);
    }
}

}  // namespace

void register_command_perform(text_iterator* it) {
    const register_command c = kept;
    if (!c.valid) {
        text_printf(it, "%s", reply[0] ? reply : "no command\n");
        return;
    }
    switch (c.space) {
    case register_space_memory:
        memory_perform(it, c);
        return;
    case register_space_port:
        text_printf(it, "port %#llx:", (unsigned long long)c.address);
        if (c.write) access->port_write(u16(c.address), c.width, u32(c.value));
        else
            for (u32 i = 0; i < c.count; i++) print_value(it, access->port_read(u16(c.address), c.width), c.width);
        text_printf(it, "\n");
        return;
    case register_space_pci: {
        u32 devfn = c.device << 3 | c.function;
        text_printf(it, "pci %02x:%02x.%x %#llx:", c.bus, c.device, c.function, (unsigned long long)c.address);
        for (u32 i = 0; i < (c.write ? 1 : c.count); i++) {
            u32 off = u32(c.address) + i * c.width, v = u32(c.value);
            if (off > 0xfff) break;
            int rc = c.write ? access->pci_write(c.bus, devfn, off, c.width, v)
                             : access->pci_read(c.bus, devfn, off, c.width, &v);
            if (rc < 0) {
                text_printf(it, " error %d", rc);
                break;
            }
            if (!c.write) print_value(it, v, c.width);
        }
        text_printf(it, "\n");
        return;
    }
    case register_space_message_bus:
    case register_space_controller: {
        bool bus = c.space == register_space_message_bus;
        text_printf(it, "%s %#llx:", space_name(c.space), (unsigned long long)c.address);
        for (u32 i = 0; i < (c.write ? 1 : c.count); i++) {
            u32 reg = u32(c.address) + (bus ? i : 4 * i), v = u32(c.value);
            int rc = bus ? (c.write ? access->message_bus_write(c.bus, reg, v) : access->message_bus_read(c.bus, reg, &v))
                         : (c.write ? access->controller_write(reg, v) : access->controller_read(reg, &v));
            if (rc < 0) {
                text_printf(it, " error %d", rc);
                break;
            }
            if (!c.write) print_value(it, v, 4);
        }
        text_printf(it, "\n");
        return;
    }
    case register_space_i2c: {
        u8 v = u8(c.value);
        int rc = c.write ? access->i2c_write(c.bus, c.device, u32(c.address), v)
                         : access->i2c_read(c.bus, c.device, u32(c.address), &v);
        text_printf(it, "i2c %u %#x %#llx:", c.bus, c.device, (unsigned long long)c.address);
        if (rc < 0) text_printf(it, " error %d\n", rc);
        else if (!c.write) text_printf(it, " %02x\n", v);
        else text_printf(it, "\n");
        return;
    }
    case register_space_msr:
        msr_perform(it, c);
        return;
    }
}

}  // namespace kern
