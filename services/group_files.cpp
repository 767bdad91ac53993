// Control files: one set of file operations serves every control file, dispatching to the
// callbacks its description has (reads: own, unsigned, signed, key-value map, text; writes:
// own, unsigned, signed, string, trigger). The core's own files are the notify-on-empty and
// inherit flags and, in the top group, the release agent's path.
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "services/control_group.h"
#include "services/group_internal.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Used when a description leaves max_write_length zero. The limit counts bytes as written,
// including a trailing newline, but not the terminator.
constexpr u32 string_write_default = 64;

// The directory entry leads to both the description and the group, which is how one shared set of
// operations tells the files apart.
const group_control_file* file_desc(const open_file* f) { return group_file_of_entry(f->path.entry); }
control_group* file_group(const open_file* f) { return group_of_file_entry(f->path.entry); }
bool is_text(const group_control_file* d) { return d->read_map || d->read_text; }

// Handed to read_map with the text iterator as printer: key "hits" and value 42 become the line
// "hits 42".
int map_line(void* printer, const char* key, u64 value) {
    return text_printf(static_cast<text_iterator*>(printer), "%s %llu\n", key, static_cast<unsigned long long>(value));
}

int group_control_file_show(text_iterator* it, void*) {
    // The open file itself, stored as the iterator's private data when group_control_file_open
    // passed it to text_single_open.
    auto* f = static_cast<open_file*>(it->private_data);
    const group_control_file* d = file_desc(f);
    control_group* g = file_group(f);
    if (d->read_map) return d->read_map(g, d, it, map_line);
    return d->read_text(g, d, it);
}

int group_control_file_open(inode_record* inode, open_file* f) {
    const group_control_file* d = file_desc(f);
    // Release, seek and read repeat this is_text test, so they must agree with it: only files
    // opened here have a text iterator to work on.
    if (is_text(d)) return text_single_open(f, group_control_file_show, f);
    return d->open ? d->open(inode, f) : 0;
}

int group_control_file_release(inode_record* inode, open_file* f) {
    const group_control_file* d = file_desc(f);
    int err = d->release ? d->release(inode, f) : 0;
    // Runs even if the description's release callback failed, so the iterator is given up either
    // way and the error is still returned.
    if (is_text(d)) text_single_release(inode, f);
    return err;
}

s64 group_control_file_seek(open_file* f, s64 offset, int whence) {
    return is_text(file_desc(f)) ? text_seek(f, offset, whence) : seek_generic(f, offset, whence);
}

long group_control_file_read(open_file* f, char* user_buffer, u32 count, s64* position) {
    const group_control_file* d = file_desc(f);
    control_group* g = file_group(f);
    // A descriptor can stay open after its group is removed, so every read tests this before any
    // callback sees the group.
    if (group_is_removed(g)) return -enodev;
    if (d->read) return d->read(g, d, f, user_buffer, count, position);
    if (is_text(d)) return text_read(f, user_buffer, count, position);
    // The longest values, 2^64 - 1 and -2^63, take 20 characters each; with newline and terminator
    // that makes 22.
    char text[24];
    int n;
    if (d->read_u64) n = snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(d->read_u64(g, d)));
    else if (d->read_s64) n = snprintf(text, sizeof text, "%lld\n", static_cast<long long>(d->read_s64(g, d)));
    else return -einval;
    return buffer_copy_to_user(user_buffer, count, position, text, u32(n));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text without its leading and trailing blanks.
char* strip(char* s) {
    while (blank(*s)) s++;
    // For a text of blanks only, s already stands on the terminator, so e equals s and the loop
    // below never steps before the buffer.
    char* e = s + strlen(s);
    while (e > s && blank(e[-1])) *--e = 0;
    return s;
}

// A whole decimal, octal or hex number: 0 or -22 (junk, nothing, or out of range).
int parse_whole_u64(const char* s, u64* v) {
    // Signs are refused here because parse_whole_s64 takes off one minus itself: "--5" arrives as
    // "-5" and fails.
    if (!*s || *s == '-' || *s == '+') return -einval;
    return parse_uint64(s, 0, v) ? -einval : 0;
}

int parse_whole_s64(const char* s, s64* v) {
    bool negative = *s == '-';
    u64 magnitude;
    if (parse_whole_u64(s + (negative ? 1 : 0), &magnitude)) return -einval;
    // The negative side reaches one further. For "-9223372036854775808" the magnitude is 2^63, and
    // the unsigned subtraction below yields the lowest s64 without signed overflow.
    if (magnitude > (negative ? u64(1) << 63 : (u64(1) << 63) - 1)) return -einval;
    *v = negative ? s64(0 - magnitude) : s64(magnitude);
    return 0;
}

// The caller has checked that write_u64 or write_s64 is set; with both, the unsigned one wins.
long write_number(control_group* g, const group_control_file* d, const char* user_buffer, u32 count) {
    char text[64];
    // At most 63 bytes pass, which leaves room for the terminator.
    if (count >= sizeof text) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    text[count] = 0;
    char* s = strip(text);
    if (d->write_u64) {
        u64 v;
        if (parse_whole_u64(s, &v)) return -einval;
        return d->write_u64(g, d, v);
    }
    s64 v;
    if (parse_whole_s64(s, &v)) return -einval;
    return d->write_s64(g, d, v);
}

