// Standby entry: the unit is prepared (wake masks, configuration, command), then the CPU waits
// with a hint the unit recognises; the unit's interrupt reports the wake and its sources.
//
//   idle -> prepared (semaphore held, wake masks programmed) -> in mwait
//        -> woken (interrupt or exit operation releases the semaphore) -> idle
//
// A preparation that fails puts the wake masks back as they were, and a chosen mode the
// command table does not know is refused here rather than stopping the system later.
#include <cstdarg>

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_descriptor.h"
#include "platform_soc/soc_pmu.h"
#include "platform_soc/soc_services.h"
#include "trace/trace_core.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/irq_vectors.h"

namespace kern {

// With the value 1, soc_pmu_s0ix_request turns hint 31 into hint 63; other values leave the hint
// alone.
u16 soc_pmu_upgrade_mode;
// The mask is matched as a whole value in soc_pmu_s0ix_choose, not bit by bit. The initial 0 falls
// to the default case there, so no mode is chosen until a word has been set.
u32 soc_pmu_allowed_mode_mask;

namespace {

// Four characters and the terminating zero. It changes together with soc_pmu_allowed_mode_mask, so
// the word read back names the mask in force.
char allowed_mode_word[5] = "none";

// Passes on its own return address, so the trace entry points at the caller and not at this
// wrapper.
void pmu_trace(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    trace_message_binary_va(uptr(__builtin_return_address(0)), fmt, ap);
    va_end(ap);
}

// Both register helpers dereference soc_pmu_ctx unchecked, so their callers must have made sure of
// the context first.
u32 reg_read(u32 offset) { return mmio_read32(soc_pmu_ctx->regs + offset); }
void reg_write(u32 offset, u32 value) { mmio_write32(soc_pmu_ctx->regs + offset, value); }

// Only what this preparation saved goes back (a preparation that never got the semaphore
// saved nothing).
void wake_masks_restore() {
    // The flag is cleared after the restore, so a second call writes nothing. The failure path of
    // soc_pmu_s0ix_enter relies on this when the preparation has already restored the masks
    // itself.
    if (!soc_pmu_ctx->wake_saved) return;
    reg_write(pmu_reg_wake_control0, soc_pmu_ctx->saved_wake[0]);
    reg_write(pmu_reg_wake_control1, soc_pmu_ctx->saved_wake[1]);
    soc_pmu_ctx->wake_saved = 0;
}

bool is_model_ab() { return soc_pmu_ctx->model == soc_model_a || soc_pmu_ctx->model == soc_model_b; }

// Standby patterns of the status words, by readiness level.
constexpr u32 ready_masks[4] = {0x300fffcf, 0x30c00f30, 0xc03fc, 0x3c0};
// The two patterns differ only in bits 16-17 of word 0: both set for level 15, both clear for
// level 3. One set of status words can therefore match at most one of them.
constexpr u32 ready_pattern15[4] = {0x300f5ecf, 0x30c00f30, 0x403fc, 0x3c0};
constexpr u32 ready_pattern3[4] = {0x300c5ecf, 0x30c00f30, 0x403fc, 0x3c0};

// One row ties a hint to its configuration words, the statistics state it is booked under and the
// command that is issued. Hints 3 and 7 differ only in the statistics state, while 31 and 63 share
// state 4, the one the wake reporting tests for.
struct hint_entry {
    int hint;
    u32 words[4];
    int stats_state;
    u32 command;
};
// Hint 7 is ours: the hint-3 configuration with the hint-3 command.
constexpr hint_entry hint_table[] = {
    {1, {0x300f5eff, 0x30cc0ff0, 0x73ffc, 0x33fc}, 1, pmu_cmd_s0i1},
    {3, {0x30005eff, 0x30c00ff0, 0x73ffc, 0x33fc}, 2, pmu_cmd_s0i3},
    {7, {0x30005eff, 0x30c00ff0, 0x73ffc, 0x33fc}, 3, pmu_cmd_s0i3},
    {31, {0x300f5eff, 0x30cc0ff0, 0x73ffc, 0x33fc}, 4, pmu_cmd_s0i1_idle},
    {63, {0x300f5eff, 0x30cc0ff0, 0x73ffc, 0x33fc}, 4, pmu_cmd_s0i1_deep},
};

// A null result has two uses: soc_pmu_s0ix_choose refuses the mode, while
// soc_pmu_s0ix_command_prepare treats it as fatal. A new hint therefore needs its row here before
// anything may request it.
const hint_entry* hint_find(int hint) {
    for (const hint_entry& e : hint_table)
        if (e.hint == hint) return &e;
    return nullptr;
}

// The allowed-mode words (ours) and the masks they choose, in the order of the masks.
struct mode_word {
    char word[5];
    u32 mask;
};
// Each mask here needs its own case in the switch of soc_pmu_s0ix_choose; a mask without one would
// choose no mode at all.
constexpr mode_word mode_words[7] = {{"s0i1", 1}, {"s0i3", 3}, {"lpi1", 7}, {"full", 0xff},
                                     {"i1i3", 0x1f}, {"lpi3", 0x7f}, {"s013", 0xf}};

// State codes of the deepest-idle table (placeholders in the shape of the unit's hints).
constexpr int deepest_codes[10] = {0x00, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x51, 0x52, 0x60};

}  // namespace

// Returns the state when the operation accepted it and 0 otherwise. Until prepare_enter is called,
// every exit after the semaphore was taken must release it here; from that call on, the release is
// the operation's or the wake path's business.
int soc_pmu_state_prepare(int state) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || !ctx->ops || !ctx->ops->prepare_enter) return 0;
    // The attempt does not wait: a nonzero result means the semaphore was not obtained, so this
    // path must not release it.
    if (semaphore_try_take(&ctx->command_sem)) return 0;
    if (reg_read(pmu_reg_status) & pmu_status_busy) {
        semaphore_release(&ctx->command_sem);
        log_printf(KERN_DEBUG "pmu: busy, state %d not prepared\n", state);
        return 0;
    }
    // The old values are read before any wake register is written, and wake_saved is set only when
    // both are held. wake_masks_restore depends on that order.
    ctx->saved_wake[0] = reg_read(pmu_reg_wake_control0);
    ctx->saved_wake[1] = reg_read(pmu_reg_wake_control1);
    ctx->wake_saved = 1;
    // Only the suspend's standby narrows the wake masks: bit 2 of the first word and bit 10 of the
    // second are written as 0, the rest as 1.
    if (state == 31) {
        reg_write(pmu_reg_wake_control0, 0xfffffffb);
        reg_write(pmu_reg_wake_control1, 0xfffffbff);
    }
    if (is_model_ab())
        for (u32 i = 0; i < 4; i++) reg_write(pmu_reg_wake_ssc0 + 4 * i, reg_read(pmu_reg_sss0 + 4 * i));
    // Last point at which the entry can be dropped without a command having gone out. Pending work
    // for the scheduler wins, and masks, state and semaphore all go back.
    if (need_resched()) {
        ctx->current_state = 0;
        wake_masks_restore();
        semaphore_release(&ctx->command_sem);
        return 0;
    }
    // Either way the operation owns the semaphore now.
    return ctx->ops->prepare_enter(state) ? state : 0;
}

