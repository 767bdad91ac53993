// The power unit's statistics: residency per state, wake counters, refusals and blockers; the
// short histories of its commands and interrupts that a fatal report prints; the model-0x35
// statistics buffer; and the idle-state mask with the latency request that follows it.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/soc_controller.h"
#include "platform_soc/soc_pmu.h"
#include "sched/core/clock.h"
#include "x86/paging/io_map.h"

namespace kern {

// Entered minus left: soc_pmu_state_residency adds one for (1, 1) and takes one off for (0, 0), so
// 0 means balanced.
s32 soc_pmu_residency_open;
// Null until soc_pmu_stats_setup has succeeded; the statistics hooks test it on each call and do
// nothing without it.
soc_pmu_stats_buffer* soc_pmu_buffer;
// Stamps in this file are read through this pointer, so replacing it changes the time source for
// histories, residency and latencies together.
u64 (*soc_pmu_clock_ns)() = clock_local_ns;
u8 soc_pmu_feature_deep_idle, soc_pmu_feature_wakeup;

// -1: unlimited.
const s32 soc_pmu_exit_latency_us[11] = {1, 20, 20, 20, 20, 140, 1040, 2000, 2800, -1, -1};

namespace {

// Statistics indexes of the unit's states 1-31 (placeholder: 1-4 as themselves, 31 the
// suspend's standby, the rest the light standby).
constexpr u8 state_index_table[31] = {1, 2, 3, 4, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4};

u64 now_ns() { return soc_pmu_clock_ns(); }

template <typename T>
T& ring_slot(T* ring, u32 which) {
    // The counter runs on and only the slot index is reduced, so a full ring overwrites its oldest
    // entry. The number in which must fit the ring: 0 commands, 1 types, 2 values, 3 stamps;
    // soc_pmu_history_text uses the same numbers.
    const u32 n = soc_pmu_ctx->history_next[which]++ % pmu_history_size;
    return ring[n];
}

}  // namespace

void soc_pmu_stat_update(soc_pmu_stat* r, int first) {
    // Zero marks the first sample, despite the parameter's name. A first value of 5 sets minimum,
    // maximum and total to 5; a following 3 with a nonzero argument gives 3, 5 and 8.
    if (!first) {
        r->minimum = r->maximum = r->total = r->last;
        return;
    }
    if (r->last < r->minimum) r->minimum = r->last;
    if (r->last > r->maximum) r->maximum = r->last;
    r->total += r->last;
}

// ---- histories (written without locks from the command and interrupt paths)

void soc_pmu_history_log_type(u8 type) {
    if (!soc_pmu_ctx) return;
    auto& e = ring_slot(soc_pmu_ctx->history_type, 1);
    e = {now_ns(), type};
}
void soc_pmu_history_log_stamp() {
    if (!soc_pmu_ctx) return;
    ring_slot(soc_pmu_ctx->history_stamp, 3) = now_ns();
}
void soc_pmu_history_log_value(u32 value) {
    if (!soc_pmu_ctx) return;
    auto& e = ring_slot(soc_pmu_ctx->history_value, 2);
    e = {now_ns(), value};
}
void soc_pmu_history_log_command(u32 command, const soc_pmu_config_record* record) {
    if (!soc_pmu_ctx) return;
    auto& e = ring_slot(soc_pmu_ctx->history_command, 0);
    // The words are copied, so the caller's record may live on its stack.
    e = {now_ns(), command, {record->words[0], record->words[1], record->words[2], record->words[3]}};
}

namespace {

// Null for an unknown command makes the history print the raw number instead.
const char* command_name(u32 command) {
    switch (command) {
    case pmu_cmd_s0i1: return "s0i1";
    case pmu_cmd_s0i1_idle: return "s0i1-idle";
    case pmu_cmd_s0i3: return "s0i3";
    case pmu_cmd_config: return "config";
    case pmu_cmd_config_irq: return "config-irq";
    default: return nullptr;
    }
}

// Appends to a fixed buffer and cuts off what does not fit. len stays below size, so the text
// remains terminated and later calls become harmless no-ops.
struct text_out {
    char* buf;
    u32 size, len;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. With size 16, len 10 and a
        // result of 9, 19 does not fit and len becomes 15.
        if (n > 0) len = len + u32(n) < size ? len + u32(n) : size - 1;
    }
};

}  // namespace

