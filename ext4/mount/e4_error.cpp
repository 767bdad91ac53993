// ext4's reports and error policy. An error is recorded in the superblock copy (count, first
// and last error) and written out; the policy then continues, remounts read-only or halts.
#include "ext4/mount/e4_error.h"

#include <cstdarg>

#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_render.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Falls back from the superblock's id to the disk's name and then to "?", so a report can still be
// printed when the core or the device is null.
const char* device_name(const e4_fs_core* fs) {
    if (fs && fs->sb && fs->sb->id[0])
        return fs->sb->id;
    return fs && fs->device && fs->device->disk ? fs->device->disk->name : "?";
}

const char* task_name() {
    task_record* t = current_task();
    return t ? t->command_name : "?";
}

// The timer hands back the 32-bit word stored by e4_fs_core_init; it is widened through uptr to
// become the superblock pointer again.
void timer_fired(u32 data) { e4_error_report_timer(reinterpret_cast<superblock_record*>(uptr(data))); }

// Writes the superblock copy out: 0 or -5.
int super_commit(e4_fs_core* fs, int sync) {
    // A commit hook, when installed, replaces the plain path below. Without one the buffer is
    // marked dirty, and only a non-zero sync writes it now and can return an error; a missing
    // buffer counts as success.
    if (fs->ops && fs->ops->super_commit)
        return fs->ops->super_commit(fs, sync);
    block_buffer* b = fs->super_buffer;
    if (!b)
        return 0;
    buffer_mark_dirty(b);
    return sync ? buffer_sync_dirty(b) : 0;
}

// Must run before e4_error_info_save, which copies these last-error fields into the first-error
// ones. With with_block false the stored block keeps its earlier value.
void store_error_place(e4_fs_core* fs, u32 ino, u64 block, bool with_block) {
    if (!fs->disk)
        return;
    spinlock_guard guard(&fs->error_lock);
    fs->disk->last_error_inode = ino;
    if (with_block) {
        // The number is split for the disk record: block 0x123456789 is stored as low 0x23456789
        // and high 0x1, and e4_error_report_timer joins the halves again.
        fs->disk->last_error_block_lo = u32(block);
        fs->disk->last_error_block_hi = u32(block >> 32);
    }
}

// Recording comes first so that the superblock written out already holds this error. The commit's
// result is dropped, as the reporting routines return nothing.
void record_and_commit(superblock_record* sb, const char* where, u32 line, int sync) {
    e4_fs_core* fs = e4_core(sb);
    e4_error_info_save(sb, where, line);
    (void)super_commit(fs, sync);
}

// Shared tail of the error reporters: head carries the inode, block, path or group prefix, already
// ending in its separator, or is empty. Message text beyond 199 characters is cut off.
void report_error(const e4_fs_core* fs, const char* where, u32 line, const char* head, const char* fmt, va_list ap) {
    char text[200];
    vsnprintf(text, sizeof text, fmt, ap);
    log_printf(KERN_CRIT "ext4 error (device %s): %s:%u: %scomm %s: %s\n", device_name(fs), where, line, head,
               task_name(), text);
}

void print_error_fields(const e4_fs_core* fs, const char* which, u32 time, const u8* function, u32 line, u32 ino,
                        u64 block) {
    // The stored routine name fills up to 32 bytes and has no terminator when it uses all of them,
    // so it is copied into 33 bytes and closed here.
    char name[33];
    memcpy(name, function, 32);
    name[32] = 0;
    char extra[64] = "";
    // Zero stands for "not recorded" in both fields, so a zero inode or block is left out of the
    // line.
    if (ino && block)
        snprintf(extra, sizeof extra, ": inode %u: block %llu", ino, static_cast<unsigned long long>(block));
    else if (ino)
        snprintf(extra, sizeof extra, ": inode %u", ino);
    else if (block)
        snprintf(extra, sizeof extra, ": block %llu", static_cast<unsigned long long>(block));
    log_printf(KERN_NOTICE "ext4 (device %s): %s error at time %u: %s:%u%s\n", device_name(fs), which, time, name, line,
               extra);
}

}  // namespace

