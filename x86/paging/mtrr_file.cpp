// The memory-type control file: reading lists the variable ranges, a text line adds or
// disables one, control requests add, delete and read them in binary form. Ranges a file
// added counted are deleted again when it is closed.
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/pifs.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"
#include "x86/paging/mtrr.h"
#include "base/init_calls.h"

namespace kern {

namespace {

constexpr u32 line_max = 80;
constexpr u32 page_limit = 0x100000;  // pages: 4 GB, what a byte query's 32-bit fields hold

// Request records as user space lays them out.
struct entry_record {
    u32 base, size, type;
};
static_assert(sizeof(entry_record) == 12);
struct query_record {
    u32 reg, base, size, type;
};
static_assert(sizeof(query_record) == 16);

constexpr u32 cmd_add = 0x400c4d00, cmd_set = 0x400c4d01, cmd_del = 0x400c4d02, cmd_get = 0xc0104d03,
              cmd_kill = 0x400c4d04, cmd_add_page = 0x400c4d05, cmd_set_page = 0x400c4d06,
              cmd_del_page = 0x400c4d07, cmd_get_page = 0xc0104d08, cmd_kill_page = 0x400c4d09;

text_iterator* iter_of(open_file* file) { return static_cast<text_iterator*>(file->private_data); }
u32* counts_of(open_file* file) { return static_cast<u32*>(iter_of(file)->private_data); }

// A number right at p (base prefixes allowed): false when there is none.
bool number_at(const char* p, u64* value, const char** end) {
    if (*p < '0' || *p > '9') return false;
    char* e;
    *value = strtoull(p, &e, 0);
    *end = e;
    return true;
}

// Byte values past what page numbers within the width hold are refused before narrowing.
bool pages_fit(u64 bytes) { return !((bytes >> 12) & mtrr_size_or_mask) && !((bytes >> 12) >> 32); }

}  // namespace

long mtrr_text_line_apply(const char* line) {
    if (!strncmp(line, "disable=", 8)) {
        s32 reg;
        if (parse_int32(skip_blanks(line + 8), 0, &reg)) return -einval;
        return mtrr_range_delete_pages(reg, 0, 0);
    }
    if (strncmp(line, "base=", 5)) return -einval;
    u64 base, size;
    const char* p;
    if (!number_at(line + 5, &base, &p)) return -einval;
    p = skip_blanks(p);
    if (strncmp(p, "size=", 5) || !number_at(p + 5, &size, &p)) return -einval;
    if ((base | size) & 0xfff) return -einval;
    if (!pages_fit(base) || !pages_fit(size)) return -einval;
    p = skip_blanks(p);
    if (strncmp(p, "type=", 5)) return -einval;
    p = skip_blanks(p + 5);
    for (u32 t = 0; t < mtrr_type_count; t++) {
        if (strcmp(p, mtrr_type_name(t))) continue;
        return mtrr_range_add_pages(u32(base >> 12), u32(size >> 12), t, true);
    }
    return -einval;
}

namespace {

// A counted delete: the file must hold a count of the register before it goes.
int file_delete(open_file* file, u32 base, u32 size) {
    u32* counts = counts_of(file);
    if (counts && mtrr_active_ops) {
        int found = -1;
        for (u32 i = 0; i < mtrr_var_count && found < 0; i++) {
            u32 b, s;
            u8 t;
            mtrr_active_ops->get(i, &b, &s, &t);
            if (s && b == base && s == size) found = int(i);
        }
        if (found >= 0 && counts[found] < 1) return -einval;
    }
    int reg = mtrr_range_delete_pages(-1, base, size);
    if (reg >= 0 && counts) counts[reg]--;
    return reg;
}

int query(u32 command, uptr argument) {
    query_record q;
    if (copy_from_user_space(&q, reinterpret_cast<const void*>(argument), sizeof q)) return -efault;
    if (q.reg >= mtrr_var_count) return -einval;
    u32 base, size;
    u8 type;
    mtrr_active_ops->get(q.reg, &base, &size, &type);
    if (command == cmd_get) {
        if (u64(base) + size > page_limit || size >= page_limit) {
            base = size = 0;
            type = 0;
        } else {
            base <<= 12;
            size <<= 12;
        }
    }
    q.base = base;
    q.size = size;
    q.type = type;
    if (copy_to_user_space(reinterpret_cast<void*>(argument), &q, sizeof q)) return -efault;
    return 0;
}

}  // namespace

int mtrr_file_open(inode_record*, open_file* file) {
    if (!mtrr_active_ops) return -eio;
    if (!mtrr_active_ops->get) return -enxio;
    return text_single_open(file, mtrr_file_show, nullptr);
}

int mtrr_file_show(text_iterator* it, void*) {
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 base, size;
        u8 type;
        mtrr_active_ops->get(i, &base, &size, &type);
        if (!size) {
            mtrr_usage_count[i] = 0;
            continue;
        }
        bool mb = size > 255;
        text_printf(it, "reg%02u: base=0x%06x000 (%5uMB), size=%5u%c, count=%u: %s\n", i, base, base >> 8,
                    mb ? size >> 8 : size * 4, mb ? 'M' : 'K', mtrr_usage_count[i], mtrr_type_name(type));
    }
    return 0;
}

