// Saved command names. Savers run at context switches and wake-ups, in scheduler and
// interrupt context: they only try the lock and give up when it is busy. Readers spin.
//
//   pid_map[pid] --(slot + 1)--> slot: name[16], tgid, owner pid   (128 slots, round robin)
#include "trace/saved_names.h"

#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "trace/trace_core.h"

namespace kern {

// Read relaxed and once per save, so a save already past the test may still fill its slot just
// after this is raised.
s32 cmdline_record_disabled;

namespace {

// A 16-bit ticket lock: the ticket being served in the low byte, the next one in the high.
struct ticket_lock16 {
    // The two views share storage: word lets one atomic add draw a ticket, half lets the release
    // touch the served byte alone. The owner field is the low byte only on a little-endian
    // machine.
    union {
        u16 word;
        struct {
            u8 owner;
            u8 next;
        } half;
    };
};

// Succeeds only when both bytes are equal, so that nobody holds the lock or waits for it. From
// 0x0303 the exchange stores 0x0403: ticket 3 is drawn and already being served. If the word
// changed meanwhile the exchange fails, and a failed try leaves no ticket behind to be served.
bool ticket_try_acquire(ticket_lock16* l) {
    u16 old = __atomic_load_n(&l->word, __ATOMIC_RELAXED);
    if (u8(old) != u8(old >> 8)) return false;
    return __atomic_compare_exchange_n(&l->word, &old, u16(old + 0x100), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void ticket_acquire(ticket_lock16* l) {
    // The ticket is the high byte from before the add. At 255 the carry falls off the 16-bit word,
    // so next wraps to 0 without disturbing owner.
    u8 ticket = u8(__atomic_fetch_add(&l->word, u16(0x100), __ATOMIC_ACQUIRE) >> 8);
    while (__atomic_load_n(&l->half.owner, __ATOMIC_ACQUIRE) != ticket) cpu_relax();
}

void ticket_release(ticket_lock16* l) {
    // Only the holder changes the low byte: a plain increment of it, published.
    __atomic_store_n(&l->half.owner, u8(l->half.owner + 1), __ATOMIC_RELEASE);
}

struct slot_pids {
    s32 pid[saved_cmdline_slots];
};
// Free is -1 because the eviction test and the listings take a pid from 0 up as a slot in use.
constexpr slot_pids all_free() {
    slot_pids t{};
    for (s32& p : t.pid) p = -1;
    return t;
}

char saved_cmdlines[saved_cmdline_slots][saved_cmdline_name_size];
s32 saved_cmdline_tgids[saved_cmdline_slots];
constinit slot_pids saved_cmdline_slot_pids = all_free();
// The slot of each pid plus one; 0 when it has none.
u8 saved_cmdline_pid_map[saved_cmdline_pid_max + 1];
u32 saved_cmdline_last = saved_cmdline_slots - 1;   // so that the first pid takes slot 0
ticket_lock16 saved_cmdline_lock;

constexpr const char idle_name[] = "<idle>";
constexpr const char invalid_name[] = "<invalid>";
constexpr const char unknown_name[] = "<...>";

void name_copy(char* out, const char* name) {
    memset(out, 0, saved_cmdline_name_size);
    strlcpy(out, name, saved_cmdline_name_size);
}

// What the caller asked of the text from the position on; never more than asked.
long text_read_out(const char* text, size_t len, char* user_buffer, u32 count, s64* position) {
    if (*position < 0) return -einval;
    if (u64(*position) >= len) return 0;
    size_t n = len - size_t(*position);
    if (n > count) n = count;
    // The position moves on only after a successful copy, so a failed read can be repeated from
    // the same place.
    if (copy_to_user_space(user_buffer, text + *position, u32(n))) return -efault;
    *position += s64(n);
    return long(n);
}

template <typename F>
long listing_read(F&& line, char* user_buffer, u32 count, s64* position) {
    constexpr size_t line_max = 12 + saved_cmdline_name_size + 2;
    // A line gets 12 + 16 + 2 = 30 bytes, which makes 128 * 30 + 1 = 3841 with the terminator.
    size_t size = saved_cmdline_slots * line_max + 1;
    char* text = static_cast<char*>(sized_alloc(size, alloc_kernel));
    if (!text) return -enomem;
    size_t len = 0;
    for (u32 slot = 0; slot < saved_cmdline_slots; slot++) {
        // Read without the lock, because the names listing takes it inside line() and would wait
        // for itself. A pid evicted in between is listed as "<...>".
        s32 pid = __atomic_load_n(&saved_cmdline_slot_pids.pid[slot], __ATOMIC_RELAXED);
        if (pid < 0) continue;
        len += size_t(line(text + len, size - len, slot, pid));
        // snprintf returns the length it wanted, so a cut line could carry len past the buffer.
        if (len >= size) len = size - 1;
    }
    long r = text_read_out(text, len, user_buffer, count, position);
    object_free(text);
    return r;
}

}  // namespace

void command_name_save(task_record* task) {
    if (__atomic_load_n(&cmdline_record_disabled, __ATOMIC_RELAXED) || !trace_enabled || !tracing_is_on()) return;
    s32 pid = task->id_number;
    // Keeps the index inside the pid map; pid 0 has a fixed name and needs no slot.
    if (pid <= 0 || pid > saved_cmdline_pid_max) return;
    // A holder switched out here would leave readers on other CPUs spinning until it ran again.
    preempt_guard no_preempt;
    if (!ticket_try_acquire(&saved_cmdline_lock)) return;
    u32 slot;
    if (saved_cmdline_pid_map[pid]) {
        // A known pid keeps its slot and only has its name and tgid refreshed. The round robin
        // position stays, so slots are recycled in the order they were given out.
        slot = saved_cmdline_pid_map[pid] - 1u;
    } else {
        slot = (saved_cmdline_last + 1) % saved_cmdline_slots;
        s32 evicted = saved_cmdline_slot_pids.pid[slot];
        // Without this the evicted pid would still lead to the slot and be shown with the new
        // task's name.
        if (evicted >= 0) saved_cmdline_pid_map[evicted] = 0;
        saved_cmdline_pid_map[pid] = u8(slot + 1);
        __atomic_store_n(&saved_cmdline_slot_pids.pid[slot], pid, __ATOMIC_RELAXED);
        saved_cmdline_last = slot;
    }
    memcpy(saved_cmdlines[slot], task->command_name, saved_cmdline_name_size);
    saved_cmdline_tgids[slot] = task->thread_group_id;
    ticket_release(&saved_cmdline_lock);
}

void command_name_find(s32 pid, char* out) {
    if (pid == 0) return name_copy(out, idle_name);
    if (KERN_WARN_ONCE_IF(pid < 0)) return name_copy(out, invalid_name);
    if (pid > saved_cmdline_pid_max) return name_copy(out, unknown_name);
    preempt_guard no_preempt;
    // A saver interrupting this CPU while the lock is held cannot deadlock, as it gives up instead
    // of spinning.
    ticket_acquire(&saved_cmdline_lock);
    u32 map = saved_cmdline_pid_map[pid];
    if (map)
        memcpy(out, saved_cmdlines[map - 1], saved_cmdline_name_size);
    else
        name_copy(out, unknown_name);
    ticket_release(&saved_cmdline_lock);
}

s32 saved_tgid_find(s32 pid) {
    if (pid < 0 || pid > saved_cmdline_pid_max) return -1;
    preempt_guard no_preempt;
    ticket_acquire(&saved_cmdline_lock);
    u32 map = saved_cmdline_pid_map[pid];
    s32 tgid = map ? saved_cmdline_tgids[map - 1] : -1;
    ticket_release(&saved_cmdline_lock);
    return tgid;
}

long saved_cmdlines_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return listing_read(
        [](char* at, size_t room, u32, s32 pid) {
            // One byte more than the lookup fills, so that %s finds a terminator even after 16
            // name bytes.
            char name[saved_cmdline_name_size + 1] = {};
            command_name_find(pid, name);
            return snprintf(at, room, "%d %s\n", pid, name);
        },
        user_buffer, count, position);
}

long saved_tgids_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return listing_read(
        [](char* at, size_t room, u32 slot, s32 pid) {
            return snprintf(at, room, "%d %d\n", pid, __atomic_load_n(&saved_cmdline_tgids[slot], __ATOMIC_RELAXED));
        },
        user_buffer, count, position);
}

void saved_cmdlines_reset() {
    preempt_guard no_preempt;
    ticket_acquire(&saved_cmdline_lock);
    for (u32 slot = 0; slot < saved_cmdline_slots; slot++) {
        s32 pid = saved_cmdline_slot_pids.pid[slot];
        // Clearing the entries that slots point back to empties the whole map. The old names stay
        // in memory, but no pid leads to them.
        if (pid >= 0) saved_cmdline_pid_map[pid] = 0;
        saved_cmdline_slot_pids.pid[slot] = -1;
        saved_cmdline_tgids[slot] = 0;
    }
    saved_cmdline_last = saved_cmdline_slots - 1;
    ticket_release(&saved_cmdline_lock);
}

}  // namespace kern