// Accepts only state 3 but prepares unit state 31, whose hint and configuration belong to the
// suspend. Returns 0 after a wake and -einval when the wait was never reached.
int soc_pmu_s0ix_enter(int state) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (state != 3 || !ctx) return -einval;
    // A refusal is traced and warned about once, but the entry goes on. For the s0ix operations,
    // this call also refreshes ctx->readiness.
    if (ctx->ops && ctx->ops->entry_allowed && !ctx->ops->entry_allowed()) {
        pmu_trace("pmu: standby entry not allowed\n");
        KERN_WARN_ONCE_IF_FMT(true, "pmu: standby entered while the unit says it is not allowed\n");
    }
    pmu_trace("pmu: standby %d\n", state);
    if (!soc_pmu_state_prepare(31)) {
        wake_masks_restore();
        if (ctx->ops && ctx->ops->standby_exit) ctx->ops->standby_exit();
        pmu_trace("pmu: standby %d not prepared\n", state);
        log_printf(KERN_DEBUG "pmu: standby not prepared\n");
        return -einval;
    }
    // The s0ix request has already opened state 4 through its hint row, and this call just
    // restarts the entry stamp. The ports operations open no state themselves, so for them this is
    // the call that starts the residency.
    soc_pmu_state_stat_enter(4);
    volatile u32 word = 0;
    cpu_monitor(&word);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The monitored word is a local that nobody writes, so the wait is meant to end by an
    // interrupt. The 1 is the MWAIT extension bit that lets an interrupt end the wait even while
    // interrupts are masked.
    cpu_mwait(ctx->standby_hint, 1);
    // The wake interrupt may have closed the state already through action_wake. Whichever call
    // comes first books the residency; the other finds current_state at 0 and adds nothing.
    soc_pmu_state_stat_exit();
    if (ctx->ops && ctx->ops->standby_exit) ctx->ops->standby_exit();
    wake_masks_restore();
    // soc_pmu_s0ix_choose needs both flags, so it offers no mode after a wake until they have been
    // set again.
    ctx->ready_flags[0] = ctx->ready_flags[1] = 0;
    // The release depends on the model: here for the s0ix model, in soc_pmu_interrupt_entry for
    // models a and b. Doing it in both places for one model would release the semaphore twice.
    if (ctx->model == soc_model_s0ix) semaphore_release(&ctx->command_sem);
    pmu_trace("pmu: standby %d left\n", state);
    return 0;
}