long mtrr_file_write(open_file*, const char* user_buffer, u32 length, s64*) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    if (!length) return -einval;
    char line[line_max] = {};
    u32 n = length - 1 < line_max - 1 ? length - 1 : line_max - 1;
    if (copy_from_user_space(line, user_buffer, n)) return -efault;
    if (n && line[n - 1] == '\n') line[n - 1] = 0;
    long r = mtrr_text_line_apply(line);
    return r < 0 ? r : long(length);
}

int mtrr_file_add(u64 base, u64 size, u32 type, bool counted, open_file* file, bool pages) {
    text_iterator* it = iter_of(file);
    if (!it->private_data) {
        it->private_data = sized_alloc(mtrr_var_max * sizeof(u32), alloc_kernel | alloc_zero);
        if (!it->private_data) return -enomem;
    }
    if (!pages) {
        if ((base | size) & 0xfff) return -einval;
        base >>= 12;
        size >>= 12;
    }
    if ((base | size) & mtrr_size_or_mask || base >> 32 || size >> 32) return -einval;
    int reg = mtrr_range_add_pages(u32(base), u32(size), type, true);
    if (reg >= 0 && counted) counts_of(file)[reg]++;
    return reg;
}

long mtrr_file_ioctl(open_file* file, u32 command, uptr argument) {
    switch (command) {
    case cmd_get:
    case cmd_get_page:
        if (!mtrr_active_ops) return -enxio;
        return query(command, argument);
    case cmd_add: case cmd_set: case cmd_del: case cmd_kill:
    case cmd_add_page: case cmd_set_page: case cmd_del_page: case cmd_kill_page:
        break;
    default:
        return -enotty;
    }
    entry_record e;
    if (copy_from_user_space(&e, reinterpret_cast<const void*>(argument), sizeof e)) return -efault;
    if (!capability_check(capability_sys_admin)) return -eperm;
    bool pages = command >= cmd_add_page;
    u64 base = e.base, size = e.size;
    switch (command) {
    case cmd_add:
    case cmd_add_page:
        return mtrr_file_add(base, size, e.type, true, file, pages);
    case cmd_set:
        return mtrr_range_add(base, size, e.type, false);
    case cmd_set_page:
        return mtrr_range_add_pages(e.base, e.size, e.type, false);
    case cmd_del:
        if ((base | size) & 0xfff) return -einval;
        return file_delete(file, e.base >> 12, e.size >> 12);
    case cmd_del_page:
        return file_delete(file, e.base, e.size);
    case cmd_kill:
        return mtrr_range_delete(-1, base, size);
    default:  // cmd_kill_page
        return mtrr_range_delete_pages(-1, e.base, e.size);
    }
}

int mtrr_file_release(inode_record* inode, open_file* file) {
    if (u32* counts = counts_of(file)) {
        for (u32 i = 0; i < mtrr_var_count; i++)
            for (; counts[i]; counts[i]--) mtrr_range_delete(int(i), 0, 0);
        object_free(counts);
        iter_of(file)->private_data = nullptr;
    }
    return text_single_release(inode, file);
}

namespace {

const file_ops mtrr_file_ops = {.seek = text_seek, .read = text_read, .write = mtrr_file_write,
                                .ioctl = mtrr_file_ioctl, .open = mtrr_file_open, .release = mtrr_file_release};

}  // namespace

int mtrr_file_create() {
    if (!mtrr_active_ops) return 0;
    return pifs_entry_make_with_data("mtrr", inode_mode_regular | 0644, nullptr, &mtrr_file_ops, nullptr) ? 0
                                                                                                       : -enomem;
}
KERN_INIT_CALL(mtrr_file_create);

}  // namespace kern
