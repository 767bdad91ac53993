// The interrupt files. Every per-line file carries its line number as private data; a line's
// directory lives from its first installation until its descriptor is freed, an action's with
// the action.
#include "irq_time/irq/irq_files.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "core/kernel/profiler.h"
#include "base/user_copy.h"
#include "core/kernel/setting.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_affinity.h"
#include "pseudofs/pifs.h"
#include "sched/waits/mutex.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"
#include "x86/interrupts/apic.h"

namespace kern {

// Stays null until irq_files_init has made the directory and its default-affinity file. While it
// is null, irq_line_files_add does nothing, and the loop in irq_files_init later catches up on
// those lines.
pifs_entry* irq_files_root;

namespace {

constexpr u32 cpu_count = 4;
constexpr u32 name_max = 127;
// Serialises creating and removing directories together with the files_dir pointers of descriptors
// and actions. The functions that take it must not call one another while holding it, since a
// second acquire by the same task would never return.
sleeping_mutex files_mutex = SLEEPING_MUTEX_INIT(files_mutex);

struct files_guard {
    files_guard() { mutex_acquire(&files_mutex); }
    ~files_guard() { mutex_release(&files_mutex); }
};

u32 line_of(text_iterator* it) { return u32(uptr(it->private_data)); }
// A write has no text iterator, so the number is read from the directory entry behind the inode.
// line_open hands the same entry data to the text framework for the shows.
u32 line_of(open_file* file) { return u32(uptr(pifs_inode_of(file->path.entry->inode)->entry->data)); }

// A full buffer is the text framework's to notice (it shows the file again in a larger one):
// the shows answer 0 or a missing line.
int mask_hex(text_iterator* it, irq_cpu_mask mask) {
    // The bitmap printers take a pointer to unsigned long, which can be wider than the mask, so
    // they get a widened copy instead of the mask's own address.
    unsigned long bits = mask;
    text_bitmap_hex(it, &bits, cpu_count);
    text_putc(it, '\n');
    return 0;
}

// The pending mask while a move waits, else the affinity; false without a descriptor.
bool shown_affinity(u32 irq, irq_cpu_mask* mask) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return false;
    // The move-pending bit and the two masks are read under one hold of the lock, so the bit
    // cannot change between the test and the choice of mask.
    spinlock_irqsave_guard g(d->lock);
    *mask = irqd_test(d, irqd_move_pending) ? d->pending_mask : d->affinity;
    return true;
}

int affinity_show(text_iterator* it, void*) {
    irq_cpu_mask m;
    return shown_affinity(line_of(it), &m) ? mask_hex(it, m) : -enoent;
}

int affinity_list_show(text_iterator* it, void*) {
    irq_cpu_mask m;
    if (!shown_affinity(line_of(it), &m)) return -enoent;
    unsigned long bits = m;
    text_bitmap_list(it, &bits, cpu_count);
    text_putc(it, '\n');
    return 0;
}

int hint_show(text_iterator* it, void*) {
    irq_descriptor* d = irq_descriptor_of(line_of(it));
    if (!d) return -enoent;
    irq_cpu_mask m = 0;
    {
        // The hint belongs to the driver, so the pointer is tested and followed under the lock;
        // printing waits until it is released. Without a hint the file shows an empty mask.
        spinlock_irqsave_guard g(d->lock);
        if (d->affinity_hint) m = *d->affinity_hint;
    }
    return mask_hex(it, m);
}

int node_show(text_iterator* it, void*) {
    irq_descriptor* d = irq_descriptor_of(line_of(it));
    if (!d) return -enoent;
    text_printf(it, "%d\n", int(d->node));
    return 0;
}

int spurious_show(text_iterator* it, void*) {
    irq_descriptor* d = irq_descriptor_of(line_of(it));
    if (!d) return -enoent;
    // Taken without the lock, so the three counters may come from slightly different moments. The
    // last one is scaled by ten for printing: a stored 250 shows as 2500 ms.
    text_printf(it, "count %u\nunhandled %u\nlast_unhandled %u ms\n", d->count, d->unhandled, d->last_unhandled * 10);
    return 0;
}

int default_show(text_iterator* it, void*) { return mask_hex(it, irq_default_affinity); }

// The written text without its trailing newline, in a small kernel buffer.
long written_text(const char* user_buffer, u32 count, char* text, u32 size, u32* length) {
    // Equality is refused as well, because the terminator needs a byte: a 64-byte buffer takes at
    // most 63 characters.
    if (count >= size) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    // The terminator goes in first, then the loop strips every trailing newline and space. "3 \n"
    // arrives with count 3 and leaves "3" with length 1; input of blanks alone leaves length 0,
    // which the hexadecimal parser rejects.
    text[count] = 0;
    while (count && (text[count - 1] == '\n' || text[count - 1] == ' ')) text[--count] = 0;
    *length = count;
    return 0;
}

long affinity_write(open_file* file, const char* user_buffer, u32 count, bool list) {
    u32 irq = line_of(file);
    // Checked before the text is copied, so a line whose affinity cannot be changed answers -eio
    // whatever was written.
    if (!irq_affinity_settable(s32(irq)) || irq_affinity_locked) return -eio;
    char text[64];
    u32 length;
    if (long r = written_text(user_buffer, count, text, sizeof text, &length)) return r;
    int r = irq_affinity_text_apply(irq, text, length, list);
    // Success reports the full count, including stripped characters; a smaller number would look
    // like a partial write and make the caller send the rest again.
    return r ? r : long(count);
}

long affinity_hex_write(open_file* f, const char* b, u32 n, s64*) { return affinity_write(f, b, n, false); }
long affinity_list_write(open_file* f, const char* b, u32 n, s64*) { return affinity_write(f, b, n, true); }

long default_write(open_file*, const char* user_buffer, u32 count, s64*) {
    char text[64];
    u32 length;
    if (long r = written_text(user_buffer, count, text, sizeof text, &length)) return r;
    irq_cpu_mask mask;
    if (int r = irq_mask_parse_hex(text, length, &mask)) return r;
    // At least one online CPU must be in the mask. With CPUs 0 and 1 online, c is refused, while 6
    // passes and is stored whole, offline CPU 2 included.
    if (!(mask & irq_cpu_mask(cpu_online_mask()))) return -einval;
    irq_default_affinity = mask;
    return long(count);
}

// The show function is a template argument, so each file gets its own open function and the
// entry's data stays free to carry the line number.
template <int (*Show)(text_iterator*, void*)>
int line_open(inode_record* inode, open_file* file) {
    return text_single_open(file, Show, pifs_inode_of(inode)->entry->data);
}

// Without a Write argument the write operation is null, which is how the read-only files are
// built.
template <int (*Show)(text_iterator*, void*), long (*Write)(open_file*, const char*, u32, s64*) = nullptr>
constexpr file_ops line_ops = {.seek = text_seek, .read = text_read, .write = Write, .open = line_open<Show>,
                               .release = text_single_release};

struct line_file {
    const char* name;
    u16 mode;
    const file_ops* ops;
};
// Both irq_line_files_add and irq_line_files_remove walk this table, so a new row is created and
// removed without further changes.
const line_file line_files[] = {
    {"smp_affinity", 0600, &line_ops<affinity_show, affinity_hex_write>},
    {"affinity_hint", 0400, &line_ops<hint_show>},
    {"smp_affinity_list", 0600, &line_ops<affinity_list_show, affinity_list_write>},
    {"node", 0444, &line_ops<node_show>},
    {"spurious", 0444, &line_ops<spurious_show>},
};

// Twelve bytes are enough: the largest 32-bit number has ten digits, plus the terminator.
void line_name(u32 irq, char name[12]) { snprintf(name, 12, "%u", irq); }

}  // namespace

