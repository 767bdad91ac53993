// ext3 mount options: the comma-separated items matched against one table, their effects on
// the option word and the journal settings, and the option text shown in the mount table.
#include <cstdarg>

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext3/e3_mount.h"

namespace kern {

namespace {

// Turns a mount's option string into bits of fs->options, the commit interval, the reserved ids
// and the fields of e3_parsed_options, and writes the settings in force back as text.
// e3_options_parse cuts the string at its commas and hands each item to apply, which acts on the
// first row of patterns that fits. Effects take hold item by item, so a later item overrides an
// earlier one, and a refused item leaves those before it in force. e3_options_show weighs the
// option word against the superblock's defaults and appends its items through option_text.
enum class effect : u8 {
    set_clear,  // bits `set` set, bits `clear` cleared
    message,
    barrier,
    resize,
    data_mode,
    journal_inode,
    journal_device,
    journal_update,
    commit,
    resuid,
    resgid,
};

// none refuses a value, number demands one, and optional_number takes the bare name as well as
// "name=value".
enum class arg : u8 { none, number, optional_number };

struct pattern {
    const char* name;  // items with a number are "name=value"
    effect what;
    arg takes;
    // clear is applied before set, so a bit named in both ends up set. data_mode rows use set
    // alone, with the whole mode mask cleared in apply.
    u32 set, clear;
    const char* message;  // for effect::message
    // Picks KERN_ERR over KERN_WARNING for the message; the item is accepted either way.
    bool error_level;
};

// Each errors= row sets one bit and clears the rest of this mask, so one policy replaces another
// instead of joining it.
constexpr u32 errs = e3_opt_errors_mask;

// Tokens 0..49 in the order of the table.
constexpr pattern patterns[] = {
    {"bsddf", effect::set_clear, arg::none, 0, e3_opt_minix_df, nullptr, false},
    {"minixdf", effect::set_clear, arg::none, e3_opt_minix_df, 0, nullptr, false},
    {"grpid", effect::set_clear, arg::none, e3_opt_grpid, 0, nullptr, false},
    {"bsdgroups", effect::set_clear, arg::none, e3_opt_grpid, 0, nullptr, false},
    {"nogrpid", effect::set_clear, arg::none, 0, e3_opt_grpid, nullptr, false},
    {"sysvgroups", effect::set_clear, arg::none, 0, e3_opt_grpid, nullptr, false},
    {"resuid", effect::resuid, arg::number, 0, 0, nullptr, false},
    {"resgid", effect::resgid, arg::number, 0, 0, nullptr, false},
    {"errors=continue", effect::set_clear, arg::none, e3_opt_errors_cont, errs & ~e3_opt_errors_cont, nullptr, false},
    {"errors=panic", effect::set_clear, arg::none, e3_opt_errors_panic, errs & ~e3_opt_errors_panic, nullptr, false},
    {"errors=remount-ro", effect::set_clear, arg::none, e3_opt_errors_ro, errs & ~e3_opt_errors_ro, nullptr, false},
    {"nouid32", effect::set_clear, arg::none, e3_opt_uid16, 0, nullptr, false},
    {"nocheck", effect::set_clear, arg::none, 0, e3_opt_minix_df_off, nullptr, false},
    {"check=none", effect::set_clear, arg::none, 0, e3_opt_minix_df_off, nullptr, false},
    {"debug", effect::set_clear, arg::none, e3_opt_debug, 0, nullptr, false},
    {"oldalloc", effect::message, arg::none, 0, 0, "Ignoring deprecated oldalloc option", false},
    {"orlov", effect::message, arg::none, 0, 0, "Ignoring deprecated orlov option", false},
    {"user_xattr", effect::set_clear, arg::none, e3_opt_user_xattr, 0, nullptr, false},
    {"nouser_xattr", effect::set_clear, arg::none, 0, e3_opt_user_xattr, nullptr, false},
    {"acl", effect::set_clear, arg::none, e3_opt_posix_acl, 0, nullptr, false},
    {"noacl", effect::set_clear, arg::none, 0, e3_opt_posix_acl, nullptr, false},
    {"reservation", effect::set_clear, arg::none, e3_opt_reservation, 0, nullptr, false},
    {"noreservation", effect::set_clear, arg::none, 0, e3_opt_reservation, nullptr, false},
    {"noload", effect::set_clear, arg::none, e3_opt_noload, 0, nullptr, false},
    {"norecovery", effect::set_clear, arg::none, e3_opt_noload, 0, nullptr, false},
    {"nobh", effect::message, arg::none, 0, 0, "nobh option not supported", false},
    {"bh", effect::message, arg::none, 0, 0, "bh option not supported", false},
    {"commit", effect::commit, arg::number, 0, 0, nullptr, false},
    {"journal=update", effect::journal_update, arg::none, 0, 0, nullptr, false},
    {"journal", effect::journal_inode, arg::number, 0, 0, nullptr, false},
    {"journal_dev", effect::journal_device, arg::number, 0, 0, nullptr, false},
    {"abort", effect::set_clear, arg::none, e3_opt_abort, 0, nullptr, false},
    {"data=journal", effect::data_mode, arg::none, e3_opt_data_journal, 0, nullptr, false},
    {"data=ordered", effect::data_mode, arg::none, e3_opt_data_ordered, 0, nullptr, false},
    {"data=writeback", effect::data_mode, arg::none, e3_opt_data_writeback, 0, nullptr, false},
    {"data_err=abort", effect::set_clear, arg::none, e3_opt_journal_async, 0, nullptr, false},
    {"data_err=ignore", effect::set_clear, arg::none, 0, e3_opt_journal_async, nullptr, false},
    {"usrjquota", effect::message, arg::optional_number, 0, 0, "quotas are not supported", true},
    {"grpjquota", effect::message, arg::optional_number, 0, 0, "quotas are not supported", true},
    {"jqfmt", effect::message, arg::optional_number, 0, 0, "journalled quota format is not supported", false},
    {"quota", effect::message, arg::none, 0, 0, "quota options are ignored", false},
    {"noquota", effect::message, arg::none, 0, 0, "quota options are ignored", false},
    {"barrier", effect::barrier, arg::optional_number, 0, 0, nullptr, false},
    {"nobarrier", effect::set_clear, arg::none, 0, e3_opt_barrier, nullptr, false},
    {"resize", effect::resize, arg::number, 0, 0, nullptr, false},
};

// A whole decimal number; negative ones too (the commit interval refuses them).
bool parse_number(const char* s, u32 len, s64* out) {
    bool negative = len && s[0] == '-';
    u32 i = negative ? 1 : 0;
    // Refuses an empty value, a lone "-" and more than ten digits. Ten digits reach 9999999999 at
    // most, so the sum below can't overflow an s64.
    if (len == i || len - i > 10)
        return false;
    s64 v = 0;
    for (; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = negative ? -v : v;
    // The bound is on the magnitude: 4294967295 passes, and 4294967296 fails although it has ten
    // digits. *out is written even then, so it counts only when the result is true.
    return v <= 0xffffffffll;
}

// Compares for equality, so the caller masks the option word with e3_opt_data_mask first; a word
// with no mode bit gives "none".
const char* mode_name(u32 mode) {
    return mode == e3_opt_data_journal ? "journal" : mode == e3_opt_data_ordered ? "ordered" : mode == e3_opt_data_writeback ? "writeback" : "none";
}

// True when the item was recognised and carried out. False covers both an unknown item and a
// refused one, and the caller reports them with the same message.
bool apply(e3_fs_info* fs, const char* item, u32 len, e3_parsed_options* out, bool remount) {
    // Row order matters where one name begins another: "journal=update" stands before "journal",
    // which would otherwise take "update" for a number and refuse the item. "journal=8" is shorter
    // than the first name and so reaches the second.
    for (const pattern& p : patterns) {
        u32 n = u32(strlen(p.name));
        s64 v = 0;
        bool has_value = false;
        // The item ends at a comma or the string's end, not always at a terminator, so its length
        // is tested before the bytes are compared.
        if (len < n || memcmp(item, p.name, n) != 0)
            continue;
        if (len == n) {
            if (p.takes == arg::number)
                return false;
        } else {
            // A longer item fits only as "name=value". "journal_dev=5" passes the "journal" row
            // because '_' follows the name, and "acl=1" fits no row as acl takes no value.
            if (p.takes == arg::none || item[n] != '=')
                continue;
            // The name did match, so a bad number ends the search instead of trying further rows.
            if (!parse_number(item + n + 1, len - n - 1, &v))
                return false;
            has_value = true;
        }
        switch (p.what) {
        case effect::set_clear:
            fs->options = (fs->options & ~p.clear) | p.set;
            break;
        case effect::message:
            e2_log_message(&fs->e2, p.error_level ? KERN_ERR : KERN_WARNING, "%s", p.message);
            break;
        case effect::barrier:
            // A bare "barrier" and any value but 0 turn barriers on; "barrier=0" turns them off.
            if (!has_value || v != 0)
                fs->options |= e3_opt_barrier;
            else
                fs->options &= ~e3_opt_barrier;
            break;
        case effect::resize:
            if (!remount) {
                e2_log_message(&fs->e2, KERN_ERR, "resize option only available for remount");
                return false;
            }
            if (v < 0)
                return false;
            // Only recorded here for the caller. The parser's limit of 4294967295 makes the cast
            // lossless.
            out->new_blocks_count = u32(v);
            break;
        case effect::data_mode: {
            u32 cur = fs->options & e3_opt_data_mask;
            // On a remount, naming the mode already in force is accepted, so the text from
            // e3_options_show can be handed back; only a different mode is refused.
            if (remount && cur != p.set) {
                e2_log_message(&fs->e2, KERN_ERR, "Cannot change data mode on remount (%s to %s)", mode_name(cur),
                               mode_name(p.set));
                return false;
            }
            fs->options = (fs->options & ~e3_opt_data_mask) | p.set;
            // Lets the caller tell a mode that was asked for from one that was merely the default.
            out->data_mode_given = true;
            break;
        }
        case effect::journal_inode:
        case effect::journal_device:
        case effect::journal_update:
            if (remount) {
                e2_log_message(&fs->e2, KERN_ERR, "cannot specify journal on remount");
                return false;
            }
            // "journal=update" carries no value, so v is still 0 and it passes this test.
            if (v < 0)
                return false;
            if (p.what == effect::journal_inode)
                out->journal_inode = u32(v);
            else if (p.what == effect::journal_device)
                out->journal_device = u32(v);
            else
                fs->options |= e3_opt_update_journal;
            break;
        case effect::commit:
            // The interval in ticks must fit 32 bits.
            if (v < 0 || u64(v) * 100 > 0xffffffffull)
                return false;
            // Seconds become ticks at 100 a second, and 0 picks the default of 500. With the limit
            // above, commit=42949672 gives 4294967200 and is accepted, while 42949673 would give
            // 4294967300 and is refused.
            fs->commit_interval = v == 0 ? 5 * 100 : u32(v) * 100;
            break;
        case effect::resuid:
        case effect::resgid:
            // 0 is a valid id; only negative numbers are refused.
            if (v < 0)
                return false;
            (p.what == effect::resuid ? fs->e2.reserved_uid : fs->e2.reserved_gid) = u32(v);
            break;
        }
        return true;
    }
    return false;
}

// Comma-separated items appended to a bounded buffer.
struct option_text {
    char* buf;
    u32 size;
    // Characters written so far, the terminator not counted; also the place where the next item
    // goes.
    u32 n;
    void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Needs room for one character and the terminator. At n = size - 2 the comma still fits,
        // and vsnprintf gets the one byte left for its terminator.
        if (n + 1 >= size)
            return;
        if (n)
            buf[n++] = ',';
        va_list ap;
        va_start(ap, fmt);
        int w = vsnprintf(buf + n, size - n, fmt, ap);
        va_end(ap);
        if (w > 0)
            n += u32(w);
        // vsnprintf returns the length it wanted, not what it wrote. With size 10 and n 4, a text
        // of 8 characters makes n 12, which is cut back to 9, the terminator's place.
        if (n >= size)
            n = size - 1;
    }
};

}  // namespace

int e3_options_parse(e3_fs_info* fs, const char* options, e3_parsed_options* out, bool remount) {
    // No option string is the same as an empty one: success with nothing changed.
    if (!options)
        return 1;
    for (const char* p = options; *p;) {
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        u32 len = u32(end - p);
        // Empty items, as in "acl,,debug" or after a trailing comma, have length 0 and are
        // skipped.
        if (len && !apply(fs, p, len, out, remount)) {
            e2_log_message(&fs->e2, KERN_ERR, "Unrecognized mount option \"%.*s\" or missing value", int(len), p);
            return 0;
        }
        // Steps over the comma, or stays on the terminator so that the loop ends.
        p = *end ? end + 1 : end;
    }
    return 1;
}

u32 e3_options_show(e3_fs_info* fs, char* buf, u32 size) {
    const e4_disk_superblock* d = fs->e2.disk;
    u32 o = fs->options;
    u32 defm = d->default_mount_options;
    option_text out{buf, size, 0};
    // With a size of 1 every put returns at once, and this is the only terminator written.
    if (size)
        buf[0] = 0;
    auto& add = out;
    if (fs->e2.sb_location != 1)
        add.put("sb=%u", fs->e2.sb_location);
    if (o & e3_opt_minix_df)
        add.put("minixdf");
    // A bit that is set is shown by name; one that is clear is shown only where the superblock's
    // default would have set it. user_xattr and acl below follow the same scheme.
    if (o & e3_opt_grpid)
        add.put("grpid");
    else if (defm & ext_defm_bsd_groups)
        add.put("nogrpid");
    // Testing the default too makes "resuid=0" appear when 0 overrides a nonzero default.
    if (fs->e2.reserved_uid || d->default_reserved_uid)
        add.put("resuid=%u", fs->e2.reserved_uid);
    if (fs->e2.reserved_gid || d->default_reserved_gid)
        add.put("resgid=%u", fs->e2.reserved_gid);
    // Shown only when the superblock itself asks for continue or panic; in other cases this policy
    // goes unmentioned.
    if ((o & e3_opt_errors_ro) && (d->errors == ext_errors_continue || d->errors == ext_errors_panic))
        add.put("errors=remount-ro");
    if (o & e3_opt_errors_cont)
        add.put("errors=continue");
    if (o & e3_opt_errors_panic)
        add.put("errors=panic");
    if (o & e3_opt_uid16)
        add.put("nouid32");
    if (o & e3_opt_debug)
        add.put("debug");
    if (o & e3_opt_user_xattr)
        add.put("user_xattr");
    else if (defm & ext_defm_user_xattr)
        add.put("nouser_xattr");
    if (o & e3_opt_posix_acl)
        add.put("acl");
    else if (defm & ext_defm_acl)
        add.put("noacl");
    // Here the absence is what gets shown: reservation being on adds nothing to the text.
    if (!(o & e3_opt_reservation))
        add.put("noreservation");
    // Ticks back to seconds: 500 shows as "commit=5".
    if (fs->commit_interval)
        add.put("commit=%u", fs->commit_interval / 100);
    // Barrier and data mode are put without regard to the defaults.
    add.put("barrier=%u", (o & e3_opt_barrier) ? 1u : 0u);
    add.put("data=%s", mode_name(o & e3_opt_data_mask));
    if (o & e3_opt_journal_async)
        add.put("data_err=abort");
    if (o & e3_opt_noload)
        add.put("norecovery");
    return out.n < size ? out.n : size - 1;
}

}  // namespace kern
