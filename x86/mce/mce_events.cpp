// The machine-check trace event: one class, the logged record's words in a fixed 96-byte layout.
#include "x86/mce/mce_events.h"

#include "trace/events/event_class.h"
#include "x86/mce/mce.h"

namespace kern {

// Defines the trace point that mce_log_record fires and binds it to an event whose binary layout
// is spelled out by hand. The field table, the value list and the print format describe the same
// fifteen fields, so a change to one has to be made in all three.
KERN_TRACEPOINT_DEFINE(machine_check_record);

namespace {

struct record_layout {
    static constexpr event_field fields[] = {
        {"u64", "global_capability", 0x0c, 8, 0, false, true},
        {"u64", "global_status", 0x14, 8, 0, false, true},
        {"u64", "status", 0x1c, 8, 0, false, true},
        {"u64", "address", 0x24, 8, 0, false, true},
        {"u64", "misc", 0x2c, 8, 0, false, true},
        {"u64", "ip", 0x34, 8, 0, false, true},
        {"u64", "tsc", 0x3c, 8},
        {"u64", "wall_seconds", 0x44, 8},
        {"u32", "cpu", 0x4c, 4},
        {"u32", "cpuid_eax", 0x50, 4, 0, false, true},
        {"u32", "apic_id", 0x54, 4},
        {"u32", "package_id", 0x58, 4},
        {"u8", "code_segment", 0x5c, 1, 0, false, true},
        {"u8", "bank", 0x5d, 1},
        {"u8", "vendor", 0x5e, 1},
    };
    // The last field, vendor, sits at 0x5e and ends at byte 95; one byte of padding brings the
    // record to 96. The 64-bit fields start at 0x0c and are therefore not aligned to eight bytes.
    static constexpr u32 fixed_size = 96;
    template <typename F>
    static void values(F f, const machine_check_record* m) {
        // The values go in the order of the field table. The "cpu" field is filled from cpu_full,
        // the full-width number.
        f(m->global_capability, m->global_status, m->status, m->address, m->misc, m->ip, m->tsc, m->wall_seconds,
          m->cpu_full, m->cpuid_eax, m->apic_id, m->package_id, m->code_segment, m->bank, m->vendor);
    }
};

using record_class = event_class<record_layout, const machine_check_record*>;

constinit trace_event_family record_family = record_class::family("mce");

}  // namespace

KERN_TRACE_EVENT(record_family, machine_check_record,
                 "\"global_capability=0x%llx global_status=0x%llx status=0x%llx address=0x%llx misc=0x%llx "
                 "ip=0x%llx tsc=%llu wall_seconds=%llu cpu=%u cpuid_eax=0x%x apic_id=%u package_id=%u "
                 "code_segment=0x%x bank=%u vendor=%u\", REC->global_capability, REC->global_status, REC->status, "
                 "REC->address, REC->misc, REC->ip, REC->tsc, REC->wall_seconds, REC->cpu, REC->cpuid_eax, "
                 "REC->apic_id, REC->package_id, REC->code_segment, REC->bank, REC->vendor");

}  // namespace kern