void e4_fs_core_init(e4_fs_core* fs, superblock_record* sb) {
    fs->sb = sb;
    spinlock_init(&fs->error_lock, "ext4 error record");
    wheel_timer_init(&fs->error_timer);
    fs->error_timer.callback = timer_fired;
    // The timer's data word is 32 bits wide, so this relies on the superblock's address fitting in
    // a u32.
    fs->error_timer.data = u32(uptr(sb));
}

// Must run before the core's memory is released: the timer is embedded in it, and its callback
// reads the superblock and re-arms itself.
void e4_fs_core_destroy(e4_fs_core* fs) {
    if (fs->error_timer.base_ref)
        timer_cancel_sync(&fs->error_timer);
}

// Updates memory only and needs fs->disk to be set. The error lock covers the whole update, so two
// errors reported together cannot mix their routine and line or both claim the first-error slot.
void e4_error_info_save(superblock_record* sb, const char* where, u32 line) {
    e4_fs_core* fs = e4_core(sb);
    e4_disk_superblock* d = fs->disk;
    bool arm;
    {
        spinlock_guard guard(&fs->error_lock);
        fs->mount_state |= e4_state_errors;
        d->state |= e4_state_errors;
        // A first-error time of 0 means none was recorded: a clock not yet set counts as 1.
        s32 now = wall_seconds();
        d->last_error_time = now > 0 ? u32(now) : 1;
        memset(d->last_error_function, 0, sizeof d->last_error_function);
        // strncpy adds no terminator when the name has 32 characters or more; readers must limit
        // themselves to the field's size.
        strncpy(reinterpret_cast<char*>(d->last_error_function), where, sizeof d->last_error_function);
        d->last_error_line = line;
        // Filled once, while no first error is recorded; later errors change only the last-error
        // fields. Inode and block come from whatever the last-error fields hold at this point.
        if (!d->first_error_time) {
            d->first_error_time = d->last_error_time;
            memcpy(d->first_error_function, d->last_error_function, sizeof d->first_error_function);
            d->first_error_line = line;
            d->first_error_inode = d->last_error_inode;
            d->first_error_block_lo = d->last_error_block_lo;
            d->first_error_block_hi = d->last_error_block_hi;
        }
        // Only the step from 0 to 1 arms the daily report, since the timer then re-arms itself.
        // The choice is made under the lock, so one caller alone sees the zero; the timer is set
        // after the lock is dropped.
        arm = d->error_count == 0;
        d->error_count++;
    }
    // (Without a timer base, as in early start-up, there is no daily report.)
    if (arm && fs->error_timer.base_ref)
        timer_modify(&fs->error_timer, u32(tick_count) + e4_error_report_ticks);
}

// Known codes give constant strings and leave the buffer untouched. Other codes need the buffer:
// -28 gives "error 28", and without a buffer the result is null.
const char* e4_error_text(superblock_record* sb, int err, char* buffer) {
    switch (err) {
    case -5:
        return "input/output failure";
    case -12:
        return "out of memory";
    case -30: {
        e4_fs_core* fs = e4_core(sb);
        // The same code has two causes: an aborted journal, also assumed when the core is null, or
        // a volume that is simply read-only.
        if (!fs || (fs->journal && (fs->journal->flags & journal2_flag_aborted)))
            return "journal aborted";
        return "read-only file system";
    }
    default:
        if (!buffer)
            return nullptr;
        snprintf(buffer, 16, "error %d", -err);
        return buffer;
    }
}

// Logs only: neither the error record nor the policy is touched. The level is printed as the very
// start of the line, so it must be a log-level prefix such as KERN_NOTICE.
void e4_log_message(superblock_record* sb, const char* level, const char* fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_printf("%sext4 (device %s): %s\n", level, device_name(e4_core(sb)), text);
}

void e4_fs_warning(superblock_record* sb, const char* where, u32 line, const char* fmt, ...) {
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_printf(KERN_WARNING "ext4 warning (device %s): %s:%u: %s\n", device_name(e4_core(sb)), where, line, text);
}

