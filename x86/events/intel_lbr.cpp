// The last-branch records: a ring of from/to register pairs the processor writes at each taken
// branch, the newest at the top-of-stack index. Reading walks back from the top; a software
// filter classifies each branch from the instruction at its source and drops the kinds the
// users did not ask for (the filter-select register, where there is one, suppresses some kinds
// in hardware already).
//
//   depth 4, top 1:   entry 1 (newest), 0, 3, 2 (oldest)
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/cache/fault_safe_access.h"
#include "x86/events/intel.h"

namespace kern {

namespace {

constexpr u64 kernel_split = 0xc0000000;
bool warned_users;

bool unit_enabled() { return this_cpu(pmu_cpu_hw).enabled; }

// Clears just the two branch-record bits, because branch trace is controlled through the same
// register.
void recording_off() {
    msr_write(msr_debug_control, msr_read(msr_debug_control) & ~(debugctl_lbr | debugctl_freeze_lbr));
}

int prefix_length(const u8* code, int avail) {
    int p = 0;
    while (p < avail) {
        switch (code[p]) {
        case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
            p++;
            continue;
        }
        break;
    }
    return p;
}

// Returns 0 for an opcode that is not a known branch. The prefix scan stops at 14 bytes, so that
// the opcode and the byte after it, at most code[15], stay inside the 16-byte buffer.
u64 opcode_class(const u8* code) {
    int p = prefix_length(code, 14);
    u8 op = code[p];
    if (op == 0x0f) {
        u8 op2 = code[p + 1];
        if (op2 == 0x05 || op2 == 0x34) return branch_class_syscall;
        if (op2 == 0x07 || op2 == 0x35) return branch_class_sysret;
        if (op2 >= 0x80 && op2 <= 0x8f) return branch_class_conditional;
        return 0;
    }
    if ((op >= 0x70 && op <= 0x7f) || (op >= 0xe0 && op <= 0xe3)) return branch_class_conditional;
    switch (op) {
    case 0xc2: case 0xc3: case 0xca: case 0xcb: return branch_class_return;
    case 0xcf: return branch_class_interrupt_return;
    case 0xcc: case 0xcd: case 0xce: return branch_class_soft_interrupt;
    case 0xe8: case 0x9a: return branch_class_call;
    case 0xe9: case 0xea: case 0xeb: return branch_class_jump;
    case 0xff: {
        // The reg field of the ModRM byte picks the operation: ff d0 has reg 2 and is an indirect
        // call, ff e0 has reg 4 and is a jump.
        int reg = (code[p + 1] >> 3) & 7;
        if (reg == 2 || reg == 3) return branch_class_indirect_call;
        if (reg == 4 || reg == 5) return branch_class_jump;
        return 0;
    }
    }
    return 0;
}

}  // namespace

// Translates branch_filter twice: into class bits for the software filter and, where a select map
// exists, into the register value. Returns -95 without branch records or when the map holds ~0 for
// a requested bit.
int lbr_filter_setup(pmc_event* e, u64* software, u64* select, bool* used) {
    if (!intel_pmu.lbr_depth) return -95;
    u64 bf = e->attr.branch_filter, sw = 0;
    if (bf & branch_user) sw |= branch_class_user;
    if (bf & branch_kernel) sw |= branch_class_kernel;
    if (bf & (1u << 3)) sw |= branch_class_all & ~(branch_class_user | branch_class_kernel);
    if (bf & (1u << 4))
        sw |= branch_class_call | branch_class_syscall | branch_class_soft_interrupt | branch_class_async |
              branch_class_indirect_call;
    if (bf & (1u << 5)) sw |= branch_class_return | branch_class_sysret | branch_class_interrupt_return;
    if (bf & (1u << 6)) sw |= branch_class_indirect_call;
    *software = sw;
    *select = 0;
    *used = false;
    if (!intel_pmu.lbr_select_map) return 0;
    u64 collected = 0;
    for (int bit = 0; bit < 7; bit++) {
        if (!(bf & (1u << bit))) continue;
        u64 v = intel_pmu.lbr_select_map[bit];
        if (v == ~0ull) return -95;
        // Set bits in the select register suppress branches, hence the inversion after the loop.
        // Asking for user level and any branch collects everything except lbr_sel_kernel, so at
        // most that bit remains set.
        collected |= v;
    }
    *select = intel_pmu.lbr_select_mask & ~collected;
    *used = true;
    return 0;
}

void lbr_reset() {
    if (!intel_pmu.lbr_depth) return;
    for (int i = 0; i < intel_pmu.lbr_depth; i++) {
        msr_write(intel_pmu.lbr_from + u32(i), 0);
        // In format 0 one register holds both addresses, so there is no separate target register
        // to clear.
        if (intel_lbr_format() != 0) msr_write(intel_pmu.lbr_to + u32(i), 0);
    }
}

void lbr_enable(pmc_event* e) {
    if (!intel_pmu.lbr_depth) return;
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    // Another task's branches must not show up in this one's samples.
    pmc_context* ctx = e->context;
    if (ctx && ctx->task && ctx != ic->lbr_owner) {
        lbr_reset();
        ic->lbr_owner = ctx;
    }
    u64 software = 0, select = 0;
    bool used = false;
    // The result is not checked, because intel_configure has already run the same setup and
    // refused events for which it fails.
    lbr_filter_setup(e, &software, &select, &used);
    ic->lbr_software_filter = software;
    ic->lbr_select = select;
    ic->lbr_select_used = used;
    ic->lbr_users++;
}

void lbr_disable(pmc_event*) {
    if (!intel_pmu.lbr_depth) return;
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    // The count is held at zero, since a negative one would still read as "in use" in the
    // functions that test it.
    if (--ic->lbr_users < 0) {
        ic->lbr_users = 0;
        if (!warned_users) {
            warned_users = true;
            log_printf(KERN_WARNING "x86 counters: branch records stopped more often than started\n");
        }
    }
    // With the unit disabled, lbr_disable_all has already stopped the recording, and
    // lbr_enable_all will not restart it without users. Forgetting the owner makes the next task
    // event clear the stack.
    if (unit_enabled() && !ic->lbr_users) {
        recording_off();
        ic->lbr_owner = nullptr;
    }
}

void lbr_enable_all() {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    if (!ic->lbr_users) return;
    // The filter is in place before recording starts, so no branch is recorded under an earlier
    // selection.
    if (ic->lbr_select_used) msr_write(msr_lbr_select, ic->lbr_select);
    msr_write(msr_debug_control, msr_read(msr_debug_control) | debugctl_lbr | debugctl_freeze_lbr);
}

void lbr_disable_all() {
    if (this_cpu(intel_cpu).lbr_users) recording_off();
}

void lbr_flush() {
    if (this_cpu(intel_cpu).lbr_users) lbr_reset();
}

void intel_sample_init(pmc_sample_data* sample, pmc_event* e, u64 address) {
    sample_data_init(sample, address, e->hw.last_period);
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    // The sample points at this CPU's stack and takes no copy, so it must be used before the next
    // lbr_read.
    if ((e->attr.sample_content & sample_branches) && ic->lbr_users) sample->branches = &ic->lbr.count;
}

// Must run before samples are made or precise records drained, as both use the stack it fills.
void lbr_read() {
    intel_cpu_hw* ic = &this_cpu(intel_cpu);
    if (!ic->lbr_users) return;
    int depth = intel_pmu.lbr_depth, format = intel_lbr_format();
    u64 top = msr_read(intel_pmu.lbr_tos);
    lbr_stack* s = &ic->lbr;
    for (int i = 0; i < depth; i++) {
        // Adding the depth keeps the index from going below zero: with depth 4 and top 1, i = 2
        // gives (1 + 4 - 2) % 4 = 3.
        u32 at = u32((top + u64(depth) - u64(i)) % u64(depth));
        lbr_entry* entry = &s->entries[i];
        if (format == 0) {
            u64 v = msr_read(intel_pmu.lbr_from + at);
            *entry = {.from = v & 0xffffffffu, .to = v >> 32, .flags = 0};
            continue;
        }
        u64 from = msr_read(intel_pmu.lbr_from + at), to = msr_read(intel_pmu.lbr_to + at), flags = 0;
        // Format 3 keeps the misprediction flag in bit 63 of the source. A value of
        // 0x8000000008048000 means mispredicted, from 0x08048000.
        if (format == 3) {
            flags = (from >> 63) ? lbr_mispredicted : lbr_predicted;
            from = u64(s64(from << 1) >> 1);  // bit 62 extends over the flag
        }
        *entry = {.from = from, .to = to, .flags = flags};
    }
    s->count = u64(depth);
    u64 filter = ic->lbr_software_filter;
    // With every class wanted there is nothing to drop, and the code reads of the classification
    // are saved.
    if ((filter & branch_class_all) == branch_class_all) return;
    u64 kept = 0;
    for (u64 i = 0; i < s->count; i++) {
        u64 cls = branch_classify(s->entries[i].from, s->entries[i].to);
        // Each bit of the class, privilege level included, must be in the filter; a branch that
        // cannot be classified is dropped too.
        if (!cls || (cls & filter) != cls) continue;
        // Compacts in place: kept never exceeds i, so only entries already examined are
        // overwritten, and the newest stays first.
        s->entries[kept++] = s->entries[i];
    }
    s->count = kept;
}

// Combines the kind of branch with the level of its target. Returns 0 when an address is zero, the
// code cannot be read, or a source instruction is no branch and the async case below does not
// apply.
u64 branch_classify(u64 from, u64 to) {
    if (!from || !to) return 0;
    u8 code[16] = {};
    bool user_source = from < kernel_split;
    if (user_source) {
        task_record* t = current_task();
        if (!t || !t->active_address_space) return 0;
    }
    if (!intel_code_read(code, from)) return 0;
    u64 cls = opcode_class(code);
    // User code that enters the kernel without a system call or software interrupt instruction was
    // interrupted or faulted, whatever opcode stands at the source.
    if (user_source && to >= kernel_split && cls != branch_class_syscall && cls != branch_class_soft_interrupt)
        cls = branch_class_async;
    if (cls) cls |= to >= kernel_split ? branch_class_kernel : branch_class_user;
    return cls;
}

}  // namespace kern