// A text longer than the file takes is refused whole: applying its first part would set a
// value nobody wrote.
long write_string(control_group* g, const group_control_file* d, const char* user_buffer, u32 count) {
    u32 max = d->max_write_length ? d->max_write_length : string_write_default;
    if (count > max) return -einval;
    char* text = static_cast<char*>(sized_alloc(count + 1, alloc_kernel));
    if (!text) return -enomem;
    long r = 0;
    if (copy_from_user_space(text, user_buffer, count)) r = -efault;
    if (!r) {
        text[count] = 0;
        // For the five bytes "ab", zero, "cd", strlen gives 2 and the write is refused. An empty
        // write passes, as 0 equals 0.
        if (strlen(text) != count) r = -einval;  // a zero byte inside would cut it too
    }
    // Stripping lets "frozen" with a newline match the freezer's strcmp. The callback gets a
    // pointer into text, which is freed right after, so it must copy whatever it keeps, as
    // agent_write does.
    if (!r) r = d->write_string(g, d, strip(text));
    object_free(text);
    return r;
}

long group_control_file_write(open_file* f, const char* user_buffer, u32 count, s64* position) {
    const group_control_file* d = file_desc(f);
    control_group* g = file_group(f);
    // The lock is dropped before dispatch because callbacks such as agent_write and the freezer's
    // state_write take it themselves, and test again that the group is live.
    if (!group_tree_lock_live(g)) return -enodev;
    group_tree_unlock();
    long r;
    // The file's own write callback comes first and its result is returned untouched, so it must
    // report the byte count itself.
    if (d->write) return d->write(g, d, f, user_buffer, count, position);
    if (d->write_u64 || d->write_s64) r = write_number(g, d, user_buffer, count);
    else if (d->write_string) r = write_string(g, d, user_buffer, count);
    else if (d->trigger) r = d->trigger(g, u32(d->private_value));
    else r = -einval;
    // The other callbacks return 0 for success, which becomes the full count: "1" and a newline
    // written to notify_on_empty returns 2. A trigger never looks at the bytes.
    return r ? r : long(count);
}

// The core's files.

u64 notify_read(control_group* g, const group_control_file*) { return group_flag_test(g, group_notify_bit); }
// Either value first clears the releasable flag, so a mark set before the write does not outlast
// it. Any nonzero number turns notification on.
int notify_write(control_group* g, const group_control_file*, u64 v) {
    group_flag_clear(g, group_releasable_bit);
    if (v) group_flag_set(g, group_notify_bit);
    else group_flag_clear(g, group_notify_bit);
    return 0;
}

u64 inherit_read(control_group* g, const group_control_file*) { return group_flag_test(g, group_clone_children_bit); }
// Changes the flag of this group alone; groups already below it are not visited.
int inherit_write(control_group* g, const group_control_file*, u64 v) {
    if (v) group_flag_set(g, group_clone_children_bit);
    else group_flag_clear(g, group_clone_children_bit);
    return 0;
}

int agent_read(control_group* g, const group_control_file*, text_iterator* it) {
    // On failure the lock is not held, so this path returns without unlocking.
    if (!group_tree_lock_live(g)) return -enodev;
    text_printf(it, "%s\n", g->hierarchy->release_agent);
    group_tree_unlock();
    return 0;
}

// The agent runs with full privileges: only the initial namespace's administrator may set it,
// whoever owns the hierarchy's files.
int agent_write(control_group* g, const group_control_file*, const char* path) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    if (!group_tree_lock_live(g)) return -enodev;
    // Taken inside the tree lock and released before it. The path changes only with both held
    // here, so agent_read, holding just the tree lock, cannot see it half written.
    mutex_acquire(&group_root_mutex);
    strlcpy(g->hierarchy->release_agent, path, sizeof g->hierarchy->release_agent);
    mutex_release(&group_root_mutex);
    group_tree_unlock();
    return 0;
}

// Callbacks not named are null, and that picks the branch in read and write: "events" has no read
// callback, so reading it gives -einval.
const group_control_file core_files[] = {
    {.name = "events", .write_string = group_event_control_write, .max_write_length = 256},
    {.name = "notify_on_empty", .read_u64 = notify_read, .write_u64 = notify_write},
    {.name = "inherit", .read_u64 = inherit_read, .write_u64 = inherit_write},
};

const group_control_file agent_file = {
    .name = "release_agent",
    .read_text = agent_read,
    .write_string = agent_write,
    .max_write_length = group_agent_path_max,
};

}  // namespace

// group_event_control_write compares an open file's ops with this table's address to recognise a
// control file, so every control file must use this very object, not a copy.
const file_ops group_control_file_ops = {
    .seek = group_control_file_seek,
    .read = group_control_file_read,
    .write = group_control_file_write,
    .open = group_control_file_open,
    .release = group_control_file_release,
};

// Stops at the first error and leaves the files added before it in place. The null stands where a
// subsystem passes itself, as freezer_populate does.
int group_core_files_add(control_group* g) {
    if (int err = group_control_files_add(g, nullptr, group_listing_files, 2)) return err;
    if (int err = group_control_files_add(g, nullptr, core_files, int(KERN_ARRAY_SIZE(core_files)))) return err;
    // The agent path belongs to the whole hierarchy, so only the group without a parent gets the
    // file.
    if (!g->parent) return group_control_files_add(g, nullptr, &agent_file, 1);
    return 0;
}

}  // namespace kern
