#pragma once
// A model of the machine-check banks: each CPU has its own MSR file in the hardware fake, a
// test puts errors into a CPU's banks and reads back what the kernel logged and cleared.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/host/hw_fake.h"
#include "base/log.h"
#include "core/log/taint.h"
#include "core/process/task_record.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/entry/register_frame.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_log.h"

namespace kern {

// Statuses and global statuses as the hardware writes them (also what the image injects).
constexpr u64 st_corrected = 0x9000000000000001ull;       // valid, enabled
constexpr u64 st_ucna = 0xb000000000000000ull;            // uncorrected, not signalled
constexpr u64 st_broadcast = 0xa000000000000000ull;       // what a CPU not at fault sees
constexpr u64 st_ao_scrub = 0xbd000000000000c0ull;        // signalled, misc and address valid
constexpr u64 st_ar_load = 0xbd80000000000134ull;         // action required, data load
constexpr u64 st_fatal = 0xb200000000000000ull;           // processor context corrupt
constexpr u64 gs_ripv = 5, gs_eipv = 6, gs_mcip = 4;      // with the in-progress bit
constexpr u64 misc_physical_page = 0x8c;                  // address mode 2, lowest bit 12

struct mce_log_capture {
    static inline std::mutex lock;
    static inline std::string text;
    static void sink(const char* s, size_t n) {
        std::lock_guard<std::mutex> g(lock);
        text.append(s, n);
    }
    static size_t count(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }
};

inline register_frame mce_user_frame() {
    register_frame f = {};
    f.cs = 0x73;
    f.ip = 0x08048123;
    f.flags = 0x202;
    return f;
}
inline register_frame mce_kernel_frame() {
    register_frame f = {};
    f.cs = 0x60;
    f.ip = 0xc1234567;
    f.flags = 0x2;  // interrupts were off
    return f;
}

// Resets the machine-check state and gives every CPU `banks` banks; the log printer's text is
// captured unless the caller has its own sink.
inline void mce_model_reset(u32 banks, bool recovery, bool capture = true) {
    hw_fake_reset();
    hw_fake().msr_per_cpu = true;
    for (int c = 0; c < max_cpus; c++)
        hw_fake().msr_file[c][msr_mcg_cap] = banks | mcg_cap_ctl_present | (recovery ? mcg_cap_recovery : 0);
    mce_bank_count = banks;
    for (u32 i = 0; i < mce_max_banks; i++) mce_banks[i] = {i < banks ? ~0ull : 0, u8(i < banks)};
    mce_recovery_capable = recovery;
    mce_rip_msr = 0;
    mce_tolerance = 1;
    mce_monarch_timeout_us = 1000000;
    mce_dont_log_corrected = 0;
    mce_ignore_corrected = 0;
    mce_boot_log = 0;
    mce_available = 1;
    panic_on_fatal_report = 0;
    mce_entry_count = mce_rendezvous_arrivals = mce_rendezvous_turn = mce_global_no_way_out = 0;
    mce_fatal_entered = mce_cpu_missing = mce_fake_panic = mce_fake_panic_count = 0;
    for (auto& s : mce_recovery_table) s = {};
    mce_log = {};
    mce_notify_pending = 0;
    for (int c = 0; c < max_cpus; c++) {
        per_cpu(mce_seen_record, c) = {};
        per_cpu(mce_injection_record, c) = {};
        per_cpu(mce_ao_ring, c) = {};
    }
    for (auto& r : mce_severity_table) r.covered = 0;
    {
        std::lock_guard<std::mutex> g(mce_log_capture::lock);
        mce_log_capture::text.clear();
    }
    if (capture) log_set_sink(mce_log_capture::sink);
}

// What a machine check changes beyond its own state: the taint (which also switches lock
// checking off) is put back after each case.
struct mce_taint_keeper {
    u32 saved_taint = taint_bits;
    int saved_checking = lock_checking_enabled;
    ~mce_taint_keeper() {
        taint_bits = saved_taint;
        lock_checking_enabled = saved_checking;
    }
};

inline void mce_inject(int cpu, u32 bank, u64 status, u64 address = 0, u64 misc = 0) {
    u64* f = hw_fake().msr_file[cpu];
    f[mce_bank_status_msr(bank)] = status;
    f[mce_bank_addr_msr(bank)] = address;
    f[mce_bank_misc_msr(bank)] = misc;
}
inline void mce_global_status_set(int cpu, u64 gs) { hw_fake().msr_file[cpu][msr_mcg_status] = gs; }
inline u64 mce_status_of(int cpu, u32 bank) { return hw_fake().msr_file[cpu][mce_bank_status_msr(bank)]; }

}  // namespace kern