// Each ring from the newest entry back; entries never written print as zeros.
u32 soc_pmu_history_text(char* buf, u32 size) {
    text_out out{buf, size, 0};
    if (size) buf[0] = 0;
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx) return 0;
    // Slot next - 1 is the newest. Adding twice the ring size before subtracting keeps the
    // unsigned sum from going below zero: a counter at 0 starts the walk at the last slot.
    auto newest_back = [&](u32 which, auto each) {
        for (u32 k = 0; k < pmu_history_size; k++)
            each((ctx->history_next[which] + 2 * pmu_history_size - 1 - k) % pmu_history_size);
    };
    out.add("commands:\n");
    newest_back(0, [&](u32 i) {
        const auto& e = ctx->history_command[i];
        const char* name = command_name(e.command);
        if (name) out.add("  %llu %s", (unsigned long long)e.stamp, name);
        else out.add("  %llu %#x", (unsigned long long)e.stamp, e.command);
        out.add(" %#x %#x %#x %#x\n", e.words[0], e.words[1], e.words[2], e.words[3]);
    });
    out.add("interrupts:\n");
    newest_back(1, [&](u32 i) { out.add("  %llu %u\n", (unsigned long long)ctx->history_type[i].stamp, ctx->history_type[i].type); });
    out.add("values:\n");
    newest_back(2, [&](u32 i) { out.add("  %llu %#x\n", (unsigned long long)ctx->history_value[i].stamp, ctx->history_value[i].value); });
    out.add("stamps:\n");
    newest_back(3, [&](u32 i) { out.add("  %llu\n", (unsigned long long)ctx->history_stamp[i]); });
    return out.len;
}

u32 soc_pmu_request_history_text(char* buf, u32 size) {
    text_out out{buf, size, 0};
    if (size) buf[0] = 0;
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx) return 0;
    // The ring is read without a lock, so entries may still change while they are printed.
    const u32 count = __atomic_load_n(&ctx->island_ring_count, __ATOMIC_RELAXED);
    // Until the ring has filled once, only the entries really written are shown.
    const u32 shown = count < pmu_island_ring_size ? count : pmu_island_ring_size;
    for (u32 k = 0; k < shown; k++) {
        const auto& e = ctx->island_ring[(count - 1 - k) % pmu_island_ring_size];
        out.add("%llu cpu %u state %u %s selector %d mask %#x\n", (unsigned long long)e.time, e.cpu, e.state,
                e.flags & pmu_island_completed ? "done" : "pending", e.selector, e.mask);
    }
    return out.len;
}

void soc_pmu_history_dump() {
    // Static, so the text takes no stack in a fatal report, but callers share it. Longer text is
    // cut at 1023 characters, which costs the later sections first.
    static char text[1024];
    soc_pmu_history_text(text, sizeof text);
    log_printf(KERN_EMERG "pmu histories:\n%s", text);
}
void soc_pmu_request_history_dump() {
    static char text[1600];
    soc_pmu_request_history_text(text, sizeof text);
    log_printf(KERN_EMERG "pmu island requests:\n%s", text);
}

// ---- state statistics

void soc_pmu_state_stat_enter(int n) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    // An invalid number leaves the current state open and unchanged.
    if (!ctx || n < 1 || n > 5) return;
    ctx->current_state = n;
    ctx->states[n].last_entry_ns = now_ns();
}