// The bus variant has a context of its own and uses neither the command semaphore nor the
// operation table; it waits with the fixed hint 0x64.
int soc_pmu_standby_enter(int state) {
    soc_pmu_context_b* b = soc_pmu_ctx_b;
    if (state != 3 || !b) return -einval;
    const u32 before = b->counters ? mmio_read32(b->counters) : 0;
    pmu_trace("pmu: bus standby\n");
    volatile u32 word = 0;
    cpu_monitor(&word);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    cpu_mwait(0x64, 1);
    pmu_trace("pmu: bus standby left\n");
    b->standby_entries++;
    const u32 after = b->counters ? mmio_read32(b->counters) : 0;
    // The unsigned 32-bit difference survives one wrap of the counter: from 0xfffffff0 to 0x10 it
    // gives 0x20. Without a mapped counter both readings are 0 and the time stays as it was.
    b->standby_time += u32(after - before);
    return 0;
}

// Writes the configuration, logs it and opens the statistics state, but leaves issuing the
// returned command to the caller. The configuration has to be in place before that command reaches
// the unit.
u32 soc_pmu_s0ix_command_prepare(int hint) {
    const hint_entry* e = hint_find(hint);
    if (!e) soc_pmu_fatal("standby hint outside the command table");
    soc_pmu_config_record record = {0, {e->words[0], e->words[1], e->words[2], e->words[3]}};
    soc_pmu_ssc_write(&record);
    soc_pmu_history_log_command(e->command, &record);
    soc_pmu_state_stat_enter(e->stats_state);
    return e->command;
}

int soc_pmu_s0ix_request(int hint) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    // Replaced before the table lookup, so entered_hint also records 63 and
    // soc_pmu_hint_entered(31) is then false.
    if (soc_pmu_upgrade_mode == 1 && hint == 31) hint = 63;
    const u32 command = soc_pmu_s0ix_command_prepare(hint);
    // Enabled ahead of the command, so that an interrupt the command raises at once is not lost.
    soc_pmu_irq_enable();
    reg_write(pmu_reg_command, command);
    bool acknowledged = false;
    // Polls at most 15000 times with a microsecond between tries, so about 15 ms at worst. A
    // missing acknowledgement gives a warning only; the hint is still recorded and 1 returned.
    for (u32 i = 0; i < 15000 && !acknowledged; i++) {
        acknowledged = reg_read(pmu_reg_ack) != 0;
        if (!acknowledged) soc_delay_us(1);
    }
    KERN_WARN_IF_FMT(!acknowledged, "pmu: standby command %#x not acknowledged\n", command);
    ctx->entered_hint = hint;
    return 1;
}

