#pragma once
// The kernel log: one character ring that keeps every message with its level prefix, feeds the
// consoles, the log readers and, on a crash, the log dumpers.
//
//   log_ring:  ... <6>first line\n<4>[    1.230000] second ...
//                  ^ reader         ^ console          ^ end   (positions only grow; the index
//                                                               of a character is pos & (size-1))
#include <cstdarg>

#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/wait.h"

namespace kern {

// The ring and its positions.
extern char* log_ring;
extern u32 log_ring_size;
extern u32 log_end_index;
extern u32 log_reader_index;
extern u32 log_console_index;
extern u32 log_logged_count;
extern spinlock log_ring_lock;
extern s32 log_owner_cpu;
extern u32 log_line_start;
constexpr u32 log_format_buffer_size = 1024;
extern char log_format_buffer[log_format_buffer_size];
extern u32 log_recursion_flag;
extern u32 log_lock_reset_stamp;
extern s32 log_line_level;

// Levels and switches.
extern s32 console_level;
extern s32 default_message_level;
extern s32 minimum_console_level;
extern s32 saved_console_level;
extern u8 console_ignore_level;
extern u8 log_print_time;
extern u32 log_restricted;
extern u8 console_sleep_switch;
extern u32 keep_boot_consoles;
extern u8 log_dump_always;
extern u32 boot_print_delay_ms;
extern u64 boot_delay_loops_per_ms;
extern u32 print_delay_ms;

extern wait_head_record log_reader_wait_queue;

// Writing.
int log_core(const char* fmt, va_list ap);
int log_core_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The log printer's entry: text it already formatted, which starts with the printer's own
// level prefix ("<c>" when the message has none); only that one prefix chooses the level.
// Fits log_set_sink.
void log_store_formatted(const char* text, size_t len);
void log_ring_put_char(char c);
int log_level_prefix_parse(const char* text, s32* level, char* special);
// The same for a text of len characters that need not be terminated.
int log_level_prefix_parse_n(const char* text, size_t len, s32* level, char* special);
int log_timed_ratelimit(u32* stamp, u32 interval_ms);
bool log_ratelimit(const char* caller);

// The clock of the time stamps, in nanoseconds (replaceable for tests).
extern u64 (*log_clock_ns)();

// Log actions.
enum : int {
    log_action_close = 0,
    log_action_open = 1,
    log_action_read = 2,
    log_action_read_all = 3,
    log_action_read_clear = 4,
    log_action_clear = 5,
    log_action_console_off = 6,
    log_action_console_on = 7,
    log_action_console_level = 8,
    log_action_unread_size = 9,
    log_action_buffer_size = 10,
};
int log_action(int action, char* user_buf, int len, int from_file);
long log_action_call(int action, char* user_buf, int len);
// Access decisions of the log action call: the capability test (34 log, 21 administrator) and
// the security layer's hook. Until credentials and the security layer exist, everything passes.
constexpr int capability_log = 34;
constexpr int capability_admin = 21;
extern int (*log_capability_test)(int capability);
extern int (*sechook_log_action)(int action);

// The store of one character into a reader's buffer (user_write_1; tests make it fault).
extern int (*log_user_write_byte)(void* user_addr, u8 c);

void log_unread_clear();
int log_ring_copy_out(char* dst, int offset, int len);

// Dumpers: handed the whole logged text, as two pieces in order, when the system fails.
enum : int {
    log_dump_panic = 0,
    log_dump_crash_report = 1,
    log_dump_emergency_restart = 2,
    log_dump_restart = 3,
    log_dump_halt = 4,
    log_dump_power_off = 5,
};
struct log_dumper {
    void (*dump)(log_dumper* dumper, int reason, const char* first, u32 first_len,
                 const char* second, u32 second_len);
    list_node link;
    u32 registered;
};
int log_dumper_register(log_dumper* dumper);
int log_dumper_unregister(log_dumper* dumper);
void log_dump_all(int reason);

// Per-tick work.
void log_wakeup_tick();
u32 log_cpu_needs_tick(int cpu);
void log_readers_wake_later();

// Tests and start-up: use buf (size a power of two) as the ring, all positions at 0.
void log_ring_setup(char* buf, u32 size);

}  // namespace kern
