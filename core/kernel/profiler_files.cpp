// The profiler's start-up and files: the boot option picks the mode and the step, the counters
// are sized from the kernel text, every possible CPU gets its two hit buffers, and the profile
// file (the step, then the counters) and the profiled-CPU mask file appear.
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/extable_search.h"
#include "core/kernel/profiler.h"
#include "memory/objects/kvirt_area.h"
#include "memory/pages/page_alloc.h"
#include "pseudofs/pifs.h"
#include "sched/core/run_queue.h"
#include "sched/waits/mutex.h"
#include "sched/work/cross_call.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "x86/interrupts/apic.h"
#if KERN_IMAGE
#include "base/lib/boot_option.h"
#include "x86/cpu/boot_params.h"
#endif

namespace kern {

namespace {

// Only modes chosen by a word have an entry here; CPU-time profiling is chosen by a bare shift
// instead, so it is missing from the table.
struct mode_word {
    const char* word;
    u32 mode;
};
constexpr mode_word mode_words[] = {
    {"sleep", profile_mode_sleep}, {"schedule", profile_mode_sched}, {"external", profile_mode_outside}};

// A mode missing from the table gets the fallback name, which is how profile_mode_cpu is named in
// the log.
const char* mode_name(u32 mode) {
    for (const mode_word& w : mode_words)
        if (w.mode == mode) return w.word;
    return "CPU time";
}

// A decimal shift below 32 filling [text, text + length) exactly.
int shift_parse(const char* text, u32 length, u32* shift) {
    // An empty text is refused, so "sleep," with nothing after the comma fails. Two digits are
    // enough for 31 and keep v at 99 or less, so the sum below cannot overflow.
    if (!length || length > 2) return -einval;
    u32 v = 0;
    for (u32 i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return -einval;
        v = v * 10 + u32(text[i] - '0');
    }
    // profile_buffer_show shifts a 32-bit 1 by this value, which is undefined from 32 up.
    if (v >= 32) return -einval;
    *shift = v;
    return 0;
}

// Set only at the end of a successful profile_setup, so a failed attempt can be repeated while a
// second success is refused.
bool setup_done;
pifs_entry* profile_entry;

// Both halves for every CPU the system can have (start-up may run before the others are
// found; four CPUs' halves are 32 KB), kept once made.
int cpu_buffers_make() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        profile_cpu_buffers* b = per_cpu_ptr(&profile_cpu_hits, cpu);
        for (auto& half : b->buffer) {
            // Halves made by an earlier attempt that failed part-way are reused, so a retry
            // allocates only what is missing.
            if (half) continue;
            half = static_cast<profile_hit_entry*>(page_get_zeroed(alloc_kernel));
            if (!half) return -enomem;
        }
    }
    return 0;
}

// Clears the halves that no CPU counts into after a flip, under the buffers mutex.
void idle_halves_discard() {
    // Held over both the flip and the clearing: another flip in between would turn the half being
    // cleared into the one its CPU counts into.
    mutex_acquire(&profile_buffers_mutex);
    cross_call_all(profiler_hit_buffers_flip, nullptr, true);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        profile_cpu_buffers* b = per_cpu_ptr(&profile_cpu_hits, cpu);
        // The half not named by flip is the idle one: with flip at 0, buffer[1] is cleared. A half
        // that was never allocated is skipped.
        if (profile_hit_entry* buf = b->buffer[__atomic_load_n(&b->flip, __ATOMIC_ACQUIRE) ^ 1])
            memset(buf, 0, sizeof(profile_hit_entry) * profile_buffer_entries);
    }
    mutex_release(&profile_buffers_mutex);
}

long profile_file_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return profile_buffer_show(user_buffer, count, position);
}
// Both files change what every CPU counts: the administrator's alone.
long profile_file_write(open_file*, const char* user_buffer, u32 count, s64*) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    return profile_buffer_write(user_buffer, count);
}

long mask_file_read(open_file*, char* user_buffer, u32 count, s64* position) {
    // The longest text is eight hexadecimal digits, a newline and the terminator, 10 bytes.
    char text[16];
    int n = profile_cpu_mask_show(text, sizeof text);
    if (*position < 0) return -einval;
    // Mask f is the two bytes "f\n": a one-byte read at position 1 returns the newline, and the
    // next read, at position 2, returns 0 for end of file. The two checks also keep the position
    // within the text before it is narrowed to 32 bits.
    if (*position >= n) return 0;
    u32 from = u32(*position);
    u32 take = u32(n) - from < count ? u32(n) - from : count;
    if (copy_to_user_space(user_buffer, text + from, take)) return -efault;
    *position += take;
    return long(take);
}
// The position is ignored: each write has to carry a whole mask.
long mask_file_write(open_file*, const char* user_buffer, u32 count, s64*) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    return profile_cpu_mask_write(user_buffer, count);
}

}  // namespace