// Writes only while a hint is entered, so it has to run before entered_hint is cleared.
void soc_pmu_ack_clear() {
    if (soc_pmu_ctx && soc_pmu_ctx->entered_hint) reg_write(pmu_reg_ack, 0);
}

void soc_pmu_wake_kick_others() {
    if (soc_pmu_ctx && soc_pmu_ctx->entered_hint && apic_ops_ptr && apic_ops_ptr->ipi_to_all_but_self)
        apic_ops_ptr->ipi_to_all_but_self(0xfd);
}

// Sets readiness to 15, 3 or 0 from one snapshot of the status words. With enable 0 it only clears
// the old value. The context must exist.
void soc_pmu_s0ix_ready_check(int enable) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    ctx->readiness = 0;
    if (!enable) return;
    u32 status[4];
    for (u32 i = 0; i < 4; i++) status[i] = reg_read(pmu_reg_sss0 + 4 * i);
    // Bits outside the mask are ignored: a word 0 of 0x304f5ecf masks to 0x300f5ecf and still fits
    // level 15.
    auto matches = [&](const u32* pattern) {
        for (u32 i = 0; i < 4; i++)
            if ((status[i] & ready_masks[i]) != pattern[i]) return false;
        return true;
    };
    if (matches(ready_pattern15)) ctx->readiness = 15;
    else if (matches(ready_pattern3)) ctx->readiness = 3;
}

// The output is also an input: bits already set in it are kept as far as n allows, so callers
// start from a zeroed record. Bits of m that are clear in the status are added. With word 3 at
// 0x140 and an empty output, ~0x140 & 0x3c0 gives 0x280.
void soc_pmu_ssc_compute(soc_pmu_config_record* out, const soc_pmu_config_record* status) {
    constexpr u32 m[4] = {0x300fffcf, 0x30c00f30, 0xc03fc, 0x3c0};
    constexpr u32 n[4] = {0x300fffff, 0x30cc0ff0, 0xf03fc, 0x33f3};
    for (u32 i = 0; i < 4; i++) out->words[i] = ((~status->words[i] & m[i]) | out->words[i]) & n[i];
}

// The request is read first and then overwritten with 0x52 on every path, even when 0 is returned.
// The result is a mode with a row in the hint table, or 0 for none.
int soc_pmu_s0ix_choose(int* request) {
    const int r = *request;
    *request = 0x52;
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!soc_pmu_ready || !ctx || ctx->suspended || ctx->shutting_down) return 0;
    if (!ctx->ready_flags[0] || !ctx->ready_flags[1]) {
        // Slot 0 counts a missing first flag, slot 1 the case where only the second is missing.
        // The modulo keeps the state index inside the array.
        ctx->states[ctx->current_state % pmu_states].not_ready[ctx->ready_flags[0] ? 1 : 0]++;
        return 0;
    }
    // This is the result of the last soc_pmu_s0ix_ready_check; the status words are not read again
    // here.
    const int level = ctx->readiness;
    int mode = 0;
    // A request below the floor gives 0, others are masked: with floor and mask 3, a request of 2
    // gives 0 and one of 11 gives 3.
    auto at_least = [r](int floor, int mask) { return r >= floor ? r & mask : 0; };
    switch (soc_pmu_allowed_mode_mask) {
    case 1: mode = level == 15 ? at_least(1, 1) : 0; break;
    case 3: mode = level == 3 ? at_least(3, 3) : 0; break;
    case 7: mode = level == 15 ? at_least(7, 7) : 0; break;
    // At level 15 the low four bits pass through unfiltered, so a request of 0x12 becomes mode 2,
    // which the table check below turns away.
    case 0xf: mode = level == 3 ? at_least(3, 3) : level == 15 ? (r == 3 ? 3 : r & 0xf) : 0; break;
    case 0x1f: mode = level == 3 ? at_least(3, 3) : level == 15 ? at_least(1, 1) : 0; break;
    case 0x7f: mode = level == 3 ? at_least(3, 3) : level == 15 ? at_least(7, 7) : 0; break;
    case 0xff: mode = level == 15 ? (r == 3 ? 3 : r & 0xf) : 0; break;
    default: mode = 0;
    }
    // The table can give modes no standby command exists for (2, 5, 15...); entering one
    // would stop the system, so it is refused and counted.
    if (mode && !hint_find(mode)) {
        KERN_WARN_ONCE_IF_FMT(true, "pmu: standby mode %d has no command, refused\n", mode);
        // The array has slots for modes 3 to 7 only: mode 5 goes to slot 2, while a refused 2 or
        // 15 leaves just the warning.
        if (mode >= 3 && mode <= 7) ctx->states[ctx->current_state % pmu_states].mode_refusals[mode - 3]++;
        return 0;
    }
    return mode;
}

