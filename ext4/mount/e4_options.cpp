// ext4 mount options: comma-separated items matched against one pattern table (word, optional
// number) to a token, the token's row in the option table (bits and handling), the valued
// settings, and the option text shown for the mount.
#include <cstdarg>

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/mount/e4_vol_report.h"

namespace kern {

namespace {

// Tokens. The numbered ones are fixed; the others only need to be distinct.
enum token : u32 {
    t_bsd_df = 0,
    t_minix_df,
    t_grpid,
    t_nogrpid,
    t_resuid,
    t_resgid,
    t_err_cont,
    t_err_panic,
    t_err_ro,
    t_nouid32,
    t_debug,
    t_removed,
    t_user_xattr,
    t_nouser_xattr,
    t_acl,
    t_noacl,
    t_noload,
    t_nobh,
    t_bh,
    t_commit = 20,
    t_min_batch_time = 21,
    t_max_batch_time = 22,
    t_journal_dev,
    t_journal_checksum,
    t_journal_async_commit,
    t_abort,
    t_data_journal,
    t_data_ordered,
    t_data_writeback,
    t_data_err_abort,
    t_data_err_ignore,
    t_usrjquota,
    t_grpjquota,
    t_jqfmt,
    t_quota,
    t_noquota,
    t_barrier,
    t_nobarrier,
    t_err = 43,
    t_i_version,
    t_delalloc,
    t_nodelalloc,
    t_stripe = 47,
    t_mblk_io_submit,
    t_nomblk_io_submit,
    t_block_validity,
    t_noblock_validity,
    t_sb,
    t_auto_da_alloc,
    t_inode_readahead_blks = 54,
    t_noauto_da_alloc,
    t_dioread_nolock,
    t_dioread_lock,
    t_discard,
    t_nodiscard,
    t_init_itable = 60,
    t_noinit_itable,
    t_journal_ioprio,
};

enum class arg : u8 { none, number, optional };

struct pattern {
    u32 tok;
    const char* word;  // an item with a number is "word=number"
    arg takes;
};

// The first pattern of a token that takes no number is the text shown for it.
constexpr pattern patterns[] = {
    {t_bsd_df, "bsddf", arg::none},
    {t_minix_df, "minixdf", arg::none},
    {t_grpid, "grpid", arg::none},
    {t_grpid, "bsdgroups", arg::none},
    {t_nogrpid, "nogrpid", arg::none},
    {t_nogrpid, "sysvgroups", arg::none},
    {t_resuid, "resuid", arg::number},
    {t_resgid, "resgid", arg::number},
    {t_err_cont, "errors=continue", arg::none},
    {t_err_panic, "errors=panic", arg::none},
    {t_err_ro, "errors=remount-ro", arg::none},
    {t_nouid32, "nouid32", arg::none},
    {t_debug, "debug", arg::none},
    {t_removed, "oldalloc", arg::none},
    {t_removed, "orlov", arg::none},
    {t_user_xattr, "user_xattr", arg::none},
    {t_nouser_xattr, "nouser_xattr", arg::none},
    {t_acl, "acl", arg::none},
    {t_noacl, "noacl", arg::none},
    {t_noload, "norecovery", arg::none},
    {t_noload, "noload", arg::none},
    {t_nobh, "nobh", arg::none},
    {t_bh, "bh", arg::none},
    {t_commit, "commit", arg::number},
    {t_min_batch_time, "min_batch_time", arg::number},
    {t_max_batch_time, "max_batch_time", arg::number},
    {t_journal_dev, "journal_dev", arg::number},
    {t_journal_checksum, "journal_checksum", arg::none},
    {t_journal_async_commit, "journal_async_commit", arg::none},
    {t_abort, "abort", arg::none},
    {t_data_journal, "data=journal", arg::none},
    {t_data_ordered, "data=ordered", arg::none},
    {t_data_writeback, "data=writeback", arg::none},
    {t_data_err_abort, "data_err=abort", arg::none},
    {t_data_err_ignore, "data_err=ignore", arg::none},
    {t_usrjquota, "usrjquota", arg::optional},
    {t_grpjquota, "grpjquota", arg::optional},
    {t_jqfmt, "jqfmt", arg::optional},
    {t_quota, "grpquota", arg::none},
    {t_quota, "usrquota", arg::none},
    {t_quota, "quota", arg::none},
    {t_noquota, "noquota", arg::none},
    {t_barrier, "barrier", arg::optional},
    {t_nobarrier, "nobarrier", arg::none},
    {t_i_version, "i_version", arg::none},
    {t_stripe, "stripe", arg::number},
    {t_delalloc, "delalloc", arg::none},
    {t_nodelalloc, "nodelalloc", arg::none},
    {t_mblk_io_submit, "mblk_io_submit", arg::none},
    {t_nomblk_io_submit, "nomblk_io_submit", arg::none},
    {t_block_validity, "block_validity", arg::none},
    {t_noblock_validity, "noblock_validity", arg::none},
    {t_inode_readahead_blks, "inode_readahead_blks", arg::number},
    {t_journal_ioprio, "journal_ioprio", arg::number},
    {t_auto_da_alloc, "auto_da_alloc", arg::optional},
    {t_noauto_da_alloc, "noauto_da_alloc", arg::none},
    {t_dioread_nolock, "dioread_nolock", arg::none},
    {t_dioread_lock, "dioread_lock", arg::none},
    {t_discard, "discard", arg::none},
    {t_nodiscard, "nodiscard", arg::none},
    {t_init_itable, "init_itable", arg::optional},
    {t_noinit_itable, "noinit_itable", arg::none},
    {t_sb, "sb", arg::number},
    {t_err, nullptr, arg::none},
};

// Handling flags of a row.
constexpr u32 mopt_set = 0x1;
constexpr u32 mopt_clear = 0x2;
constexpr u32 mopt_nosupport = 0x4;
constexpr u32 mopt_explicit = 0x8;
constexpr u32 mopt_clear_err = 0x10;
constexpr u32 mopt_gte0 = 0x20;
constexpr u32 mopt_datamode = 0x80;

struct option_row {
    u32 tok;
    u32 bits;
    u32 flags;
};

constexpr option_row rows[] = {
    {t_bsd_df, 0, 0x100 /* never shown */},
    {t_minix_df, 0, 0x100},
    {t_grpid, e4_opt_grpid, mopt_set},
    {t_nogrpid, e4_opt_grpid, mopt_clear},
    {t_err_cont, e4_opt_errors_cont, mopt_set | mopt_clear_err},
    {t_err_panic, e4_opt_errors_panic, mopt_set | mopt_clear_err},
    {t_err_ro, e4_opt_errors_ro, mopt_set | mopt_clear_err},
    {t_nouid32, e4_opt_uid16, mopt_set},
    {t_debug, e4_opt_debug, mopt_set},
    {t_user_xattr, e4_opt_user_xattr, mopt_set},
    {t_nouser_xattr, e4_opt_user_xattr, mopt_clear},
    {t_acl, e4_opt_posix_acl, mopt_set},
    {t_noacl, e4_opt_posix_acl, mopt_clear},
    {t_noload, e4_opt_noload, mopt_set},
    {t_nobh, 0, 0x100},
    {t_bh, 0, 0x100},
    {t_commit, 0, mopt_gte0},
    {t_min_batch_time, 0, mopt_gte0},
    {t_max_batch_time, 0, mopt_gte0},
    {t_journal_checksum, e4_opt_journal_checksum, mopt_set},
    {t_journal_async_commit, e4_opt_journal_async_commit | e4_opt_journal_checksum, mopt_set},
    {t_data_journal, e4_opt_data_journal, mopt_datamode},
    {t_data_ordered, e4_opt_data_ordered, mopt_datamode},
    {t_data_writeback, e4_opt_data_writeback, mopt_datamode},
    {t_data_err_abort, e4_opt_data_err_abort, mopt_set},
    {t_data_err_ignore, e4_opt_data_err_abort, mopt_clear},
    {t_usrjquota, 0, mopt_nosupport},
    {t_grpjquota, 0, mopt_nosupport},
    {t_jqfmt, 0, mopt_nosupport},
    {t_quota, 0, mopt_nosupport},
    {t_noquota, 0, mopt_nosupport},
    {t_barrier, e4_opt_barrier, mopt_set},
    {t_nobarrier, e4_opt_barrier, mopt_clear},
    {t_stripe, 0, mopt_gte0},
    {t_delalloc, e4_opt_delalloc, mopt_set | mopt_explicit},
    {t_nodelalloc, e4_opt_delalloc, mopt_clear | mopt_explicit},
    {t_mblk_io_submit, e4_opt_mblk_io_submit, mopt_set},
    {t_nomblk_io_submit, e4_opt_mblk_io_submit, mopt_clear},
    {t_block_validity, e4_opt_block_validity, mopt_set},
    {t_noblock_validity, e4_opt_block_validity, mopt_clear},
    {t_inode_readahead_blks, 0, mopt_gte0},
    {t_auto_da_alloc, e4_opt_no_auto_da_alloc, mopt_clear},
    {t_noauto_da_alloc, e4_opt_no_auto_da_alloc, mopt_set},
    {t_dioread_nolock, e4_opt_dioread_nolock, mopt_set},
    {t_dioread_lock, e4_opt_dioread_nolock, mopt_clear},
    {t_discard, e4_opt_discard, mopt_set},
    {t_nodiscard, e4_opt_discard, mopt_clear},
    {t_init_itable, e4_opt_init_inode_table, mopt_set},
    {t_noinit_itable, e4_opt_init_inode_table, mopt_clear},
    {t_err, 0, 0},
};
constexpr u32 mopt_never_shown = 0x100;

// A whole number in 32 signed bits (negative ones parse: rows that refuse them say so).
bool parse_int(const char* s, u32 len, s32* out) {
    bool negative = len && s[0] == '-';
    u32 i = negative ? 1 : 0;
    if (len == i || len - i > 10)
        return false;
    s64 v = 0;
    for (; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    if (negative)
        v = -v;
    if (v < -0x80000000ll || v > 0x7FFFFFFFll)
        return false;
    *out = s32(v);
    return true;
}

// Matches one item: the token (t_err for none), whether a number came with it, the number.
// false: a number that is not an integer.
bool match(const char* item, u32 len, u32* tok, bool* has_arg, s32* value) {
    *tok = t_err;
    *has_arg = false;
    for (const pattern& p : patterns) {
        if (!p.word)
            break;
        u32 n = u32(strlen(p.word));
        if (len < n || memcmp(item, p.word, n) != 0)
            continue;
        if (len == n) {
            if (p.takes == arg::number)
                continue;
            *tok = p.tok;
            return true;
        }
        if (p.takes == arg::none || item[n] != '=')
            continue;
        *tok = p.tok;
        *has_arg = true;
        return parse_int(item + n + 1, len - n - 1, value);
    }
    return true;
}

const option_row* row_of(u32 tok) {
    for (const option_row& r : rows) {
        if (r.tok == tok)
            return &r;
        if (r.tok == t_err)
            break;
    }
    return nullptr;
}

const char* mode_name(u32 mode) {
    return mode == e4_opt_data_journal ? "journal" : mode == e4_opt_data_ordered ? "ordered" :
           mode == e4_opt_data_writeback ? "writeback" : "none";
}

// 1 to go on with the next item, 0 to fail.
int handle_one(e4_fs_info* fs, const char* item, u32 len, e4_parsed_options* out, bool remount) {
    u32 tok;
    bool has_arg;
    s32 arg_value = 0;
    if (!match(item, len, &tok, &has_arg, &arg_value))
        return 0;
    switch (tok) {
    case t_bsd_df:
    case t_minix_df:
        e4v_log(fs, KERN_WARNING, "Warning: mount option \"%.*s\" will be removed", int(len), item);
        break;
    case t_sb:
        return 1;  // mount already took it
    case t_removed:
    case t_nobh:
    case t_bh:
        e4v_log(fs, KERN_WARNING, "Ignoring removed %.*s option", int(len), item);
        return 1;
    case t_resuid:
        fs->reserved_uid = u32(arg_value);
        return 1;
    case t_resgid:
        fs->reserved_gid = u32(arg_value);
        return 1;
    case t_abort:
        __atomic_fetch_or(&fs->mount_flags, e4_mf_fs_aborted, __ATOMIC_ACQ_REL);
        return 1;
    case t_i_version:
        if (fs->sb)
            fs->sb->flags |= e4_sb_flag_i_version;
        else
            out->i_version = true;
        return 1;
    case t_journal_dev:
        if (remount) {
            e4v_log(fs, KERN_ERR, "Cannot specify journal on remount");
            return 0;
        }
        out->journal_devnum = u32(arg_value);
        return 1;
    case t_journal_ioprio:
        if (u32(arg_value) > 7) {
            e4v_log(fs, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
            return 0;
        }
        out->journal_ioprio = e4_ioprio_best_effort(u32(arg_value));
        return 1;
    default:
        break;
    }

    const option_row* r = row_of(tok);
    if (!r || tok == t_err) {
        e4v_log(fs, KERN_ERR, "Unrecognized mount option \"%.*s\" or missing value", int(len), item);
        return 0;
    }
    if (has_arg && (r->flags & mopt_gte0) && arg_value < 0)
        return 0;
    if (r->flags & mopt_explicit)
        fs->e4_mount_opt2 |= e4_opt2_explicit_delalloc;
    if (r->flags & mopt_clear_err)
        fs->mount_options &= ~e4_opt_errors_mask;
    if (r->flags & mopt_nosupport) {
        e4v_log(fs, KERN_ERR, "%.*s option not supported", int(len), item);
        return 1;
    }
    u32 a = u32(arg_value);
    switch (tok) {
    case t_commit:
        // The interval in ticks must fit its 32 bits.
        if (a > 0xFFFFFFFFu / 100) {
            e4v_log(fs, KERN_ERR, "commit interval %u too large", a);
            return 0;
        }
        fs->commit_interval = a ? a * 100 : e4_default_commit_interval;
        return 1;
    case t_max_batch_time:
        fs->max_batch_time = a ? a : e4_default_max_batch_time;
        return 1;
    case t_min_batch_time:
        fs->min_batch_time = a;
        return 1;
    case t_inode_readahead_blks:
        if (a > e4_max_readahead) {
            e4v_log(fs, KERN_ERR, "inode_readahead_blks too big");
            return 0;
        }
        if (a && (a & (a - 1))) {
            e4v_log(fs, KERN_ERR, "EXT4-fs: inode_readahead_blks must be a power of 2");
            return 0;
        }
        fs->inode_readahead_blocks = a;
        return 1;
    case t_init_itable:
        fs->mount_options |= e4_opt_init_inode_table;
        fs->lazyinit_multiplier = has_arg ? a : e4_default_lazyinit_multiplier;
        return 1;
    case t_stripe:
        fs->stripe = a;
        return 1;
    default:
        break;
    }
    if (r->flags & mopt_datamode) {
        if (remount) {
            if (!fs->journal) {
                e4v_log(fs, KERN_WARNING, "Remounting file system with no journal so ignoring journalled data option");
            } else if (e4_data_mode(fs) != r->bits) {
                e4v_log(fs, KERN_ERR, "Cannot change data mode on remount (%s to %s)", mode_name(e4_data_mode(fs)),
                        mode_name(r->bits));
                return 0;
            }
            return 1;
        }
        fs->mount_options = (fs->mount_options & ~e4_opt_data_mask) | r->bits;
        return 1;
    }
    if (!(r->flags & (mopt_set | mopt_clear))) {
        e4v_log(fs, KERN_WARNING, "option \"%.*s\" has no effect here", int(len), item);
        return 0;
    }
    u32 value = has_arg ? a : 1;
    if (r->flags & mopt_clear)
        value = !value;
    if (value)
        fs->mount_options |= r->bits;
    else
        fs->mount_options &= ~r->bits;
    return 1;
}

// Separator-led items appended to a bounded buffer.
struct option_text {
    char* buf;
    u32 size;
    u32 n;
    char sep;
    void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (n + 2 >= size)
            return;
        buf[n++] = sep;
        va_list ap;
        va_start(ap, fmt);
        int w = vsnprintf(buf + n, size - n, fmt, ap);
        va_end(ap);
        if (w > 0)
            n += u32(w);
        if (n >= size)
            n = size - 1;
        buf[n] = 0;
    }
};

const char* shown_text(u32 tok) {
    for (const pattern& p : patterns)
        if (p.word && p.tok == tok && p.takes != arg::number && !strchr(p.word, '='))
            return p.word;
    for (const pattern& p : patterns)
        if (p.word && p.tok == tok && p.takes != arg::number)
            return p.word;
    return "unknown";
}

}  // namespace

int e4_options_parse(const char* options, e4_fs_info* fs, e4_parsed_options* out, bool remount) {
    if (!options)
        return 1;
    for (const char* p = options; *p;) {
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        u32 len = u32(end - p);
        if (len && !handle_one(fs, p, len, out, remount))
            return 0;
        p = *end ? end + 1 : end;
    }
    if ((fs->mount_options & e4_opt_dioread_nolock) && fs->disk) {
        u32 log = fs->disk->log_block_size;
        if (log < 2) {
            e4v_log(fs, KERN_ERR, "can't mount with dioread_nolock if block size != PAGE_SIZE");
            return 0;
        }
    }
    return 1;
}

u32 e4_options_format(e4_fs_info* fs, char* buf, u32 size, int list_all) {
    option_text out{buf, size, 0, list_all ? '\n' : ','};
    if (size)
        buf[0] = 0;
    const e4_disk_superblock* d = fs->disk;
    u32 opt = fs->mount_options;
    u32 def = list_all ? 0 : fs->default_mount_opt;
    if (fs->sb_location != 1)
        out.put("sb=%llu", static_cast<unsigned long long>(fs->sb_location));
    for (const option_row& r : rows) {
        if (r.tok == t_err)
            break;
        if (!(r.flags & (mopt_set | mopt_clear)) || (r.flags & (mopt_never_shown | mopt_clear_err)) || !r.bits)
            continue;
        if (!((opt ^ def) & r.bits))
            continue;
        if ((r.flags & mopt_set) ? (opt & r.bits) != r.bits : (opt & r.bits) != 0)
            continue;
        out.put("%s", shown_text(r.tok));
    }
    if (list_all || fs->reserved_uid || d->default_reserved_uid)
        out.put("resuid=%u", fs->reserved_uid);
    if (list_all || fs->reserved_gid || d->default_reserved_gid)
        out.put("resgid=%u", fs->reserved_gid);
    u16 behaviour = d->errors;
    if ((opt & e4_opt_errors_ro) && (list_all || behaviour != ext_errors_read_only))
        out.put("errors=remount-ro");
    if ((opt & e4_opt_errors_cont) && (list_all || behaviour != ext_errors_continue))
        out.put("errors=continue");
    if ((opt & e4_opt_errors_panic) && (list_all || behaviour != ext_errors_panic))
        out.put("errors=panic");
    if (list_all || fs->commit_interval != e4_default_commit_interval)
        out.put("commit=%u", fs->commit_interval / 100);
    if (list_all || fs->min_batch_time != e4_default_min_batch_time)
        out.put("min_batch_time=%u", fs->min_batch_time);
    if (list_all || fs->max_batch_time != e4_default_max_batch_time)
        out.put("max_batch_time=%u", fs->max_batch_time);
    if (fs->sb && (fs->sb->flags & e4_sb_flag_i_version))
        out.put("i_version");
    if (list_all || fs->stripe)
        out.put("stripe=%u", fs->stripe);
    if ((opt & e4_opt_data_mask) != (fs->default_mount_opt & e4_opt_data_mask) || (list_all && (opt & e4_opt_data_mask)))
        out.put("data=%s", mode_name(opt & e4_opt_data_mask));
    if (list_all || fs->inode_readahead_blocks != e4_default_inode_readahead)
        out.put("inode_readahead_blks=%u", fs->inode_readahead_blocks);
    if ((opt & e4_opt_init_inode_table) && (list_all || fs->lazyinit_multiplier != e4_default_lazyinit_multiplier))
        out.put("init_itable=%u", fs->lazyinit_multiplier);
    return out.n;
}

}  // namespace kern
