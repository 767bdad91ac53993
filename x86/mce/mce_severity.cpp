// Grading a bank's error: the first row of the table that matches the status, the global
// status, the recovery support and the context decides. The rows fall into three groups:
//
//   invalid / corrected ......................... none, keep
//   uncorrected, no software recovery or corrupt  panic
//   uncorrected with recovery support (by the signalled and action-required bits and the
//   error code): not signalled ........ some;  action optional ........ 3
//                action required, user mode .. 5;  kernel mode ..... panic
//
// Every status the exception takes (signalled with recovery support, else uncorrected) grades
// at least action optional, and no kernel-context row grades action required: a recovery slot
// is only drained on the way back to user mode.
#include "base/types.h"
#include "x86/mce/mce.h"

namespace kern {

namespace {

constexpr u64 val = mci_status_val, uc = mci_status_uc, s = mci_status_s, ar = mci_status_ar,
              pcc = mci_status_pcc, over = mci_status_over, en = mci_status_en;
// The architectural error code, less its filtering bit (12).
constexpr u64 code_mask = 0xefff;
constexpr u64 code_data_load = 0x134, code_instruction_fetch = 0x150, code_llc_writeback = 0x17a;
constexpr u64 code_scrub = 0xc0, code_scrub_mask = 0xfff0;

constexpr u8 any = 0, with_recovery = 1, without_recovery = 2;
constexpr u8 kernel_mode = 1, user_mode = 2;

constexpr mce_severity_row row(u64 mask, u64 result, u8 recovery, u8 context, int sev, const char* msg,
                               u8 gmask = 0, u8 gresult = 0) {
    return {mask, result, gmask, gresult, recovery, context, u8(sev), 0, msg};
}

}  // namespace

mce_severity_row mce_severity_table[mce_severity_rows] = {
    row(val, 0, any, any, mce_sev_none, "Invalid"),
    row(val | uc | s, val, any, any, mce_sev_keep, "Corrected error"),
    row(val | uc, val, without_recovery, any, mce_sev_keep, "Corrected error, signalled bit ignored"),
    row(val | uc | s, val | s, with_recovery, any, mce_sev_action_optional, "Signalled error with uncorrected bit clear"),
    row(val | uc | pcc, val | uc | pcc, any, any, mce_sev_panic, "Processor context corrupt"),
    row(val | uc, val | uc, without_recovery, any, mce_sev_panic, "Uncorrected error without recovery support"),
    // With recovery support from here on, uncorrected and context intact.
    row(val | uc | s, val | uc, with_recovery, any, mce_sev_some, "Uncorrected error, not signalled"),
    row(val | uc | s | over, val | uc | s | over, with_recovery, any, mce_sev_panic, "Overflowed uncorrected error"),
    row(val | uc | s, val | uc | s, with_recovery, any, mce_sev_panic, "Neither restart nor error IP",
        mcg_status_ripv | mcg_status_eipv, 0),
    row(val | uc | s | en, val | uc | s, with_recovery, any, mce_sev_action_optional, "Signalled error in a disabled bank"),
    row(val | uc | s | ar | code_mask, val | uc | s | ar | code_data_load, with_recovery, user_mode,
        mce_sev_action_required, "Action required: data load error in user mode"),
    row(val | uc | s | ar | code_mask, val | uc | s | ar | code_data_load, with_recovery, kernel_mode,
        mce_sev_panic, "Action required: data load error in kernel mode"),
    row(val | uc | s | ar | code_mask, val | uc | s | ar | code_instruction_fetch, with_recovery, user_mode,
        mce_sev_action_required, "Action required: instruction fetch error in user mode"),
    row(val | uc | s | ar | code_mask, val | uc | s | ar | code_instruction_fetch, with_recovery, kernel_mode,
        mce_sev_panic, "Action required: instruction fetch error in kernel mode"),
    row(val | uc | s | ar, val | uc | s | ar, with_recovery, any, mce_sev_panic, "Action required: unknown error code"),
    row(val | uc | s | ar | code_scrub_mask, val | uc | s | code_scrub, with_recovery, any,
        mce_sev_action_optional, "Action optional: memory scrubbing error"),
    row(val | uc | s | ar | code_mask, val | uc | s | code_llc_writeback, with_recovery, any,
        mce_sev_action_optional, "Action optional: last level cache writeback error"),
    row(val | uc | s | ar, val | uc | s, with_recovery, any, mce_sev_action_optional, "Action optional: unknown error code"),
    row(0, 0, any, any, mce_sev_panic, "Unknown"),
};

bool mce_exception_class(u64 status) { return status & (mce_recovery_capable ? mci_status_s : mci_status_uc); }

int mce_severity_grade(const machine_check_record* m, s32 tolerance, const char** message) {
    u8 context = (m->code_segment & 3) == 3 ? user_mode : kernel_mode;
    for (mce_severity_row& r : mce_severity_table) {
        if ((m->status & r.mask) != r.result) continue;
        if ((u8(m->global_status) & r.global_mask) != r.global_result) continue;
        if (r.recovery == with_recovery && !mce_recovery_capable) continue;
        if (r.recovery == without_recovery && mce_recovery_capable) continue;
        if (r.context && r.context != context) continue;
        __atomic_store_n(&r.covered, 1, __ATOMIC_RELAXED);
        if (message) *message = r.message;
        if (r.severity > mce_sev_action_optional && context == kernel_mode &&
            (panic_on_fatal_report || tolerance < 1))
            return mce_sev_panic;
        return r.severity;
    }
    // Not reached: the last row matches everything.
    if (message) *message = "Unknown";
    return mce_sev_panic;
}

}  // namespace kern