// Closes the state that soc_pmu_state_stat_enter opened. With none open it only normalises
// current_state, which is why the wake interrupt and the standby path may both call it.
void soc_pmu_state_stat_exit() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx) return;
    const int n = ctx->current_state;
    if (n < 1 || n > 5) {
        ctx->current_state = 0;
        return;
    }
    soc_pmu_state_record& s = ctx->states[n];
    const u64 now = now_ns();
    s.last_exit_ns = s.last_entry_ns;
    // Must be tested before the count goes up, since zero entries identify the first stay.
    if (!s.entries) s.first_entry_ns = s.last_entry_ns;
    s.residency_ns += now - s.last_entry_ns;
    s.entries++;
    soc_pmu_stats_sample(n);
    // States 1 to 3 report the end of their exit here, which takes one off soc_pmu_residency_open;
    // 4 and 5 are left out.
    if (n <= 3) soc_pmu_state_residency(n, 0, 0);
    ctx->current_state = 0;
}

void soc_pmu_event_count(int type) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || type < 4 || type > 6) return;
    const int n = ctx->current_state >= 0 && ctx->current_state < int(pmu_states) ? ctx->current_state : 0;
    // Types 4, 5 and 6 use slots 0, 1 and 2. An invalid current state is booked under state 0
    // instead of indexing past the array.
    ctx->states[n].events[type - 4]++;
}

// Each status field that differs from the readiness-15 pattern kept the SoC out of standby.
void soc_pmu_s0ix_blockers_count(int mode, int state) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || state < 0 || state >= int(pmu_states)) return;
    constexpr u32 masks[4] = {0x300fffcf, 0x30c00f30, 0xc03fc, 0x3c0};
    constexpr u32 pattern[4] = {0x300f5ecf, 0x30c00f30, 0x403fc, 0x3c0};
    soc_pmu_state_record& s = ctx->states[state];
    if (mode >= 3 && mode <= 7) s.mode_refusals[mode - 3]++;
    for (u32 w = 0; w < 4; w++) {
        // XOR marks differing bits and the mask drops those that do not matter. A word 3 of 0x300
        // against 0x3c0 leaves 0xc0, which is field 3 and so blocker 3 * 16 + 3 = 51.
        const u32 diff = (mmio_read32(ctx->regs + pmu_reg_sss0 + 4 * w) ^ pattern[w]) & masks[w];
        for (u32 f = 0; f < 16; f++)
            if (diff & 3u << (2 * f)) s.blockers[w * 16 + f]++;
    }
}

int soc_pmu_state_index(int state) {
    // 0 means no statistics index, either because the unit is not ready or because the state is
    // outside 1-31. State 7 gives 3, state 31 gives 4.
    if (!soc_pmu_ready || state < 1 || state > 31) return 0;
    return state_index_table[state - 1];
}

// ---- the suspend path's hooks and the statistics buffer

void soc_pmu_state_residency(int state, int a, int b) {
    // The balance of entered against left holds whatever the buffer's state.
    if (a == 1 && b == 1) __atomic_fetch_add(&soc_pmu_residency_open, 1, __ATOMIC_RELAXED);
    if (a == 0 && b == 0) __atomic_fetch_sub(&soc_pmu_residency_open, 1, __ATOMIC_RELAXED);
    // The argument pairs follow one cycle: (1, 1) entry begins, (0, 1) entry done, (1, 0) exit
    // begins, (0, 0) exit done. Each end is measured against the stamp its beginning left in the
    // buffer.
    soc_pmu_stats_buffer* buf = soc_pmu_buffer;
    if (!buf || !buf->enabled) return;
    const u64 now = now_ns();
    const u32 s = state >= 0 && state < 5 ? u32(state) : 0;
    if (a == 1 && b == 1) {
        buf->entry_start_ns = now;
    } else if (a == 0 && b == 1) {
        buf->entry_latency[s].last = now - buf->entry_start_ns;
    } else if (a == 1 && b == 0) {
        buf->exit_start_ns = now;
    } else {
        buf->exit_latency[s].last = now - buf->exit_start_ns;
        if (state != 4) {
            // The sample count doubles as the first-sample flag, so it may go up only after both
            // records have been updated.
            soc_pmu_stat_update(&buf->entry_latency[s], int(buf->samples[s]));
            soc_pmu_stat_update(&buf->exit_latency[s], int(buf->samples[s]));
            buf->samples[s]++;
        }
        // State 4 is the suspend's: its steps were timed by soc_suspend_step_timing already.
    }
}

