// Hardware breakpoints on x86: DR0-DR3 hold addresses, DR7 a nibble (length and type) and a
// global-enable bit per slot, plus the exact-match bit.
#include "x86/debug/hw_breakpoint.h"

#include "base/hw.h"
#include "base/percpu.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "trace/breakpoint.h"
#include "x86/entry/register_sets.h"

namespace kern {

KERN_PERCPU(pmc_event*, hw_breakpoint_slot_events[4]);
KERN_PERCPU(u32, cpu_debug_addresses[4]);
KERN_PERCPU(u32, dr7_shadow);

u32 dr7_encode(u32 slot, u8 length, u8 type) {
    u32 nibble = u32(length | type) & 0xf;
    return (nibble << (16 + 4 * slot)) | (2u << (2 * slot)) | dr7_exact;
}

u32 dr7_decode(u32 dr7, u32 slot, u8* length, u8* type) {
    u32 bits = dr7 >> (16 + 4 * slot);
    *length = u8((bits & 0xc) | 0x40);
    *type = u8((bits & 3) | 0x80);
    return (dr7 >> (2 * slot)) & 3;
}

int hw_breakpoint_attr_convert(u32 address, u32 type, u64 length, hw_breakpoint_arch_info* out) {
    out->address = address;
    if (type == breakpoint_generic_execute) {
        if (length != 4) return -einval;
        out->type = bp_type_execute;
        out->length = bp_len_1;
        return 0;
    }
    if (type == breakpoint_generic_write) out->type = bp_type_write;
    else if (type == breakpoint_generic_read_write) out->type = bp_type_read_write;
    else return -einval;
    if (length == 1) out->length = bp_len_1;
    else if (length == 2 && !(address & 1)) out->length = bp_len_2;
    else if (length == 4 && !(address & 3)) out->length = bp_len_4;
    else return -einval;
    return 0;
}

int breakpoint_generic_fields(u8 length, u8 type, u32* generic_length, u32* generic_type) {
    if (type == bp_type_execute) {
        if (length != bp_len_1) return -einval;
        *generic_type = breakpoint_generic_execute;
        *generic_length = 4;
        return 0;
    }
    if (type == bp_type_write) *generic_type = breakpoint_generic_write;
    else if (type == bp_type_read_write) *generic_type = breakpoint_generic_read_write;
    else return -einval;
    if (length == bp_len_1) *generic_length = 1;
    else if (length == bp_len_2) *generic_length = 2;
    else if (length == bp_len_4) *generic_length = 4;
    else return -einval;
    return 0;
}

// Any byte, not both ends: a range that starts below the kernel's half and reaches into it
// would let a watch fire on kernel data.
bool hw_breakpoint_range_touches_kernel(u32 address, u32 length) {
    u32 last = address + (length ? length - 1 : 0);
    return address >= breakpoint_kernel_base || last >= breakpoint_kernel_base || last < address;
}

int hw_breakpoint_slot_install(pmc_event* e) {
    for (u32 i = 0; i < 4; i++) {
        if (this_cpu(hw_breakpoint_slot_events)[i]) continue;
        this_cpu(hw_breakpoint_slot_events)[i] = e;
        this_cpu(cpu_debug_addresses)[i] = e->hw.bp_info.address;
        debug_register_write(int(i), e->hw.bp_info.address);
        this_cpu(dr7_shadow) |= dr7_encode(i, e->hw.bp_info.length, e->hw.bp_info.type);
        debug_register_write(7, this_cpu(dr7_shadow));
        return 0;
    }
    KERN_WARN_ONCE_IF(true);
    return -ebusy;
}

void hw_breakpoint_slot_uninstall(pmc_event* e) {
    for (u32 i = 0; i < 4; i++) {
        if (this_cpu(hw_breakpoint_slot_events)[i] != e) continue;
        this_cpu(hw_breakpoint_slot_events)[i] = nullptr;
        this_cpu(dr7_shadow) &= ~((0xfu << (16 + 4 * i)) | (3u << (2 * i)));
        debug_register_write(7, this_cpu(dr7_shadow));
        return;
    }
    KERN_WARN_ONCE_IF(true);
}

pmc_event* hw_breakpoint_slot_event(u32 slot) { return this_cpu(hw_breakpoint_slot_events)[slot & 3]; }

void debug_registers_restore() {
    for (u32 i = 0; i < 4; i++) debug_register_write(int(i), this_cpu(cpu_debug_addresses)[i]);
    task_record* t = current_task();
    debug_register_write(6, t ? t->arch.debug_status : 0);
    debug_register_write(7, this_cpu(dr7_shadow));
}

// Each slot is emptied before its event goes, so that no reader of the slots finds a freed
// event; the release takes the event out of its context, and so out of any CPU's registers.
void thread_tracer_breakpoints_release(task_record* t) {
    for (void*& slot : t->arch.tracer_breakpoints) {
        void* e = __atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL);
        if (e) breakpoint_unregister(static_cast<pmc_event*>(e));
    }
}

// What a core file shows of the debug registers: enabled breakpoints with their addresses and
// DR7 bits, as the task's own events say.
void debug_registers_dump_user(user_area_record* u) {
    task_record* t = current_task();
    u32 dr7 = 0;
    for (u32 i = 0; i < 4; i++) {
        auto* e = static_cast<const pmc_event*>(t->arch.tracer_breakpoints[i]);
        bool on = e && !breakpoint_is_off(e);
        u->debug_registers[i] = on ? breakpoint_address_of(e) : 0;
        if (on) dr7 |= dr7_encode(i, e->hw.bp_info.length, e->hw.bp_info.type);
    }
    u->debug_registers[4] = u->debug_registers[5] = 0;
    u->debug_registers[6] = t->arch.debug_status;
    u->debug_registers[7] = dr7;
}

}  // namespace kern