int soc_pmu_s0ix_mode_param_set(const char* text) {
    // Only the first four characters are compared, so "s0i3" followed by a newline is accepted.
    // The length check keeps memcmp inside a shorter string.
    if (!text || strnlen(text, 4) < 4) return -einval;
    for (const mode_word& w : mode_words) {
        if (memcmp(text, w.word, 4)) continue;
        // A preparation holds the same semaphore, so word and mask do not change in the middle of
        // one. Before the context exists there is no semaphore to take.
        if (soc_pmu_ctx) semaphore_take(&soc_pmu_ctx->command_sem);
        memcpy(allowed_mode_word, w.word, 5);
        soc_pmu_allowed_mode_mask = w.mask;
        if (soc_pmu_ctx) semaphore_release(&soc_pmu_ctx->command_sem);
        return 0;
    }
    return -einval;
}

// The buffer needs room for five bytes, as the terminating zero is copied too; the returned length
// leaves it out.
int soc_pmu_s0ix_mode_param_get(char* buffer) {
    memcpy(buffer, allowed_mode_word, 5);
    return 4;
}

// Returns the bit number of the deepest permitted state and stores its code, or returns -1 and
// leaves *state alone. Limit 7 is special: its window is wider while state 4 is current.
int soc_pmu_deepest_state(int limit, int* state) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || limit < 0) return -1;
    u32 window;
    if (limit == 7) window = ctx->current_state == 4 ? 0x1ff : 0x7f;
    else window = limit >= 32 ? 0xffffffffu : (1u << limit) - 1;
    // A set bit in enabled_state_mask means disabled, hence the inversion. With mask 0x9e and
    // limit 7 outside state 4, 0x361 & 0x7f leaves 0x61, so bit 6 and code 0x50 result. The 0x3ff
    // keeps the bit inside the ten codes.
    const u32 candidates = ~ctx->enabled_state_mask & 0x3ff & window;
    if (!candidates) return -1;
    const int bit = 31 - __builtin_clz(candidates);
    *state = deepest_codes[bit];
    return bit;
}

// ---- the unit's interrupt

namespace {

void action_wake() {
    // Decoding comes before the statistics exit: the wake counters are filed under current_state,
    // which that exit resets to 0.
    soc_pmu_wake_decode();
    pmu_trace("pmu: wake\n");
    soc_pmu_state_stat_exit();
}
void action_kind(int type) { soc_pmu_event_count(type); }
void action_miss() { soc_pmu_ctx->misses++; }
// Being noreturn, it also ends cases 3 and 7 in the switch below without a break.
[[noreturn]] void action_invalid() { soc_pmu_fatal("invalid interrupt type from the unit"); }

}  // namespace

