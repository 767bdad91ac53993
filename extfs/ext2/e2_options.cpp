// ext2 mount options: the comma-separated items of the option string, matched against one
// table, and the superblock-location item that may lead the string.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext2/e2_fs.h"

namespace kern {

namespace {

// Turns a mount option string into bits and reserved owner ids on the mount record, and turns that
// record back into text. e2_sb_location_parse runs first, takes a leading sb= item off and hands
// back the rest. e2_options_parse then cuts the rest at commas and gives each non-empty item to
// apply_item, which searches the table from the top. e2_options_show goes the other way, reading
// the record and the superblock defaults under sb_lock and collecting text in a show_buffer.
enum class opt_effect : u8 {
    set, clear, set_clear,  // bits in `set` are set, bits in `clear` cleared
    message,                // log only
    resuid, resgid,
};

struct option_pattern {
    const char* name;  // an item matches the name; a name ending in '=' takes a number
    opt_effect effect;
    u32 set, clear;
    const char* message;  // logged when matched (null: nothing)
};

// An errors= item clears the other bits of this mask as it sets its own, so the last such item in
// the string wins.
constexpr u32 errors_mask = e2_opt_errors_cont | e2_opt_errors_ro | e2_opt_errors_panic;

constexpr option_pattern option_patterns[] = {
    {"reservation", opt_effect::set, e2_opt_reservation, 0, "reservations on"},
    {"noreservation", opt_effect::clear, 0, e2_opt_reservation, "reservations off"},
    {"user_xattr", opt_effect::message, 0, 0, "extended attributes are not supported"},
    {"nouser_xattr", opt_effect::message, 0, 0, "extended attributes are not supported"},
    {"acl", opt_effect::message, 0, 0, "access control lists are not supported"},
    {"noacl", opt_effect::message, 0, 0, "access control lists are not supported"},
    {"nobh", opt_effect::set, e2_opt_nobh, 0, nullptr},
    {"orlov", opt_effect::clear, 0, e2_opt_old_alloc, nullptr},
    {"oldalloc", opt_effect::set, e2_opt_old_alloc, 0, nullptr},
    {"debug", opt_effect::set, e2_opt_debug, 0, nullptr},
    {"nocheck", opt_effect::clear, 0, e2_opt_minix_df_off, nullptr},
    {"check=none", opt_effect::clear, 0, e2_opt_minix_df_off, nullptr},
    {"nouid32", opt_effect::set, e2_opt_uid16, 0, nullptr},
    {"errors=remount-ro", opt_effect::set_clear, e2_opt_errors_ro, errors_mask & ~e2_opt_errors_ro, nullptr},
    {"errors=panic", opt_effect::set_clear, e2_opt_errors_panic, errors_mask & ~e2_opt_errors_panic, nullptr},
    {"errors=continue", opt_effect::set_clear, e2_opt_errors_cont, errors_mask & ~e2_opt_errors_cont, nullptr},
    {"resuid=", opt_effect::resuid, 0, 0, nullptr},
    {"resgid=", opt_effect::resgid, 0, 0, nullptr},
    {"nogrpid", opt_effect::clear, 0, e2_opt_grpid, nullptr},
    {"sysvgroups", opt_effect::clear, 0, e2_opt_grpid, nullptr},
    {"grpid", opt_effect::set, e2_opt_grpid, 0, nullptr},
    {"bsdgroups", opt_effect::set, e2_opt_grpid, 0, nullptr},
    {"minixdf", opt_effect::set, e2_opt_minix_df, 0, nullptr},
    {"bsddf", opt_effect::clear, 0, e2_opt_minix_df, nullptr},
};

// A whole decimal number of at most 32 bits.
bool parse_u32_item(const char* s, u32 len, u32* out) {
    // Ten digits are enough for 4294967295, and the length limit also keeps the 64-bit sum from
    // overflowing. An empty value, as in "resuid=", fails here.
    if (len == 0 || len > 10)
        return false;
    u64 v = 0;
    for (u32 i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + u32(s[i] - '0');
    }
    // 4294967296 also has ten digits, so the length test alone would let it through.
    if (v > 0xffffffffu)
        return false;
    *out = u32(v);
    return true;
}

bool apply_item(const char* item, u32 len, e2_fs_info* fs) {
    for (const option_pattern& p : option_patterns) {
        u32 n = u32(strlen(p.name));
        bool takes_number = p.name[n - 1] == '=';
        // Only a name ending in '=' matches as a prefix: "resuid=100" has n = 7 and leaves "100"
        // to parse. Names such as "errors=panic" hold '=' inside and must match in full. The
        // length is compared first, so memcmp stays within the item.
        if (takes_number ? (len < n || memcmp(item, p.name, n) != 0)
                         : (len != n || memcmp(item, p.name, n) != 0))
            continue;
        u32 v = 0;
        if (takes_number && !parse_u32_item(item + n, len - n, &v))
            return false;
        switch (p.effect) {
        case opt_effect::set:
        case opt_effect::clear:
        case opt_effect::set_clear:
            // One expression serves all three effects because the unused mask is 0. Clearing comes
            // before setting.
            fs->options = (fs->options & ~p.clear) | p.set;
            break;
        case opt_effect::message:
            break;
        case opt_effect::resuid:
            fs->reserved_uid = v;
            break;
        case opt_effect::resgid:
            fs->reserved_gid = v;
            break;
        }
        if (p.message)
            e2_log_message(fs, KERN_INFO, "%s", p.message);
        return true;
    }
    return false;
}

}  // namespace

// Returns 1 on success and 0 at the first bad item. Items before the bad one stay applied, so a
// caller that keeps the record must restore it, as e2_fs_remount_options does. A null string is a
// success with no changes.
int e2_options_parse(const char* options, e2_fs_info* fs) {
    if (!options)
        return 1;
    const char* p = options;
    while (*p) {
        const char* end = p;
        while (*end && *end != ',')
            ++end;
        u32 len = u32(end - p);
        // Empty items are skipped, so "debug,,grpid" and a trailing comma are accepted.
        if (len && !apply_item(p, len, fs)) {
            e2_log_message(fs, KERN_ERR, "unrecognized mount option \"%.*s\" or missing value", int(len), p);
            return 0;
        }
        p = *end ? end + 1 : end;
    }
    return 1;
}

// Returns the superblock's place in units of 1024 bytes, or 1 when the string doesn't start with
// "sb=". On malformed input *rest still points at the whole string, so the sb= item reaches
// e2_options_parse, whose table has no such name.
u32 e2_sb_location_parse(const char* options, const char** rest, bool* malformed) {
    *rest = options;
    *malformed = false;
    if (!options || options[0] != 's' || options[1] != 'b' || options[2] != '=')
        return 1;
    const char* p = options + 3;
    u32 base = 10;
    // "sb=0x10" gives 16, "sb=010" gives 8 and "sb=10" gives 10.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') ) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    u64 v = 0;
    const char* digits = p;
    for (;; ++p) {
        u32 d;
        if (*p >= '0' && *p <= '9')
            d = u32(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            d = u32(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            d = u32(*p - 'A' + 10);
        else
            break;
        // Stopping here leaves p on the offending digit, so the test for a comma or the end below
        // reports it: "sb=08" is malformed.
        if (d >= base)
            break;
        v = v * base + d;
        // The value is checked after each digit, so v can't overflow 64 bits. Leaving the loop
        // before ++p keeps p on the digit that went too far, which makes the item malformed.
        if (v > 0xffffffffu)
            break;
    }
    // Catches "sb=" and "sb=0x" with no digits after them.
    if (p == digits && base != 8) {
        *malformed = true;
        return 1;
    }
    if (*p == ',') {
        *rest = p + 1;
    } else if (*p == 0) {
        *rest = p;
    } else {
        *malformed = true;
        return 1;
    }
    return u32(v);
}

namespace {
// Keeps counting in len after the buffer is full, so len is the length of the whole text and may
// exceed size.
struct show_buffer {
    char* buf;
    u32 size, len;
    void add(const char* text) {
        u32 n = u32(strlen(text));
        for (u32 i = 0; i <= n; ++i) {  // a comma before every item but the first
            char c = i == 0 ? ',' : text[i - 1];
            if (i == 0 && len == 0)
                continue;
            // One byte is held back for the terminator. With size 8, adding "minixdf" and "grpid"
            // stores "minixdf" while len goes on to 13.
            if (len + 1 < size)
                buf[len] = c;
            ++len;
        }
        if (size)
            buf[len < size ? len : size - 1] = 0;
    }
};
}  // namespace

u32 e2_options_show(e2_fs_info* fs, char* buf, u32 size) {
    show_buffer out{buf, size, 0};
    if (size)
        buf[0] = 0;
    spinlock_guard guard(&fs->sb_lock);
    const e4_disk_superblock* d = fs->disk;
    u32 o = fs->options;
    char text[32];
    // Location 1 is the default and is left out.
    if (fs->sb_location != 1) {
        snprintf(text, sizeof text, "sb=%u", fs->sb_location);
        out.add(text);
    }
    if (o & e2_opt_minix_df)
        out.add("minixdf");
    // "nogrpid" is shown only where it overrides a superblock default that asks for grpid.
    if (o & e2_opt_grpid)
        out.add("grpid");
    else if (d->default_mount_options & ext_defm_bsd_groups)
        out.add("nogrpid");
    // Testing both values makes an override to 0 visible: with a default of 100 and resuid=0
    // mounted, "resuid=0" appears.
    if (fs->reserved_uid || d->default_reserved_uid) {
        snprintf(text, sizeof text, "resuid=%u", fs->reserved_uid);
        out.add(text);
    }
    if (fs->reserved_gid || d->default_reserved_gid) {
        snprintf(text, sizeof text, "resgid=%u", fs->reserved_gid);
        out.add(text);
    }
    if ((o & e2_opt_errors_ro) && (d->errors == ext_errors_continue || d->errors == ext_errors_panic))
        out.add("errors=remount-ro");
    if (o & e2_opt_errors_cont)
        out.add("errors=continue");
    if (o & e2_opt_errors_panic)
        out.add("errors=panic");
    if (o & e2_opt_uid16)
        out.add("nouid32");
    if (o & e2_opt_debug)
        out.add("debug");
    if (o & e2_opt_old_alloc)
        out.add("oldalloc");
    if (o & e2_opt_nobh)
        out.add("nobh");
    // Reservations are on by default, so only their absence is shown.
    if (!(o & e2_opt_reservation))
        out.add("noreservation");
    return out.len;
}

}  // namespace kern