void soc_suspend_step_timing(int step, int start) {
    soc_pmu_stats_buffer* buf = soc_pmu_buffer;
    if (!buf || !buf->enabled || step < 0 || step > 5) return;
    const u64 now = now_ns();
    // One slot serves both purposes: a start at 1000 stores 1000, and the end at 1450 replaces it
    // with 450. Between the two calls it holds a stamp, not a duration.
    if (start) buf->step_time[step] = now;
    else buf->step_time[step] = now - buf->step_time[step];
}

void soc_pmu_stats_sample(int state) {
    soc_pmu_stats_buffer* buf = soc_pmu_buffer;
    if (!buf || !buf->enabled || !buf->hw_counters || state < 1 || state > 4) return;
    for (u32 c = 0; c < 2; c++) {
        soc_pmu_stat& r = buf->counters[state][c];
        // A record with nothing in it counts as unused. Readings of 0 keep it so, and the first
        // nonzero one then sets the minimum.
        const bool first = r.last == 0 && r.total == 0;
        r.last = mmio_read32(buf->hw_counters + 4 * c);
        soc_pmu_stat_update(&r, first ? 0 : 1);
    }
}

int soc_pmu_stats_switch(int on) {
    soc_pmu_stats_buffer* buf = soc_pmu_buffer;
    if (!buf) return -enodev;
    on = on ? 1 : 0;
    // Switching to the present setting sends no command and keeps the collected numbers.
    if (buf->enabled == on) return 0;
    // The controller is asked first: if it fails, neither the numbers nor the enabled flag change.
    int rc = soc_controller_simple_command(0xce, on ? 0 : 1);
    if (rc) return rc;
    if (on) {
        memset(buf->counters, 0, sizeof buf->counters);
        // One call clears both latency arrays, which requires exit_latency to follow entry_latency
        // directly in the structure.
        memset(buf->entry_latency, 0, sizeof buf->entry_latency + sizeof buf->exit_latency);
        memset(buf->samples, 0, sizeof buf->samples);
        memset(buf->step_time, 0, sizeof buf->step_time);
    }
    // Set last, so the hooks start recording only after the old numbers are gone.
    buf->enabled = u8(on);
    return 0;
}

int soc_pmu_stats_setup() {
    // Another model or an existing buffer is no error: nothing is done and 0 returned.
    if (!soc_pmu_ctx || soc_pmu_ctx->model != soc_model_b || soc_pmu_buffer) return 0;
    auto* buf = static_cast<soc_pmu_stats_buffer*>(sized_alloc(sizeof(soc_pmu_stats_buffer), alloc_kernel | alloc_zero));
    if (!buf) {
        log_printf(KERN_ERR "pmu: no statistics buffer\n");
        return -enomem;
    }
    // Eight bytes cover the two 32-bit counters that soc_pmu_stats_sample reads.
    buf->hw_counters = uptr(io_map_uncached(0xffff7fd0, 8));
    if (!buf->hw_counters) {
        log_printf(KERN_ERR "pmu: the residency counters cannot be mapped\n");
        object_free(buf);
        return -enomem;
    }
    // Published only when complete, so a hook that finds the buffer also finds its counters
    // mapped.
    soc_pmu_buffer = buf;
    return 0;
}

void soc_pmu_stats_teardown() {
    soc_pmu_stats_buffer* buf = soc_pmu_buffer;
    if (!buf) return;
    // The pointer goes first, so hooks that start from here on see no buffer and return.
    soc_pmu_buffer = nullptr;
    if (buf->hw_counters) io_unmap(reinterpret_cast<const void*>(buf->hw_counters));
    object_free(buf);
}