// Returns 1 for an interrupt the unit had pending and 0 otherwise; in both cases the enable bit is
// off afterwards.
int soc_pmu_interrupt_entry(int, void*) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx) return 0;
    const u32 control = reg_read(pmu_reg_irq_control);
    if (!(control & pmu_irq_pending)) {
        reg_write(pmu_reg_irq_control, control & ~pmu_irq_enable);
        return 0;
    }
    const u32 type = control & pmu_irq_type_mask;
    // Logged before the type is acted on, so the history in a fatal report already holds the type
    // that caused it.
    soc_pmu_history_log_type(u8(type));
    switch (type) {
    case 0: log_printf(KERN_DEBUG "pmu: interrupt of type 0\n"); break;
    case 1: action_wake(); break;
    case 2: action_miss(); break;
    case 4: case 5: case 6: action_kind(int(type)); break;
    case 3: case 7: action_invalid();
    default: break;  // above 7: no action
    }
    ctx->current_state = 0;
    reg_write(pmu_reg_irq_control, control);
    if (ctx->ops && ctx->ops->irq_follow_up) ctx->ops->irq_follow_up();
    // The release belongs to the preparation that took the semaphore: only with a hint entered.
    if (is_model_ab() && ctx->entered_hint) {
        // Cleared before the release, because the next preparation may record its own hint as soon
        // as it has the semaphore.
        ctx->entered_hint = 0;
        semaphore_release(&ctx->command_sem);
    }
    // Read afresh, since the write-back above may have changed the register. The next command has
    // to enable the interrupt again, as soc_pmu_s0ix_request does.
    reg_write(pmu_reg_irq_control, reg_read(pmu_reg_irq_control) & ~pmu_irq_enable);
    return 1;
}

// ---- wake sources

u32 soc_pmu_wake_decode() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    const u32 s0 = reg_read(pmu_reg_wake_status0), s1 = reg_read(pmu_reg_wake_status1);
    if (!s0 && !s1) {
        // No status bit names a source, so the local APIC's pending vectors are logged as a hint
        // to the cause.
        soc_pmu_wake_vector_scan();
        return 0xffff;
    }
    u32 last = 0xffff;
    // Every set bit is accounted, from the highest down, and the last one is returned. With a
    // first index of 10 and s0 at 0x48, sources 16 and 13 are counted and 13 returned, provided s1
    // is 0.
    for (int bit = 31; bit >= 0; bit--)
        if (s0 & (1u << bit)) soc_pmu_wake_account(int(last = u32(ctx->first_pci_index + bit)));
    for (int bit = 31; bit >= 0; bit--)
        if (s1 & (1u << bit)) soc_pmu_wake_account(int(last = u32(ctx->first_pci_index + 32 + bit)));
    return last;
}

void soc_pmu_wake_account(int index) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    const int state = ctx->current_state >= 0 && ctx->current_state < int(pmu_states) ? ctx->current_state : 0;
    // Indexes run to the first PCI index + 63; only the 63 sources with a counter count.
    if (index >= 0 && index < int(pmu_wake_sources)) ctx->wake_counters[index][state]++;
    // Undoes the offset added by soc_pmu_wake_decode, so the cases below are plain bit numbers: 39
    // is bit 7 of the second status word.
    const int relative = index - ctx->first_pci_index;
    pmu_trace("pmu: wake source %d\n", relative);
    if (ctx->current_state != 4 || !ctx->suspended) return;
    switch (relative) {
    case 6: log_printf(KERN_INFO "pmu: woken by the keypad\n"); break;
    case 39: log_printf(KERN_INFO "pmu: woken by the modem (flag %d)\n", 2); break;
    case 3: log_printf(KERN_INFO "pmu: woken by the USB port\n"); break;
    case 31: log_printf(KERN_INFO "pmu: woken by the GPIO block\n"); break;
    default: log_printf(KERN_INFO "pmu: woken by source %d\n", relative);
    }
}

bool soc_pmu_wake_bit_test(int n) {
    if (!soc_pmu_ctx || n < 0 || n > 63) return false;
    const u32 word = reg_read(n < 32 ? pmu_reg_wake_status0 : pmu_reg_wake_status1);
    // The low five bits select the bit in either word: source 39 reads the second register and
    // tests bit 7.
    return word & (1u << (n & 31));
}