const file_ops profile_file_ops = {.seek = seek_generic, .read = profile_file_read, .write = profile_file_write};
const file_ops profile_cpu_mask_file_ops = {.seek = seek_generic, .read = mask_file_read, .write = mask_file_write};

// The outputs are written only on success, so a refused text leaves the caller's values alone.
// "sleep,4" gives the sleep mode with shift 4, plain "sleep" gives shift 0, and "4" alone gives
// CPU time with shift 4.
int profile_option_parse(const char* text, u32 length, u32* mode, u32* shift) {
    u32 s = 0;
    for (const mode_word& w : mode_words) {
        u32 n = u32(strlen(w.word));
        // A word counts only when the text ends there or a comma follows. "sleeper" therefore
        // matches nothing and is refused below as a number.
        if (length < n || memcmp(text, w.word, n) || (length > n && text[n] != ',')) continue;
        if (length > n && shift_parse(text + n + 1, length - n - 1, &s)) return -einval;
        *mode = w.mode;
        *shift = s;
        return 0;
    }
    if (shift_parse(text, length, &s)) return -einval;
    *mode = profile_mode_cpu;
    *shift = s;
    return 0;
}

// Records the choice in the two globals and allocates nothing; the counters come from
// profile_setup. The return value is 1 for a refused text too, so a caller has to look at
// profiling_mode to learn the outcome.
int profile_boot_option(const char* text) {
    u32 mode, shift;
    if (profile_option_parse(text, u32(strlen(text)), &mode, &shift)) {
        log_printf(KERN_ERR "profiling: option \"%s\" refused (a shift below 32, or a mode word with one)\n", text);
        return 1;
    }
    profiling_mode = mode;
    profile_shift = shift;
    log_printf(KERN_INFO "profiling: %s, shift %u\n", mode_name(mode), shift);
    return 1;
}

// Everything that can fail comes first and the shared variables are published last, so a failure
// leaves profiling off. Per-CPU halves already made are kept for the next attempt.
int profile_setup(u32 mode, u32 shift) {
    if (!mode || shift >= 32) return -einval;
    if (setup_done) return -eexist;
    uptr start = image_bounds.text_start, end = image_bounds.text_end;
    if (!start || end < start) return -einval;
    u64 step = u64(1) << shift;
    // Rounded up so that a partial last step gets a counter: 1000 bytes of text with shift 4 give
    // (1000 + 15) >> 4 = 63 counters.
    u64 length = (u64(end - start) + step - 1) >> shift;
    if (!length) length = 1;
    if (int err = cpu_buffers_make()) return err;
    auto* counters = static_cast<u32*>(kvirt_alloc_zeroed(uptr(length * 4)));
    if (!counters) return -enomem;
    // The file appears before the counters are published. Until then a read finds
    // profile_hit_array null and returns 0, and a write gets -einval.
    pifs_entry* e = pifs_entry_make_with_data("profile", inode_mode_regular | 0600, nullptr, &profile_file_ops, nullptr);
    if (!e) {
        // Nothing points at the counters yet, so they can be freed directly.
        kvirt_free(counters);
        return -enomem;
    }
    // One extra word for the step in front: 63 counters make a file of 256 bytes.
    e->size = (length + 1) * 4;
    profile_entry = e;
    // Start, shift and length are stored ahead of the release store of the array, so whoever loads
    // the array pointer with acquire sees values that match it.
    profile_text_start = start;
    profile_shift = shift;
    profile_length = u32(length);
    // The counters before the mode: a hit that sees the mode finds them.
    __atomic_store_n(&profile_hit_array, counters, __ATOMIC_RELEASE);
    __atomic_store_n(&profiling_mode, mode, __ATOMIC_RELEASE);
    setup_done = true;
    log_printf(KERN_INFO "profiling: %u counters of %llu bytes\n", profile_length, static_cast<unsigned long long>(step));
    return 0;
}

int profile_start_from_text(const char* text, u32 length) {
    while (length && (text[length - 1] == '\n' || text[length - 1] == ' ')) length--;
    // Parsed into locals: a refused text does not disturb a profiler that is already running.
    u32 mode, shift;
    if (profile_option_parse(text, length, &mode, &shift)) {
        log_printf(KERN_ERR "profiling: option refused (a shift below 32, or a mode word with one)\n");
        return -einval;
    }
    log_printf(KERN_INFO "profiling: %s, shift %u\n", mode_name(mode), shift);
    return profile_setup(mode, shift);
}

