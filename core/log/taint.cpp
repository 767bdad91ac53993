// The taint bitmap and its one-line text.
#include "core/log/taint.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/kernel_log.h"

namespace kern {

u32 taint_bits;

// {flag, letter when set, letter when clear}, in display order: flag n shows as 'a' + n,
// a clear flag as a dash.
const taint_letter taint_letter_table[taint_flag_count] = {
    {0, 'a', '-'}, {1, 'b', '-'}, {2, 'c', '-'}, {3, 'd', '-'}, {4, 'e', '-'}, {5, 'f', '-'}, {6, 'g', '-'},
    {7, 'h', '-'}, {8, 'i', '-'}, {9, 'j', '-'}, {10, 'k', '-'}, {11, 'l', '-'}, {12, 'm', '-'},
};

namespace {
constexpr char no_taint_text[] = "not tainted";
constexpr char taint_prefix[] = "taint: ";
// Flags beyond the table (the taint tunable may set any of the 32) show as one mark.
constexpr char other_flags_mark = '+';
constexpr u32 table_flags_mask = (1u << taint_flag_count) - 1;
// The prefix, one letter per table entry, the mark and the terminator must all fit.
static_assert(sizeof(taint_prefix) - 1 + taint_flag_count + 1 + 1 <= taint_text_size);
static_assert(sizeof(no_taint_text) <= taint_text_size);
}  // namespace

char taint_text_buffer[taint_text_size];

void taint_flag_add(int flag) {
    if (flag < 0 || flag >= 32) return;
    if (flag != 9 && flag != 10 && flag != 11 && flag != 12) {
        if (__atomic_exchange_n(&lock_checking_enabled, 0, __ATOMIC_RELAXED))
            log_core_printf(KERN_WARNING "taint flag %d set: lock debugging is off\n", flag);
    }
    __atomic_fetch_or(&taint_bits, 1u << flag, __ATOMIC_SEQ_CST);
}

u32 taint_flag_test(int flag) {
    if (flag < 0 || flag >= 32) return 0;
    return (__atomic_load_n(&taint_bits, __ATOMIC_RELAXED) >> flag) & 1 ? ~0u : 0;
}

u32 taint_mask_get() { return __atomic_load_n(&taint_bits, __ATOMIC_RELAXED); }

const char* taint_text() {
    u32 bits = taint_mask_get();
    if (!bits) {
        memcpy(taint_text_buffer, no_taint_text, sizeof(no_taint_text));
        return taint_text_buffer;
    }
    size_t n = sizeof(taint_prefix) - 1;
    memcpy(taint_text_buffer, taint_prefix, n);
    for (const taint_letter& t : taint_letter_table)
        taint_text_buffer[n++] = (bits >> t.flag) & 1 ? t.set_letter : t.clear_letter;
    if (bits & ~table_flags_mask) taint_text_buffer[n++] = other_flags_mark;
    taint_text_buffer[n] = 0;
    return taint_text_buffer;
}

}  // namespace kern
