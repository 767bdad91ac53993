// The probe-events file (definitions in, the definitions listed back) and the profile file
// (hits and misses), both in the tracing directory.
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "services/module.h"
#include "sched/waits/notifier.h"
#include "trace/events/probe_events.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Serves the two control files of probe events. A read walks the list through the text iterator:
// list_start takes probe_events_mutex and counts its way to the position, list_next steps on, a
// show function prints one line and list_stop releases the mutex. The start holds the mutex even
// when it returns null, so a stop must follow then too. A write is copied in by chunks, cut into
// lines and run through probe_events_line_run. A start-up call registers the module hook.
void* list_start(text_iterator*, u64* position) {
    mutex_acquire(&probe_events_mutex);
    u64 n = *position;
    list_for_each_entry(pe, &probe_event_list, probe_event, link)
        if (n-- == 0) return pe;
    return nullptr;
}

// Moves the position on even at the last event, so a read that resumes there starts past the end.
void* list_next(text_iterator*, void* record, u64* position) {
    ++*position;
    auto* pe = static_cast<probe_event*>(record);
    return pe->link.next == &probe_event_list ? nullptr : container_of(pe->link.next, probe_event, link);
}

void list_stop(text_iterator*, void*) { mutex_release(&probe_events_mutex); }

// Writes an event in the form its definition takes, with a zero offset left out: p:g/e vfs_read+4
// a=$stack2. The argument text still has its type, as arg_parse copied it before cutting it up.
int probe_events_show(text_iterator* it, void* record) {
    auto* pe = static_cast<probe_event*>(record);
    text_printf(it, "%c:%s/%s", pe->is_return ? 'r' : 'p', pe->family.system, pe->desc.name);
    if (pe->symbol) {
        text_printf(it, " %s", pe->symbol);
        if (pe->probe.probe.offset) text_printf(it, "+%u", pe->probe.probe.offset);
    } else {
        text_printf(it, " 0x%x", u32(pe->probe.probe.address));
    }
    for (u32 i = 0; i < pe->arg_count; i++) text_printf(it, " %s=%s", pe->args[i].name, pe->args[i].text);
    return text_putc(it, '\n');
}

int probe_profile_show(text_iterator* it, void* record) {
    auto* pe = static_cast<probe_event*>(record);
    // A return probe has two counts of misses, one in the entry probe it contains and one of its
    // own; 2 and 3 show as 5.
    u32 missed = pe->probe.probe.missed + (pe->is_return ? pe->probe.missed : 0);
    return text_printf(it, "  %-44s %15u %15u\n", pe->desc.name, pe->hits, missed);
}

const text_iterator_ops events_listing = {.start = list_start, .stop = list_stop, .next = list_next,
                                          .show = probe_events_show};
const text_iterator_ops profile_listing = {.start = list_start, .stop = list_stop, .next = list_next,
                                           .show = probe_profile_show};

int profile_open(inode_record*, open_file* file) { return text_open(file, &profile_listing); }

}  // namespace

int probe_events_open(inode_record*, open_file* file) {
    // Opening with truncation removes the definitions first. An event still in use makes the open
    // itself fail with -16.
    if ((file->mode & file_mode_write) && (file->status_flags & open_truncate))
        if (int err = probe_events_clear()) return err;
    return text_open(file, &events_listing);
}

//   chunk: | line \n | line \n | part of a line ->  carried to the next chunk
long probe_events_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    // The extra byte holds the terminator when a chunk fills the buffer.
    auto* buffer = static_cast<char*>(sized_alloc(probe_line_max + 1, alloc_kernel));
    if (!buffer) return -12;
    u32 done = 0;
    long result = 0;
    while (done < count && !result) {
        u32 n = count - done < probe_line_max ? count - done : probe_line_max;
        if (copy_from_user_space(buffer, user_buffer + done, n)) {
            result = -14;
            break;
        }
        buffer[n] = 0;
        u32 used = 0;
        while (used < n) {
            char* line = buffer + used;
            char* newline = static_cast<char*>(memchr(line, '\n', n - used));
            // The rest of this chunk is the start of a line that goes on. The loop stops before
            // it, and the next round copies it again from its beginning. If it already starts the
            // chunk, done could not move and the loop would never end, hence -22.
            if (!newline && done + n < count) {
                if (!used) {
                    log_printf(KERN_INFO "probe events: a line is longer than %u bytes\n", probe_line_max + 1);
                    result = -22;
                }
                break;
            }
            // The last line of a write may lack its newline; it then runs to the end of the chunk.
            u32 length = newline ? u32(newline - line) : n - used;
            line[length] = 0;
            // A NUL inside the text ends what the line says.
            if (int err = probe_events_line_run(line)) {
                result = err;
                break;
            }
            used += length + (newline ? 1 : 0);
        }
        done += used;
    }
    object_free(buffer);
    // Lines before the failing one have already taken effect, but the writer gets the error in
    // place of a count.
    if (result) return result;
    *position += done;
    return long(done);
}

const file_ops probe_events_fops = {.seek = text_seek, .read = text_read, .write = probe_events_write,
                                    .open = probe_events_open, .release = text_release};
const file_ops probe_profile_fops = {.seek = text_seek, .read = text_read, .open = profile_open,
                                     .release = text_release};

namespace {

notify_block probe_module_block = {probe_module_hook, nullptr, 0};

// Lets events defined on a module's symbol be armed when that module arrives.
int probe_events_start() {
    module_notifier_register(&probe_module_block);
    return 0;
}
KERN_INIT_CALL(probe_events_start);

}  // namespace

void probe_event_files_create(direntry* top) {
    if (!top) return;
    if (is_err_or_null(debug_fs_file_create("probe_events", 0644, top, nullptr, &probe_events_fops)) ||
        is_err_or_null(debug_fs_file_create("probe_profile", 0444, top, nullptr, &probe_profile_fops)))
        log_printf(KERN_WARNING "probe events: could not create the control files\n");
}

}  // namespace kern