// Parses first, then picks one of two routes. With CPUs 0 and 1 online, 6 overlaps them and goes
// to irq_affinity_set as it is, while c does not and falls back to the default choice. The mask is
// read only after a parser returned 0, as the parsers leave it unset on error.
int irq_affinity_text_apply(u32 irq, const char* text, u32 length, bool list) {
    irq_cpu_mask mask;
    int r = list ? irq_mask_parse_list(text, length, &mask) : irq_mask_parse_hex(text, length, &mask);
    if (r) return r;
    if (!(mask & irq_cpu_mask(cpu_online_mask()))) {
        // No CPU that could take it: the line gets the default choice instead.
        irq_cpu_mask scratch = mask;
        return irq_affinity_select_user(irq, &scratch) ? -einval : 0;
    }
    // A chip that refuses the mask leaves the line where it was: the writer is told.
    return irq_affinity_set(s32(irq), mask);
}

// Builds the value digit by digit, most significant first: "0a" gives 0, then 10. Commas are
// skipped anywhere after the first digit without checking group length, so "0,3" gives 3, but a
// leading comma or empty text is -einval.
int irq_mask_parse_hex(const char* text, u32 length, irq_cpu_mask* mask) {
    u64 value = 0;
    bool digit = false;
    for (u32 i = 0; i < length; i++) {
        char c = text[i];
        u32 v;
        if (c >= '0' && c <= '9') v = u32(c - '0');
        else if (c >= 'a' && c <= 'f') v = u32(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = u32(c - 'A' + 10);
        else if (c == ',' && digit) continue;
        else return -einval;
        digit = true;
        // Tests the top four bits before the shift would push them out. Leading zeros never trip
        // it, however many there are.
        if (value >> 60) return -eoverflow;
        value = value << 4 | v;
    }
    if (!digit) return -einval;
    // Bits above the four CPUs are an error, not dropped: "1f" is 31, and 31 >> 4 is 1, so the
    // answer is -eoverflow.
    if (value >> cpu_count) return -eoverflow;
    *mask = irq_cpu_mask(value);
    return 0;
}

int irq_mask_parse_list(const char* text, u32 length, irq_cpu_mask* mask) {
    unsigned long bits = 0;
    if (int r = setting_bitmap_parse(text, length, &bits, cpu_count)) return r;
    *mask = irq_cpu_mask(bits);
    return 0;
}

const file_ops irq_default_affinity_ops = {.seek = text_seek, .read = text_read, .write = default_write,
                                           .open = line_open<default_show>, .release = text_single_release};

int irq_files_init() {
    {
        // The guard covers only this block. The loop below calls functions that take the same
        // mutex, so it has to be released first.
        files_guard g;
        pifs_entry* root = pifs_dir_create("irq", nullptr);
        if (!root) return -enomem;
        if (!pifs_entry_make_with_data("default_smp_affinity", inode_mode_regular | 0600, root,
                                       &irq_default_affinity_ops, nullptr))
            return -enomem;
        irq_files_root = root;
        if (int err = profile_cpu_mask_file_create(root)) return err;
    }
    // At start-up, before drivers come and go: the lines installed so far get their files.
    for (u32 irq = irq_next_allocated(0); irq < irq_number_count; irq = irq_next_allocated(irq + 1)) {
        irq_descriptor* d = irq_descriptor_of(irq);
        if (!d) continue;
        // The line's directory must come before its actions', because irq_action_files_add returns
        // early while the line has none.
        irq_line_files_add(irq, d);
        for (irq_action* a = d->actions; a; a = a->next) irq_action_files_add(irq, a);
    }
    return 0;
}

void irq_line_files_add(u32 irq, irq_descriptor* d) {
    files_guard g;
    // Repeated calls are harmless: a line that already has its directory is left alone. A line
    // still on the default chip gets none, so a later call is needed once a real chip is set.
    if (!irq_files_root || d->chip == &irq_default_chip || d->files_dir) return;
    char name[12];
    line_name(irq, name);
    pifs_entry* dir = pifs_dir_create(name, irq_files_root);
    if (!dir) return;
    for (const line_file& f : line_files)
        pifs_entry_make_with_data(f.name, u16(inode_mode_regular | f.mode), dir, f.ops, reinterpret_cast<void*>(uptr(irq)));
    // Set once the files are in place; a non-null pointer is what lets action directories be added
    // and what the removal looks for.
    d->files_dir = dir;
}

void irq_line_files_remove(u32 irq, irq_descriptor* d) {
    files_guard g;
    pifs_entry* dir = d->files_dir;
    if (!irq_files_root || !dir) return;
    // The files go before the directory holding them, whose name is rebuilt from the number just
    // as it was when created.
    for (const line_file& f : line_files) pifs_entry_remove(f.name, dir);
    char name[12];
    line_name(irq, name);
    pifs_entry_remove(name, irq_files_root);
    d->files_dir = nullptr;
}

void irq_action_files_add(u32 irq, irq_action* action) {
    files_guard g;
    irq_descriptor* d = irq_descriptor_of(irq);
    // An action needs a name and a line with a directory. One that already has its own directory
    // is skipped, so none is created twice.
    if (!d || !d->files_dir || action->files_dir || !action->name) return;
    {
        // One directory for every action of a name: only the first gets it.
        spinlock_irqsave_guard lg(d->lock);
        // The chain is walked under the descriptor lock. If two actions are both named "uart", the
        // first to arrive owns the directory, and the second returns here with files_dir still
        // null.
        for (irq_action* a = d->actions; a; a = a->next)
            if (a != action && a->name && !strcmp(a->name, action->name)) return;
    }
    char name[name_max + 1];
    strlcpy(name, action->name, sizeof name);
    action->files_dir = pifs_dir_create(name, d->files_dir);
}

void irq_action_files_remove(u32 irq, irq_action* action) {
    files_guard g;
    irq_descriptor* d = irq_descriptor_of(irq);
    // Only the action that owns the directory removes it; one turned away for a duplicate name has
    // a null pointer and stops here.
    if (!action->files_dir) return;
    if (d && d->files_dir) {
        char name[name_max + 1];
        // Cut to 127 characters exactly as on creation, so that a longer name still matches its
        // directory.
        strlcpy(name, action->name, sizeof name);
        pifs_entry_remove(name, d->files_dir);
    }
    action->files_dir = nullptr;
}

}  // namespace kern
