/*
 * Provides the timestamp sources for tracing and converts between their names and table indexes.
 * The local source is a bare per-CPU reading, the global one is held to a shared last value so
 * that it does not step back between CPUs outside NMIs, and the counter only numbers its calls.
 * Lookup returns an index without storing it; the listing brackets the entry that
 * trace_clock_index selects.
 */
#include "trace/trace_clock.h"

#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "sched/core/clock.h"
#include "x86/clocks/tsc.h"

namespace kern {

const trace_clock_entry trace_clock_table[trace_clock_count] = {
    {tclock_local, "local"},
    {tclock_global, "global"},
    {tclock_counter, "counter"},
};
u32 trace_clock_index = 0;
tclock_global_record tclock_global_state = {0, 0};
atomic_u64 tclock_counter_value = KERN_ATOMIC_U64_INIT(0);

u64 tclock_local() {
    preempt_disable();
    u64 now = tsc_sched_clock_ns();
    preempt_enable();
    return now;
}

u64 tclock_plain() { return clock_local_ns(); }

u64 tclock_global() {
    // An interrupt handler on this CPU taking a timestamp would otherwise spin on the lock its own
    // interrupted code holds.
    u32 flags = irq_save();
    u64 now = clock_cpu_ns_raw(this_cpu_id());
    // An NMI may have interrupted the lock holder on this CPU: waiting would never end.
    if (!in_nmi()) {
        // The high byte is the next ticket, the low byte the one served: from 0x0303 the add takes
        // ticket 3 and leaves 0x0403, and release makes it 0x0404.
        u16* word = &tclock_global_state.ticket_word;
        u8 ticket = u8(__atomic_fetch_add(word, u16(0x100), __ATOMIC_ACQUIRE) >> 8);
        while (u8(__atomic_load_n(word, __ATOMIC_ACQUIRE)) != ticket) cpu_relax();
        // With now at 90 and the last value at 100 the difference is -10, so 100 is returned
        // again; equal stamps are possible.
        s64 behind = s64(now - tclock_global_state.last_value);
        if (behind < 0) now = tclock_global_state.last_value;
        tclock_global_state.last_value = now;
        // Serving moves on in the low byte only: a carry must not reach the next ticket.
        u8* serving = reinterpret_cast<u8*>(word);
        __atomic_store_n(serving, u8(ticket + 1), __ATOMIC_RELEASE);
    }
    irq_restore(flags);
    return now;
}

// One locked cmpxchg8b loop: the image has no 8-byte add instruction to lean on.
u64 tclock_counter() { return atomic_u64_inc_return(&tclock_counter_value); }

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

int trace_clock_lookup(const char* text, size_t count) {
    // Checked before trimming, so surrounding blanks count towards the 63.
    if (count > 63) return -22;
    size_t start = 0, end = count;
    while (start < end && is_space(text[start])) start++;
    while (end > start && is_space(text[end - 1])) end--;
    for (int i = 0; i < trace_clock_count; i++) {
        const char* name = trace_clock_table[i].name;
        size_t n = 0;
        while (name[n]) n++;
        if (n != end - start) continue;
        bool same = true;
        for (size_t k = 0; k < n && same; k++) same = name[k] == text[start + k];
        if (same) return i;
    }
    return -22;
}

size_t trace_clock_names_show(char* buf, size_t size) {
    size_t len = 0;
    auto put = [&](char c) {
        // Keeps one byte for the final zero; text that does not fit is dropped.
        if (len + 1 < size) buf[len++] = c;
    };
    u32 selected = __atomic_load_n(&trace_clock_index, __ATOMIC_RELAXED);
    for (int i = 0; i < trace_clock_count; i++) {
        if (i) put(' ');
        if (u32(i) == selected) put('[');
        for (const char* p = trace_clock_table[i].name; *p; p++) put(*p);
        if (u32(i) == selected) put(']');
    }
    put('\n');
    if (size) buf[len] = 0;
    return len;
}

}  // namespace kern