void soc_pmu_wake_vector_scan() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || ctx->current_state != 4 || !ctx->suspended || !apic_ops_ptr) return;
    // Walks the APIC's interrupt request registers from 0x210, leaving out 0x200 with the
    // exception vectors 0-31. Register i = 2 with bit 5 gives vector 32 + 64 + 5 = 101. Nothing is
    // acknowledged, only logged.
    for (u32 i = 0; i < 7; i++) {
        const u32 pending = apic_read(0x210 + 0x10 * i);
        for (u32 bit = 0; bit < 32; bit++) {
            if (!(pending & (1u << bit))) continue;
            const u32 vector = 32 + 32 * i + bit;
            const s32 irq = this_cpu(vector_to_irq_map).irq[vector];
            if (irq < 0) continue;
            irq_descriptor* d = irq_descriptor_of(u32(irq));
            const char* name = d && d->actions && d->actions->name ? d->actions->name : "(no handler)";
            log_printf(KERN_INFO "pmu: pending interrupt %d (%s)\n", irq, name);
        }
    }
}

void soc_pmu_early_suspend() {
    // While this is set, soc_pmu_s0ix_choose offers no mode, and wakes from state 4 are logged by
    // source.
    if (soc_pmu_ctx) soc_pmu_ctx->suspended = 1;
}
void soc_pmu_late_resume() {
    if (soc_pmu_ctx) soc_pmu_ctx->suspended = 0;
}

// Hint 0 stands for nothing entered, so asking for it gives false.
bool soc_pmu_hint_entered(int hint) { return soc_pmu_ctx && hint && soc_pmu_ctx->entered_hint == hint; }

bool soc_pmu_pci_state_supported(int pci_state) {
    return (pci_state == 0 || pci_state == 3) && soc_pmu_ready;
}

int soc_pmu_wake_source_class(int source) {
    if (source == 6 || source == 7 || source == 41) return 1;
    return source == 4 ? 2 : 3;
}

// ---- the generations' operation tables

namespace {

bool s0ix_prepare_enter(int state) { return soc_pmu_s0ix_request(state) == 1; }
int s0ix_device_state(int logical) {
    if (logical < 0 || logical >= 64) return 3;
    // Each status word holds sixteen two-bit fields: device 35 is in word 2 at shift 6. Any
    // nonzero field is reported as 3, and so is a number out of range.
    const u32 status = reg_read(pmu_reg_sss0 + 4 * u32(logical / 16));
    return (status >> (2 * (logical % 16)) & 3) ? 3 : 0;
}
void s0ix_exit() {
    // Must come before the hint is cleared, as soc_pmu_ack_clear does nothing once entered_hint is
    // 0.
    soc_pmu_ack_clear();
    soc_pmu_ctx->entered_hint = 0;
}
bool s0ix_entry_allowed() {
    soc_pmu_s0ix_ready_check(1);
    return soc_pmu_ctx->readiness != 0;
}

// Models 0x27 and 0x35: the state's configuration goes out with an interrupt, which releases
// the semaphore when the unit is done.
bool ports_prepare_enter(int state) {
    soc_pmu_config_record status, record = {};
    soc_pmu_sss_read(&status);
    soc_pmu_ssc_compute(&record, &status);
    // A nonzero result means the configuration was not issued, so no interrupt will release the
    // semaphore and it is given back here.
    if (soc_pmu_config_issue(&record, 1, 0)) {
        semaphore_release(&soc_pmu_ctx->command_sem);
        return false;
    }
    soc_pmu_ctx->entered_hint = state;
    return true;
}
int ports_island_request(u32 mask, int state, int selector, int* done) {
    return soc_pmu_port_island_set(mask, state, selector, done);
}

}  // namespace

const soc_pmu_platform_ops soc_pmu_ops_s0ix = {
    .prepare_enter = s0ix_prepare_enter,
    .irq_follow_up = soc_pmu_wake_kick_others,
    .device_state = s0ix_device_state,
    .standby_exit = s0ix_exit,
    .island_request = nullptr,
    .entry_allowed = s0ix_entry_allowed,
};
const soc_pmu_platform_ops soc_pmu_ops_ports = {
    .prepare_enter = ports_prepare_enter,
    .irq_follow_up = nullptr,
    .device_state = s0ix_device_state,
    .standby_exit = nullptr,
    .island_request = ports_island_request,
    .entry_allowed = nullptr,
};
// With no operation set, soc_pmu_state_prepare returns 0 before touching the semaphore.
const soc_pmu_platform_ops soc_pmu_ops_bus = {};

}  // namespace kern