// Does nothing on a volume that is already read-only, which includes skipping the panic. Once one
// error has set the flag below, later errors are still logged and counted but end here.
void e4_error_policy(superblock_record* sb) {
    e4_fs_core* fs = e4_core(sb);
    if (sb->flags & sb_read_only)
        return;
    // Without the continue option the mount is marked aborted and its journal stopped, whether or
    // not the read-only option is set as well.
    if (!(fs->mount_options & e4_opt_errors_cont)) {
        __atomic_fetch_or(&fs->mount_flags, e4_mount_flag_aborted, __ATOMIC_RELAXED);
        if (fs->journal)
            journal2_abort(fs->journal, -5);
    }
    if (fs->mount_options & e4_opt_errors_ro) {
        log_printf(KERN_CRIT "ext4 (device %s): remounting file system read-only\n", device_name(fs));
        // Atomic, so that other bits of the shared flag word changed at the same moment are not
        // lost.
        __atomic_fetch_or(&sb->flags, sb_read_only, __ATOMIC_RELAXED);
    }
    if (fs->mount_options & e4_opt_errors_panic)
        panic_halt("ext4 (device %s): panic forced after error", device_name(fs));
}

// The error is written out synchronously before the policy runs, because the policy may halt the
// machine and the record would then exist only in memory.
void e4_fs_error(superblock_record* sb, const char* where, u32 line, const char* fmt, ...) {
    e4_fs_core* fs = e4_core(sb);
    va_list ap;
    va_start(ap, fmt);
    report_error(fs, where, line, "", fmt, ap);
    va_end(ap);
    record_and_commit(sb, where, line, 1);
    e4_error_policy(sb);
}

// The place is stored first so that a first error gets this inode and block. Block 0 means no
// block: it is stored as 0 but left out of the message.
void e4_inode_error(inode_record* inode, const char* where, u32 line, u64 block, const char* fmt, ...) {
    superblock_record* sb = inode->sb;
    e4_fs_core* fs = e4_core(sb);
    store_error_place(fs, inode->number, block, true);
    record_and_commit(sb, where, line, 1);
    char head[64];
    if (block)
        snprintf(head, sizeof head, "inode #%u: block %llu: ", inode->number, static_cast<unsigned long long>(block));
    else
        snprintf(head, sizeof head, "inode #%u: ", inode->number);
    va_list ap;
    va_start(ap, fmt);
    report_error(fs, where, line, head, fmt, ap);
    va_end(ap);
    e4_error_policy(sb);
}

void e4_file_error(open_file* file, const char* where, u32 line, u64 block, const char* fmt, ...) {
    inode_record* inode = file->path.entry->inode;
    superblock_record* sb = inode->sb;
    e4_fs_core* fs = e4_core(sb);
    store_error_place(fs, inode->number, block, false);
    record_and_commit(sb, where, line, 1);
    // A path that cannot be rendered into these 80 bytes is reported as "(unknown)"; the error
    // itself is still recorded.
    char buf[80];
    char* path = path_render(&file->path, buf, sizeof buf);
    if (is_err_or_null(path))
        path = const_cast<char*>("(unknown)");
    // Room for the longest prefix: 54 characters of fixed text and full-width numbers plus a
    // 79-character path make 133.
    char head[160];
    if (block)
        snprintf(head, sizeof head, "inode #%u: block %llu: path %s: ", inode->number,
                 static_cast<unsigned long long>(block), path);
    else
        snprintf(head, sizeof head, "inode #%u: path %s: ", inode->number, path);
    va_list ap;
    va_start(ap, fmt);
    report_error(fs, where, line, head, fmt, ap);
    va_end(ap);
    e4_error_policy(sb);
}

