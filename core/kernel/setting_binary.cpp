// The deprecated binary tunables call: a numeric path is translated into a file name of the
// tunables tree, which is opened as the caller (with the usual permission checks) from the
// caller's process-information file system, and read or written through a converter.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/kernel/setting.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

using converter = long (*)(open_file* file, void* old_value, size_t old_length, const void* new_value,
                           size_t new_length);

// One level of the numeric tree, ended by an entry with a null name. A directory has a child table
// and a null converter; a file has a converter and a null child. The call depends on this split,
// since it invokes the converter of any entry without a child.
struct translation {
    converter convert;
    int id;
    const char* name;
    const translation* child;
};

// The numbers of the binary interface for the files this system has.
const translation kernel_names[] = {
    {binary_setting_string, 1, "ostype", nullptr},     {binary_setting_string, 2, "osrelease", nullptr},
    {binary_setting_string, 4, "version", nullptr},    {binary_setting_string, 7, "hostname", nullptr},
    {binary_setting_string, 8, "domainname", nullptr}, {binary_setting_int_vector, 55, "id_max", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
// The id must match the number the caller passes, and the name must match the file in the tree,
// because the name is pasted into the path as is.
const translation vm_names[] = {
    {binary_setting_int_vector, 29, "drop_caches", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
const translation fs_names[] = {
    {binary_setting_ulong_vector, 7, "open_files_max", nullptr},
    {nullptr, 0, nullptr, nullptr},
};
// Walking starts here: the path 1, 55 picks "kernel", then "id_max" in its child table, and gives
// "sys/kernel/id_max".
const translation top_names[] = {
    {nullptr, 1, "kernel", kernel_names},
    {nullptr, 2, "vm", vm_names},
    {nullptr, 5, "fs", fs_names},
    {nullptr, 0, nullptr, nullptr},
};

constexpr int name_ids_max = 10;
// Bits are only ever set, so a path is reported at most once; two paths with the same hash share a
// bit, and the second stays unreported.
u32 warned_names[8];  // one bit per 8-bit name hash
ratelimit_state deprecation_limit = KERN_RATELIMIT_INIT(500, 10);

// Logs the first use of a numeric path, except for 1, 4, which is let through silently.
void deprecation_warn(const int* ids, int n) {
    if (n == 2 && ids[0] == 1 && ids[1] == 4) return;
    u32 hash = 197;
    // The hash stays within 0 to 255, so it indexes the 256 bits of warned_names. For 1, 55 it
    // goes 197, 140, 97, which is bit 1 of word 3.
    for (int i = 0; i < n; i++) hash = u32(-s32(((hash ^ u32(ids[i])) * 109) & 0xff)) & 0xff;
    // The atomic or sets and tests in one step, so of several tasks racing on one path a single
    // one goes on to log. The bit is set before the rate limit is asked, so a message dropped
    // there is not retried later.
    if (__atomic_fetch_or(&warned_names[hash / 32], 1u << (hash % 32), __ATOMIC_RELAXED) & (1u << (hash % 32))) return;
    if (!ratelimit_allow(&deprecation_limit, "binary tunables")) return;
    // Twelve characters hold a space, a sign and ten digits, the longest form of one id; the extra
    // byte is the terminator.
    char list[12 * name_ids_max + 1] = {};
    int at = 0;
    for (int i = 0; i < n; i++) at += snprintf(list + at, sizeof list - size_t(at), " %d", ids[i]);
    log_printf(KERN_INFO "%s uses the deprecated binary tunables call with%s\n", current_task()->command_name, list);
}

}  // namespace

// Reads the old value first, then writes the new one, so a caller passing both gets the text from
// before its write. The return value counts only the old-value bytes.
long binary_setting_string(open_file* file, void* old_value, size_t old_length, const void* new_value, size_t new_length) {
    long result = 0;
    if (old_value) {
        char* page = static_cast<char*>(page_get_zeroed(alloc_kernel));
        if (!page) return -enomem;
        u32 want = old_length < 4095 ? u32(old_length) : 4095;
        long n = kernel_read(file, 0, page, want);
        if (n >= 0) {
            // The newline becomes a zero byte but still counts: "box\n" is handed over as four
            // bytes, "box" and its terminator. Text cut short by the old length has no newline at
            // its end and arrives unterminated.
            if (n > 0 && page[n - 1] == '\n') page[n - 1] = 0;
            result = copy_to_user_space(old_value, page, u32(n)) ? -efault : n;
        } else {
            result = n;
        }
        pages_free_by_address(page, 0);
        // A failed read or copy ends the call before the file is changed.
        if (result < 0) return result;
    }
    if (new_value && new_length) {
        char* page = static_cast<char*>(page_get_zeroed(alloc_kernel));
        if (!page) return -enomem;
        // Longer input is silently cut to 4095 bytes.
        u32 n = new_length < 4095 ? u32(new_length) : 4095;
        long w = copy_from_user_space(page, new_value, n) ? -efault : 0;
        s64 pos = 0;
        if (!w) w = kernel_write(file, page, n, &pos);
        pages_free_by_address(page, 0);
        if (w < 0) return w;
    }
    return result;
}

namespace {

// The file's decimal numbers into consecutive 4-byte user words (as many as the old length
// holds), and the new value's words as decimal text into the file.
long vector_words(open_file* file, void* old_value, size_t old_length, const void* new_value, size_t new_length,
                  bool is_unsigned) {
    // One page serves both directions: the old numbers are copied out before the new text
    // overwrites it.
    char* page = static_cast<char*>(page_get_zeroed(alloc_kernel));
    if (!page) return -enomem;
    long result = 0;
    if (old_value) {
        // Reading one byte less than the zeroed page leaves a zero at the end, which stops the
        // parsing loop.
        long n = kernel_read(file, 0, page, 4095);
        if (n < 0) result = n;
        size_t words = 0;
        // Only whole words are filled: an old length of 10 takes two numbers, 8 bytes.
        for (char* p = page; result >= 0 && *p && (words + 1) * 4 <= old_length;) {
            while (*p == ' ' || *p == '\t' || *p == '\n') p++;
            if (!*p) break;
            bool neg = *p == '-';
            if (neg) p++;
            s64 v = 0;
            while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
            // Keeps the low 32 bits, so 4294967295 is stored as the same bit pattern as -1 and one
            // parser serves signed and unsigned files.
            s32 word = s32(neg ? -v : v);
            if (copy_to_user_space(static_cast<char*>(old_value) + 4 * words, &word, 4)) result = -efault;
            words++;
        }
        if (result >= 0) result = long(words * 4);
    }
    if (result >= 0 && new_value && new_length) {
        size_t words = new_length / 4;
        int at = 0;
        // An element takes at most 12 characters, so stopping at 4000 leaves the text below 4096
        // with room for the newline. Words beyond that point are dropped.
        for (size_t i = 0; i < words && at < 4000; i++) {
            s32 word;
            // The file is written only after all words are gathered, so a fault here leaves it
            // unchanged.
            if (copy_from_user_space(&word, static_cast<const char*>(new_value) + 4 * i, 4)) {
                result = -efault;
                break;
            }
            at += snprintf(page + at, size_t(4096 - at), is_unsigned ? "%s%u" : "%s%d", i ? " " : "", word);
        }
        if (result >= 0) {
            page[at++] = '\n';
            s64 pos = 0;
            long w = kernel_write(file, page, u32(at), &pos);
            if (w < 0) result = w;
        }
    }
    pages_free_by_address(page, 0);
    return result;
}

// Leaves *d alone on failure. The terminating zero is not a digit, so callers can use this to
// detect the end of the text.
bool hex_digit(char c, u32* d) {
    if (c >= '0' && c <= '9') *d = u32(c - '0');
    else if (c >= 'a' && c <= 'f') *d = u32(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') *d = u32(c - 'A' + 10);
    else return false;
    return true;
}

// A decimal number of at most 5 digits at *p: false when there is none.
bool small_decimal(const char** p, u32* out) {
    u32 v = 0, n = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) {
        // Five digits at most keep the value at 99999 or less, so it cannot overflow; a sixth
        // fails the whole number and leaves *out unset.
        if (++n > 5) return false;
        v = v * 10 + u32(**p - '0');
    }
    *out = v;
    return n > 0;
}

// The file's text, at most `room` bytes and terminated, into page: the length or an error.
long file_text(open_file* file, char* page, u32 room) {
    // The buffer must be at least room + 1 bytes long, as the terminator goes right after the last
    // byte read.
    long n = kernel_read(file, 0, page, room);
    if (n >= 0) page[n] = 0;
    return n;
}

}  // namespace

long binary_setting_int_vector(open_file* file, void* old_value, size_t old_length, const void* new_value,
                               size_t new_length) {
    return vector_words(file, old_value, old_length, new_value, new_length, false);
}

// Signedness matters only for new values: the word 0xb2d05e00 is written as 3000000000 here and as
// -1294967296 by the signed form.
long binary_setting_ulong_vector(open_file* file, void* old_value, size_t old_length, const void* new_value,
                                 size_t new_length) {
    return vector_words(file, old_value, old_length, new_value, new_length, true);
}

// A 16-byte identifier read as 16 pairs of hexadecimal digits, dashes between them skipped;
// the identifier files are read-only, so a new value is refused.
long binary_setting_uuid(open_file* file, void* old_value, size_t old_length, const void* new_value,
                         size_t new_length) {
    if (new_value && new_length) return -einval;
    if (!old_value || !old_length) return 0;
    char text[64];
    long n = file_text(file, text, sizeof text - 1);
    if (n < 0) return n;
    u8 id[16];
    const char* p = text;
    for (u8& byte : id) {
        while (*p == '-') p++;
        u32 hi, lo;
        // A text that ends early fails on its terminator, and the short circuit keeps p[1] from
        // being read past it.
        if (!hex_digit(p[0], &hi) || !hex_digit(p[1], &lo)) return -eio;
        // The first digit is the high half: "3f" gives 3 << 4 | 15, or 63.
        byte = u8(hi << 4 | lo);
        p += 2;
    }
    // A short buffer gets the leading bytes and is not an error.
    u32 copied = old_length < sizeof id ? u32(old_length) : u32(sizeof id);
    if (copy_to_user_space(old_value, id, copied)) return -efault;
    return copied;
}

// A node address: area in the top 6 bits, node in the low 10, shown as "area.node".
long binary_setting_node_address(open_file* file, void* old_value, size_t old_length, const void* new_value,
                                 size_t new_length) {
    long copied = 0;
    if (old_value && old_length) {
        if (old_length < 2) return -einval;
        char text[32];
        long n = file_text(file, text, sizeof text - 1);
        if (n < 0) return n;
        const char* p = text;
        u32 area, node;
        if (!small_decimal(&p, &area) || *p++ != '.' || !small_decimal(&p, &node)) return -eio;
        // Only the end of the text or a newline may follow the node. The range check keeps the two
        // fields from overlapping when packed.
        if ((*p && *p != '\n') || area > 63 || node > 1023) return -eio;
        // "1.5" becomes 1 << 10 | 5, or 1029; the write path below splits 1029 back into 1 and 5.
        u16 address = u16(area << 10 | node);
        if (copy_to_user_space(old_value, &address, 2)) return -efault;
        copied = 2;
    }
    if (new_value && new_length) {
        // Checked after the old value has been copied out, so a refused write may still have
        // filled the old-value buffer.
        if (new_length != 2) return -einval;
        u16 address;
        if (copy_from_user_space(&address, new_value, 2)) return -efault;
        char text[16];
        int len = snprintf(text, sizeof text, "%u.%u\n", u32(address >> 10), u32(address & 0x3ff));
        s64 pos = 0;
        long w = kernel_write(file, text, u32(len), &pos);
        if (w < 0) return w;
    }
    return copied;
}
// Copies the arguments in, turns the ids into a path, opens that file and lets the matching
// converter move the data. Returns 0 on success; the byte count goes back through old_length.
long binary_setting_call(binary_setting_args* user_args) {
    binary_setting_args a;
    if (copy_from_user_space(&a, user_args, sizeof a)) return -efault;
    if (a.old_value && !a.old_length) return -efault;
    size_t old_length = 0;
    if (a.old_value && copy_from_user_space(&old_length, a.old_length, sizeof old_length)) return -efault;
    // The length is unsigned: a negative one is as long as it gets.
    if (u32(a.name_length) > u32(name_ids_max)) return -enotdir;
    if (s32(old_length) < 0) return -einval;
    int ids[name_ids_max];
    if (copy_from_user_space(ids, a.name, u32(a.name_length) * 4)) return -efault;
    deprecation_warn(ids, a.name_length);

    char path[128] = "sys/";
    size_t at = 4;
    const translation* table = top_names;
    const translation* found = nullptr;
    for (int i = 0; i < a.name_length; i++) {
        // Cleared at each level so that an unknown id is not taken for the previous level's match.
        found = nullptr;
        for (const translation* t = table; t && t->name; t++)
            if (t->id == ids[i]) {
                found = t;
                break;
            }
        if (!found) return -enotdir;
        size_t n = strlen(found->name);
        // Leaves room for the name, a slash and the terminator.
        if (at + n + 2 >= sizeof path) return -enotdir;
        memcpy(path + at, found->name, n);
        at += n;
        if (found->child) {
            path[at++] = '/';
            table = found->child;
        } else if (i + 1 != a.name_length) {
            return -enotdir;
        }
        path[at] = 0;
    }
    // Refuses an empty path, which leaves found null, and one that stops at a directory, which has
    // no converter to call.
    if (!found || found->child) return -enotdir;

    u32 flags;
    if (a.old_value && a.new_value)
        flags = 2;
    else if (a.new_value)
        flags = 1;
    else if (a.old_value)
        flags = 0;
    else
        return 0;
    id_namespace* ns = task_id_namespace(current_task());
    // The acquire load keeps the read of m->root from moving ahead of the pointer load.
    mount_public* m = ns ? __atomic_load_n(&ns->pifs_mount, __ATOMIC_ACQUIRE) : nullptr;
    if (!m) return -enotdir;
    open_file* file = open_from_root(m->root, m, path, flags);
    if (is_err(file)) return ptr_err(file);
    long r = found->convert(file, a.old_value, old_length, a.new_value, a.new_length);
    // Dropped before the result is looked at, so the error return does not leak the reference.
    file_put(file);
    if (r < 0) return r;
    if (a.old_value) {
        size_t written = size_t(r);
        // Reached only on success: after a failed conversion the caller's length keeps its old
        // value.
        if (copy_to_user_space(a.old_length, &written, sizeof written)) return -efault;
    }
    return 0;
}

}  // namespace kern
