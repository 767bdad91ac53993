// The console list, the console lock and the flush that hands new log text to the consoles
// line by line, without the level prefixes.
#include "core/log/console.h"

#include "base/hw.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/log/console_trace.h"
#include "core/log/kernel_log.h"
#include "core/log/warn.h"

namespace kern {

console_choice preferred_console_table[preferred_console_entries];
int selected_console_index = -1;
int preferred_console_index = -1;

console_driver* console_driver_list;
counting_semaphore console_semaphore = SEMAPHORE_INIT(console_semaphore, 1);
u32 console_locked_flag;
u32 console_may_sleep;
u32 consoles_suspended;
console_driver* replay_only_console;

bool console_cpu_online() { return true; }

void console_list_change_notify() {}

bool console_may_print_here() {
    if (console_cpu_online()) return true;
    for (console_driver* c = console_driver_list; c; c = c->next)
        if (c->flags & con_any_time) return true;
    return false;
}

bool console_try_take() {
    if (semaphore_try_take(&console_semaphore)) return false;
    if (consoles_suspended) {
        semaphore_release(&console_semaphore);
        return false;
    }
    console_locked_flag = 1;
    console_may_sleep = 0;
    return true;
}

void console_take() {
    if (in_interrupt()) __builtin_trap();
    semaphore_take(&console_semaphore);
    console_locked_flag = 1;
    console_may_sleep = 1;
}

u32 console_lock_held() { return console_locked_flag; }

namespace {

// Gives the ring text [start, end) of one line level to every console that takes it.
void consoles_write_range(u32 start, u32 end, s32 level) {
    tracepoint_fire(tracepoint_console, static_cast<const char*>(log_ring), start, end, log_ring_size);
    if (!console_driver_list || start == end) return;
    const u32 size = log_ring_size, mask = size - 1;
    // Two pieces when the range runs past the ring's end (a range may fill the whole ring).
    u32 len = end - start;
    u32 first_len = size - (start & mask);
    if (first_len > len) first_len = len;
    const char* pieces[2] = {log_ring + (start & mask), log_ring};
    const u32 lens[2] = {first_len, len - first_len};
    const bool online = console_cpu_online();
    for (int p = 0; p < 2; p++) {
        if (!lens[p]) continue;
        for (console_driver* c = console_driver_list; c; c = c->next) {
            if (replay_only_console && replay_only_console != c) continue;
            if (!(c->flags & con_all_levels) && !console_ignore_level && level >= console_level)
                continue;
            if (!(c->flags & con_enabled) || !c->write) continue;
            if (!online && !(c->flags & con_any_time)) continue;
            c->write(c, pieces[p], lens[p]);
        }
    }
}

char ring_at(u32 pos) { return log_ring[pos & (log_ring_size - 1)]; }

// Sends [start, end) line by line: the prefix at a line's start gives the line's level and is
// not sent; a line without its line feed keeps its level for the rest that follows later.
void consoles_write_lines(u32 start, u32 end) {
    if (s32(end - start) < 0) __builtin_trap();
    u32 pos = start;
    while (pos != end) {
        if (log_line_level == -1 && end - pos >= 3) {
            char head[6] = {};
            u32 n = end - pos < 5 ? end - pos : 5;
            for (u32 i = 0; i < n; i++) head[i] = ring_at(pos + i);
            s32 level;
            int plen = head[0] == '<' ? log_level_prefix_parse(head, &level, nullptr) : 0;
            if (plen) {
                log_line_level = level;
                pos += u32(plen);
            }
        }
        u32 eol = pos;
        while (eol != end && ring_at(eol) != '\n') eol++;
        if (eol != end) {
            s32 level = log_line_level == -1 ? default_message_level : log_line_level;
            consoles_write_range(pos, eol + 1, level);
            log_line_level = -1;
            pos = eol + 1;
        } else {
            consoles_write_range(pos, end, log_line_level);
            pos = end;
        }
    }
}

}  // namespace

void console_release_and_flush() {
    if (consoles_suspended) {
        semaphore_release(&console_semaphore);
        return;
    }
    console_may_sleep = 0;
    bool readers_have_text = false;
    for (;;) {
        u32 flags;
        for (;;) {
            flags = spinlock_acquire_irqsave(&log_ring_lock);
            readers_have_text |= log_reader_index != log_end_index;
            if (log_console_index == log_end_index) break;
            u32 start = log_console_index, end = log_end_index;
            log_console_index = end;
            spinlock_release(&log_ring_lock);  // interrupts stay off while drivers print
            consoles_write_lines(start, end);
            irq_restore(flags);
        }
        console_locked_flag = 0;
        replay_only_console = nullptr;
        spinlock_release(&log_ring_lock);
        semaphore_release(&console_semaphore);
        spinlock_acquire(&log_ring_lock);
        bool more = log_console_index != log_end_index;
        spinlock_release_irqrestore(&log_ring_lock, flags);
        // New text arrived after we let go: print it if nobody else holds the lock now.
        if (!more || !console_try_take()) break;
    }
    if (readers_have_text) log_readers_wake_later();
}

void console_output_on(console_driver* con) {
    console_take();
    con->flags |= con_enabled;
    console_release_and_flush();
}

void console_output_off(console_driver* con) {
    console_take();
    con->flags &= u16(~con_enabled);
    console_release_and_flush();
}

namespace {

// A choice keeps the first 7 characters of a name; a name matches on those.
constexpr size_t choice_name_chars = sizeof(preferred_console_table[0].name) - 1;

void copy_choice_name(char* dst, const char* name) {
    size_t n = strnlen(name, choice_name_chars);
    memcpy(dst, name, n);
    dst[n] = 0;
}

bool name_is(const char* con_name, const char* choice_name) {
    return strncmp(con_name, choice_name, choice_name_chars) == 0;
}

}  // namespace

void console_driver_add(console_driver* con) {
    console_driver* boot_predecessor = nullptr;
    for (console_driver* c = console_driver_list; c; c = c->next) {
        if ((con->flags & con_boot) && !(c->flags & con_boot)) {
            log_core_printf(KERN_INFO "console %.16s%d: boot console refused, a real console is "
                            "registered\n", con->name, con->index);
            return;
        }
    }
    if (console_driver_list && (console_driver_list->flags & con_boot))
        boot_predecessor = console_driver_list;
    if (!console_driver_list || boot_predecessor || preferred_console_index < 0)
        preferred_console_index = selected_console_index;

    if (con->early_setup) con->early_setup();

    if (preferred_console_index < 0) {
        if (con->index == -1) con->index = 0;
        if (!con->setup || con->setup(con, nullptr) == 0) {
            con->flags |= con_enabled;
            if (con->device) {
                con->flags |= con_console_device;
                preferred_console_index = 0;
            }
        }
    }

    for (int i = 0; i < preferred_console_entries && preferred_console_table[i].name[0]; i++) {
        console_choice& ch = preferred_console_table[i];
        if (!name_is(con->name, ch.name)) continue;
        if (con->index == -1) con->index = s16(ch.index);
        if (con->index != ch.index) continue;
        if (con->setup && con->setup(con, ch.options) != 0) break;
        con->flags |= con_enabled;
        con->index = s16(ch.index);
        if (i == selected_console_index) {
            con->flags |= con_console_device;
            preferred_console_index = i;
        }
        break;
    }

    if (!(con->flags & con_enabled)) return;

    const bool real_device = (con->flags & con_console_device) && !(con->flags & con_boot);
    if (boot_predecessor && real_device) con->flags &= u16(~con_replay);

    console_take();
    if ((con->flags & con_console_device) || !console_driver_list) {
        con->next = console_driver_list;
        console_driver_list = con;
        if (con->next) con->next->flags &= u16(~con_console_device);
    } else {
        con->next = console_driver_list->next;
        console_driver_list->next = con;
    }
    if (con->flags & con_replay) {
        u32 flags = spinlock_acquire_irqsave(&log_ring_lock);
        log_console_index = log_reader_index;
        replay_only_console = con;
        spinlock_release_irqrestore(&log_ring_lock, flags);
    }
    console_release_and_flush();
    console_list_change_notify();

    if (boot_predecessor && real_device && !keep_boot_consoles) {
        log_core_printf(KERN_INFO "console %.16s%d enabled; boot consoles leave\n", con->name,
                        con->index);
        console_driver* c = console_driver_list;
        while (c) {
            console_driver* next = c->next;
            if (c->flags & con_boot) console_driver_remove(c);
            c = next;
        }
    } else {
        log_core_printf(KERN_INFO "%sconsole %.16s%d enabled\n",
                        (con->flags & con_boot) ? "boot " : "", con->name, con->index);
    }
}

int console_driver_remove(console_driver* con) {
    console_take();
    int result = 1;
    for (console_driver** p = &console_driver_list; *p; p = &(*p)->next) {
        if (*p != con) continue;
        *p = con->next;
        con->next = nullptr;
        result = 0;
        break;
    }
    if (result == 0 && (con->flags & con_console_device) && console_driver_list)
        console_driver_list->flags |= con_console_device;
    console_release_and_flush();
    console_list_change_notify();
    return result;
}

int console_choice_add(const char* name, int index, const char* options) {
    for (int i = 0; i < preferred_console_entries; i++) {
        console_choice& ch = preferred_console_table[i];
        if (!ch.name[0]) {
            copy_choice_name(ch.name, name);
            ch.index = index;
            ch.options = options;
            selected_console_index = i;
            return 0;
        }
        if (name_is(name, ch.name) && ch.index == index) {
            selected_console_index = i;
            return 0;
        }
    }
    return -e2big;
}

int console_choice_boot_option(char* text) {
    // name, then the number that ends it, then ",options".
    char* options = strchr(text, ',');
    if (options) *options++ = 0;
    size_t len = strlen(text);
    size_t digits = len;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') digits--;
    u32 index = 0;
    // An index a console record cannot hold names no console.
    if (digits == 0 || (digits < len && (parse_uint32(text + digits, 10, &index) || index > 0x7fff))) {
        log_core_printf(KERN_ERR "console=%s: no console name or index out of range; ignored\n", text);
        return 1;
    }
    char name[sizeof(preferred_console_table[0].name)] = {};
    memcpy(name, text, digits < choice_name_chars ? digits : choice_name_chars);
    console_choice_add(name, int(index), options);
    return 1;
}

int console_choice_update(const char* name, int index, const char* new_name, int new_index,
                          const char* new_options) {
    for (int i = 0; i < preferred_console_entries && preferred_console_table[i].name[0]; i++) {
        console_choice& ch = preferred_console_table[i];
        if (!name_is(name, ch.name) || ch.index != index) continue;
        copy_choice_name(ch.name, new_name);
        ch.index = new_index;
        ch.options = new_options;
        return i;
    }
    return -1;
}

void console_output_suspend_all() {
    if (!console_sleep_switch) return;
    log_core_printf(KERN_INFO "consoles suspended for system sleep\n");
    console_take();
    consoles_suspended = 1;
    semaphore_release(&console_semaphore);
}

void console_output_resume_all() {
    if (!console_sleep_switch) return;
    semaphore_take(&console_semaphore);
    consoles_suspended = 0;
    console_release_and_flush();
}

void console_unblank_all() {
    if (crash_report_active) {
        if (semaphore_try_take(&console_semaphore)) return;
        console_locked_flag = 1;
        console_may_sleep = 0;
    } else {
        console_take();
    }
    for (console_driver* c = console_driver_list; c; c = c->next)
        if ((c->flags & con_enabled) && c->unblank) c->unblank();
    console_release_and_flush();
}

terminal_driver* console_terminal_driver(int* index) {
    console_take();
    terminal_driver* t = nullptr;
    for (console_driver* c = console_driver_list; c && !t; c = c->next)
        if (c->device) t = c->device(c, index);
    console_release_and_flush();
    return t;
}

void console_state_reset() {
    console_driver_list = nullptr;
    replay_only_console = nullptr;
    memset(preferred_console_table, 0, sizeof(preferred_console_table));
    selected_console_index = -1;
    preferred_console_index = -1;
    console_locked_flag = console_may_sleep = consoles_suspended = 0;
    semaphore_init(&console_semaphore, 1);
}

}  // namespace kern