long profile_buffer_show(char* user_buffer, u32 count, s64* position) {
    // Pairs with the release store in profile_setup, so profile_length and profile_shift are valid
    // once the pointer is seen.
    if (!__atomic_load_n(&profile_hit_array, __ATOMIC_ACQUIRE)) return 0;
    if (*position < 0) return -einval;
    u64 total = (u64(profile_length) + 1) * 4;
    u64 p = u64(*position);
    if (p >= total) return 0;
    // p is below total here, so the subtraction cannot wrap.
    if (count > total - p) count = u32(total - p);
    // Brings in hits still waiting in the per-CPU buffers. It comes after the checks, so a read at
    // the end of the file does not flip anything.
    profile_buffers_fold();
    u32 step = 1u << profile_shift;
    u32 done = 0;
    // The step word byte by byte, so a read may start inside it.
    for (; p < 4 && done < count; p++, done++)
        if (copy_to_user_space(user_buffer + done, reinterpret_cast<const char*>(&step) + p, 1)) return -efault;
    // If room is left, p has reached 4 or was past it, so p - 4 is the byte offset into the
    // counters. A read of 8 bytes at position 2 takes two bytes of the step and then six from
    // counter offset 0.
    if (done < count &&
        copy_to_user_space(user_buffer + done, reinterpret_cast<const char*>(profile_hit_array) + (p - 4), count - done))
        return -efault;
    *position += count;
    return long(count);
}

long profile_buffer_write(const char* user_buffer, u32 count) {
    if (!__atomic_load_n(&profile_hit_array, __ATOMIC_ACQUIRE)) return -einval;
    // The length alone selects this: a write of any other size only clears. A failed copy or a
    // refused multiplier returns before anything is cleared.
    if (count == 4) {
        u32 multiplier;
        if (copy_from_user_space(&multiplier, user_buffer, 4)) return -efault;
        if (int err = profiling_timer_rate_set(multiplier)) return err;
    }
    // The buffers go before the counters; hits left in them would otherwise be folded into the
    // freshly cleared counters later.
    idle_halves_discard();
    for (u32 i = 0; i < profile_length; i++) __atomic_store_n(&profile_hit_array[i], 0u, __ATOMIC_RELAXED);
    return long(count);
}

int profile_cpu_mask_show(char* text, u32 room) {
    return snprintf(text, room, "%x\n", __atomic_load_n(&profile_cpu_mask, __ATOMIC_RELAXED) & cpu_possible_word);
}

long profile_cpu_mask_write(const char* user_buffer, u32 count) {
    char text[32];
    // The limit applies to the raw write, trailing newline and spaces included.
    if (!count || count >= sizeof text) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    u32 n = count;
    while (n && (text[n - 1] == '\n' || text[n - 1] == ' ')) n--;
    // Hexadecimal words of a bitmap, highest first, commas between 32-bit groups.
    u64 mask = 0;
    u32 digits = 0;
    for (u32 i = 0; i < n; i++) {
        char c = text[i];
        u32 d;
        if (c == ',') continue;
        if (c >= '0' && c <= '9') d = u32(c - '0');
        else if (c >= 'a' && c <= 'f') d = u32(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = u32(c - 'A' + 10);
        else return -einval;
        // Tested before the shift, so the top digit cannot be pushed out: a ninth digit is refused
        // unless the leading ones were zeros, and "0ffffffff" still passes.
        if (mask >> 28) return -einval;   // past the 32 CPUs a word holds
        mask = mask << 4 | d;
        digits++;
    }
    // The digit count tells an explicit "0", a valid empty mask, from a text with no digits at
    // all.
    if (!digits || (mask & ~u64(cpu_possible_word))) return -einval;
    __atomic_store_n(&profile_cpu_mask, u32(mask), __ATOMIC_RELAXED);
    return long(count);
}

int profile_cpu_mask_file_create(pifs_entry* dir) {
    return pifs_entry_make_with_data("prof_cpu_mask", inode_mode_regular | 0600, dir, &profile_cpu_mask_file_ops,
                                     nullptr)
               ? 0
               : -enomem;
}

namespace {

#if KERN_IMAGE
// The boot's choice, read once every CPU is up: "profile=" on the command line.
int profile_start_up() {
    u32 len = 0;
    const char* v = boot_option_value(command_line_copy, command_line_copy_size, "profile", &len);
    if (!v) return 0;
    char text[32];
    // Equal length is refused too, since the terminator needs the last byte.
    if (len >= sizeof text) {
        log_printf(KERN_ERR "profiling: option refused (too long)\n");
        // A refused option is only logged; start-up itself still succeeds.
        return 0;
    }
    memcpy(text, v, len);
    text[len] = 0;
    profile_boot_option(text);
    u32 mode = profiling_mode;
    // The mode goes back to off until the counters exist; setup turns it on again.
    profiling_mode = 0;
    // Still 0 when profile_boot_option refused the text, in which case there is nothing to set up.
    if (!mode) return 0;
    if (int err = profile_setup(mode, profile_shift)) {
        log_printf(KERN_ERR "profiling: set-up failed (%d)\n", err);
        return err;
    }
    return 0;
}
KERN_INIT_CALL(profile_start_up);
#endif

}  // namespace

}  // namespace kern