// ---- idle-state mask and latency request

namespace {

// Bit 0 is always clear, bits 1-4 and 7 always set: those states cannot be changed.
constexpr u32 forced_clear = 0x1, forced_set = 0x9e;

void latency_request_set(s32 value) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    // A request can be added only once; afterwards it must be updated in place.
    if (qos_request_active(&ctx->latency_request)) qos_request_update(&ctx->latency_request, value);
    else qos_request_add(&ctx->latency_request, qos_class_cpu_latency, value);
}

// The latency of the state after the deepest enabled one, minus 1 µs (-1: unlimited).
s32 latency_for_mask(u32 mask) {
    const u32 enabled = ~mask & 0x3ff;
    // Testing for zero avoids __builtin_clz(0), which is undefined. With every state disabled, -1
    // leads to latency index 0; bit 9 leads to index 10, which is why the table has eleven
    // entries.
    const int deepest = enabled ? 31 - __builtin_clz(enabled) : -1;
    // Bit i is state i + 1; the state after the deepest enabled one has latency index i + 1.
    const s32 latency = soc_pmu_exit_latency_us[deepest + 1];
    // For mask 0x39e the enabled bits are 0x61, the deepest is bit 6, and index 7 gives 2000 - 1 =
    // 1999 µs. The subtraction keeps the request just below what the next state needs.
    return latency < 0 ? -1 : latency - 1;
}

}  // namespace

s32 soc_pmu_latency_request_value() {
    // -1 is returned both for no request and for an unlimited one, so the caller cannot tell them
    // apart.
    if (!soc_pmu_ctx || !qos_request_active(&soc_pmu_ctx->latency_request)) return -1;
    // An unlimited request (-1) is stored as the class's default value.
    const s32 v = soc_pmu_ctx->latency_request.node.prio;
    return v == qos_class_table[qos_class_cpu_latency]->constraints->default_value ? -1 : v;
}

long soc_pmu_state_enable_write(const char* text, u32 count, bool enable) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    // The limit of 31 leaves room for the terminating zero in the local copy.
    if (!ctx || !text || count == 0 || count > 31) return -einval;
    char copy[32];
    memcpy(copy, text, count);
    copy[count] = 0;
    u32 n = 0, digits = 0;
    for (u32 i = 0; i < count && copy[i] != '\n'; i++, digits++) {
        // Checking n before it is multiplied bounds it at 1000 * 10 + 9 = 10009, so the u32 cannot
        // overflow on long input.
        if (copy[i] < '0' || copy[i] > '9' || n > 1000) return -einval;
        n = n * 10 + u32(copy[i] - '0');
    }
    // Rejects a lone newline, which would otherwise read as state 0.
    if (!digits) return -einval;
    if (n <= 1) {
        log_printf(KERN_INFO "pmu: state %u cannot be changed\n", n);
        return -einval;
    }
    if (n > 32) return -einval;
    u32 mask = ctx->enabled_state_mask;
    s32 latency;
    // 32 addresses all states at once. Enabling leaves only the fixed bits 0x9e set among the low
    // ten; disabling sets all ten and asks for latency 0.
    if (n == 32) {
        mask = enable ? 0xfffffc9e : 0x3ff;
        latency = enable ? -1 : 0;
    } else {
        // State n is bit n - 1, and a set bit disables it: disabling state 6 turns 0x9e into 0xbe.
        mask = enable ? mask & ~(1u << (n - 1)) : mask | 1u << (n - 1);
        // The fixed bits are applied after the change, so naming states 2 to 5 or 8 cannot enable
        // them, though the write still returns its count.
        mask = (mask & ~forced_clear) | forced_set;
        latency = latency_for_mask(mask);
    }
    ctx->enabled_state_mask = mask;
    latency_request_set(latency);
    return long(count);
}

}  // namespace kern
