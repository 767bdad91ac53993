// The machine-check settings as their files store them: a store parses the whole text (any
// error is -22 and changes nothing), needs the administration capability, and restarts what
// the setting governs on every CPU.
#include "base/lib/parse.h"
#include "core/identity/capability.h"
#include "sched/work/cross_call.h"
#include "x86/mce/mce.h"

namespace kern {

namespace {

void reinit_here(void*) { mce_cpu_reinit(); }

void restart_all() {
    mce_poll_timers_stop_all();
    cross_call_all(reinit_here, nullptr, true);
}

int parse_setting(const char* text, u64* v) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    return parse_uint64(text, 0, v) ? -einval : 0;
}

}  // namespace

int mce_tolerance_store(const char* text) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    s32 v;
    if (parse_int32(text, 10, &v)) return -einval;
    __atomic_store_n(&mce_tolerance, v, __ATOMIC_RELEASE);
    return 0;
}

int mce_check_interval_store(const char* text) {
    u64 v;
    if (int err = parse_setting(text, &v)) return err;
    // The poll interval is kept in ticks, 32 bits of them.
    if (v > 0xffffffffu / 100) return -einval;
    mce_check_interval_s = u32(v);
    restart_all();
    return 0;
}

int mce_bank_control_store(u32 bank, const char* text) {
    if (bank >= mce_bank_count) return -einval;
    u64 v;
    if (int err = parse_setting(text, &v)) return err;
    mce_banks[bank].control = v;
    restart_all();
    return 0;
}

int mce_ignore_corrected_store(const char* text) {
    u64 v;
    if (int err = parse_setting(text, &v)) return err;
    bool on = v != 0;
    if (on == (mce_ignore_corrected != 0)) return 0;
    if (on) {
        mce_poll_timers_stop_all();
        cross_call_all(mce_corrected_on_cpu_disable, nullptr, true);
        mce_ignore_corrected = 1;
    } else {
        mce_ignore_corrected = 0;
        static int restart = 1;
        cross_call_all(mce_corrected_on_cpu_enable, &restart, true);
    }
    return 0;
}

int mce_corrected_irq_off_store(const char* text) {
    u64 v;
    if (int err = parse_setting(text, &v)) return err;
    bool on = v != 0;
    if (on == (mce_corrected_irq_off != 0)) return 0;
    if (on) {
        cross_call_all(mce_corrected_on_cpu_disable, nullptr, true);
        mce_corrected_irq_off = 1;
    } else {
        mce_corrected_irq_off = 0;
        static int no_restart = 0;
        cross_call_all(mce_corrected_on_cpu_enable, &no_restart, true);
    }
    return 0;
}

}  // namespace kern
