#pragma once
// The register model of an Intel processor for host tests: the architectural bank plus the
// precise-enable, debug-store, debug-control and branch-record registers. The fake "hardware"
// writes precise and branch-trace records into the debug-store buffers the kernel set up (in
// the processor's layouts), pushes branches onto the record stack, and raises the NMI.
#include <vector>

#include "x86/events/intel.h"
#include "x86/events/tests/pmu_bank.h"

namespace kern {

struct intel_bank {
    pmu_bank base;
    u8 model = 0x1a;  // family 6
    u64 capabilities = 0;
    bool debug_store = true;
    u64 precise_enable = 0, ds_register = 0, debug_control = 0, lbr_select = 0, lbr_tos = 0;
    u64 lbr_from[16] = {}, lbr_to[16] = {};
    u64 offcore[2] = {};  // the extra selector registers 0x1a6 and 0x1a7
    int lbr_depth = 16;
    std::vector<std::pair<u32, u64>> writes;  // of the event-select, counter and global control registers

    ds_area* area() const { return reinterpret_cast<ds_area*>(uptr(ds_register)); }

    bool read(u32 msr, u64* v) {
        switch (msr) {
        case msr_precise_enable: *v = precise_enable; return true;
        case msr_ds_area: *v = ds_register; return true;
        case msr_debug_control: *v = debug_control; return true;
        case msr_lbr_select: *v = lbr_select; return true;
        case msr_lbr_tos: *v = lbr_tos; return true;
        case msr_perf_capabilities: *v = capabilities; return true;
        case msr_misc_enable: *v = 0; return true;
        case 0x1a6: case 0x1a7: *v = offcore[msr - 0x1a6]; return true;
        }
        if (u64* r = lbr_register(msr)) {
            *v = *r;
            return true;
        }
        return base.read(msr, v);
    }
    bool write(u32 msr, u64 v) {
        switch (msr) {
        case msr_precise_enable: precise_enable = v; return true;
        case msr_ds_area: ds_register = v; return true;
        case msr_debug_control: debug_control = v; return true;
        case msr_lbr_select: lbr_select = v; return true;
        case msr_lbr_tos: lbr_tos = v; return true;
        case 0x1a6: case 0x1a7: offcore[msr - 0x1a6] = v; return true;
        }
        if (u64* r = lbr_register(msr)) {
            *r = v;
            return true;
        }
        if ((msr >= msr_arch_eventsel0 && msr < msr_arch_eventsel0 + 8) ||
            (msr >= msr_arch_counter0 && msr < msr_arch_counter0 + 8) || msr == msr_global_control)
            writes.push_back({msr, v});
        return base.write(msr, v);
    }
    u64* lbr_register(u32 msr) {
        u32 from = model == 0x1c || model == 0x17 || model == 0x0f ? 0x40 : 0x680;
        u32 to = from == 0x40 ? 0x60 : 0x6c0;
        if (msr >= from && msr < from + u32(lbr_depth)) return &lbr_from[msr - from];
        if (msr >= to && msr < to + u32(lbr_depth)) return &lbr_to[msr - to];
        return nullptr;
    }

    void nmi() {
        base.nmis++;
        nmi_handlers_run(nmi_type_local, &base.frame);
    }
    // A taken branch, as the processor records it in the format the capabilities name.
    void branch(u64 from, u64 to, bool mispredicted = false) {
        lbr_tos = (lbr_tos + 1) % u64(lbr_depth);
        int format = int(capabilities & 0x3f);
        if (format == 0) {
            lbr_from[lbr_tos] = (from & 0xffffffffu) | to << 32;
            return;
        }
        lbr_from[lbr_tos] = (from & ((1ull << 63) - 1)) | (format == 3 && mispredicted ? 1ull << 63 : 0);
        lbr_to[lbr_tos] = to;
    }
    // A precise record for the counters in status (format 1) or counter 0 (format 0); counter
    // idx wrapped to 0 as it overflowed.
    void precise_record(int idx, u64 ip, u64 bp, u64 sp, u64 status) {
        ds_area* ds = area();
        pebs_record_nhm r{};
        r.core.ip = ip;
        r.core.bp = bp;
        r.core.sp = sp;
        r.status = status;
        u32 size = (capabilities >> 8 & 0xf) ? sizeof(pebs_record_nhm) : sizeof(pebs_record_core);
        ASSERT_LE(ds->pebs_index + size, ds->pebs_max);
        __builtin_memcpy(reinterpret_cast<void*>(uptr(ds->pebs_index)), &r, size);
        ds->pebs_index += size;
        if (idx >= 0) base.counter[idx] = 0;
    }
    // The threshold interrupt once the index reached it.
    void precise_interrupt() {
        if (area()->pebs_index >= area()->pebs_threshold) {
            base.status |= pmu_bit(status_precise_buffer);
            nmi();
        }
    }
    void trace_record(u64 from, u64 to) {
        ds_area* ds = area();
        bts_record r{from, to, 0};
        __builtin_memcpy(reinterpret_cast<void*>(uptr(ds->bts_index)), &r, sizeof r);
        ds->bts_index += sizeof r;
    }
};

inline intel_bank* the_intel_bank;
inline bool intel_bank_read(int, u32 msr, u64* value) { return the_intel_bank->read(msr, value); }
inline bool intel_bank_write(int, u32 msr, u64 value) { return the_intel_bank->write(msr, value); }

// Installs the bank with CPUID describing an Intel processor of the bank's model.
inline void intel_bank_install(intel_bank* bank) {
    pmu_bank_install(&bank->base);
    the_intel_bank = bank;
    hw_fake().msr_reader = intel_bank_read;
    hw_fake().msr_writer = intel_bank_write;
    hw_fake().cpuid_leaf[0] = {.eax = 0xd, .ebx = 0x756e6547, .ecx = 0x6c65746e, .edx = 0x49656e69};
    u32 model = bank->model;
    hw_fake().cpuid_leaf[1] = {.eax = 6u << 8 | (model & 0xf) << 4 | (model >> 4) << 16,
                               .ebx = 0,
                               .ecx = (1u << 15) | (bank->debug_store ? 1u << 2 : 0),
                               .edx = bank->debug_store ? 1u << 21 : 0};
}

inline void intel_bank_remove() {
    hw_fake().cpuid_leaf[0] = {};
    hw_fake().cpuid_leaf[1] = {};
    pmu_bank_remove();
    the_intel_bank = nullptr;
}

}  // namespace kern