void e4_group_locked_error(const char* where, u32 line, superblock_record* sb, u32 group, u32 ino, u64 block,
                           const char* fmt, ...) {
    e4_fs_core* fs = e4_core(sb);
    store_error_place(fs, ino, block, true);
    // Only the copy in memory is updated here, because the group's spin lock is still held;
    // writing it out waits until the policy option is known.
    e4_error_info_save(sb, where, line);
    // The pieces total at most 18 + 18 + 28 = 64 characters, so n stays below the size and the
    // remaining length passed on stays positive.
    char head[80];
    int n = snprintf(head, sizeof head, "group %u, ", group);
    if (ino)
        n += snprintf(head + n, sizeof head - n, "inode %u: ", ino);
    if (block)
        snprintf(head + n, sizeof head - n, "block %llu: ", static_cast<unsigned long long>(block));
    va_list ap;
    va_start(ap, fmt);
    report_error(fs, where, line, head, fmt, ap);
    va_end(ap);
    // On this path the lock is never dropped: the superblock goes out with sync 0 and the policy
    // is skipped.
    if (fs->mount_options & e4_opt_errors_cont) {
        (void)super_commit(fs, 0);
        return;
    }
    // The policy may sleep (a superblock write, a journal abort): not under a spin lock.
    if (fs->ops && fs->ops->group_unlock)
        fs->ops->group_unlock(fs, group);
    (void)super_commit(fs, 1);
    e4_error_policy(sb);
    // Takes the lock again for the caller, who will release it. Others may have changed the group
    // in between, so a caller must not rely on what it read before the call.
    if (fs->ops && fs->ops->group_lock)
        fs->ops->group_lock(fs, group);
}

void e4_error_std(superblock_record* sb, const char* where, u32 line, int err) {
    // A read-only volume refusing a change outside any handle is no fault of the volume.
    if (err == -30 && !e4_current_handle() && (sb->flags & sb_read_only))
        return;
    e4_fs_core* fs = e4_core(sb);
    char buf[16];
    const char* text = e4_error_text(sb, err, buf);
    log_printf(KERN_CRIT "ext4 error (device %s) in %s:%u: %s\n", device_name(fs), where, line, text ? text : "?");
    record_and_commit(sb, where, line, 1);
    e4_error_policy(sb);
}

// Unlike e4_error_policy, this turns the volume read-only whatever the continue option says, and
// checks the panic option even if the volume was read-only already. Nothing here calls
// super_commit.
void e4_fs_abort(superblock_record* sb, const char* where, u32 line, const char* fmt, ...) {
    e4_fs_core* fs = e4_core(sb);
    e4_error_info_save(sb, where, line);
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log_printf(KERN_CRIT "ext4 abort (device %s): %s:%u: %s\n", device_name(fs), where, line, text);
    if (!(sb->flags & sb_read_only)) {
        log_printf(KERN_CRIT "ext4 (device %s): remounting file system read-only\n", device_name(fs));
        __atomic_fetch_or(&sb->flags, sb_read_only, __ATOMIC_RELAXED);
        __atomic_fetch_or(&fs->mount_flags, e4_mount_flag_aborted, __ATOMIC_RELAXED);
        if (fs->journal)
            journal2_abort(fs->journal, -5);
        e4_error_info_save(sb, where, line);
    }
    if (fs->mount_options & e4_opt_errors_panic)
        panic_halt("ext4 (device %s): panic from previous error", device_name(fs));
}

// Prints the count and the first and last errors, leaving out what is zero, and changes none of
// them.
void e4_error_report_timer(superblock_record* sb) {
    e4_fs_core* fs = e4_core(sb);
    e4_disk_superblock* d = fs->disk;
    if (d->error_count)
        log_printf(KERN_NOTICE "ext4 (device %s): error count since last check: %u\n", device_name(fs), d->error_count);
    if (d->first_error_time)
        print_error_fields(fs, "initial", d->first_error_time, d->first_error_function, d->first_error_line,
                           d->first_error_inode, u64(d->first_error_block_hi) << 32 | d->first_error_block_lo);
    if (d->last_error_time)
        print_error_fields(fs, "last", d->last_error_time, d->last_error_function, d->last_error_line,
                           d->last_error_inode, u64(d->last_error_block_hi) << 32 | d->last_error_block_lo);
    // Re-arms even when nothing was printed, so the report keeps its daily rhythm until
    // e4_fs_core_destroy cancels it.
    if (fs->error_timer.base_ref)
        timer_modify(&fs->error_timer, u32(tick_count) + e4_error_report_ticks);
}

}  // namespace kern
