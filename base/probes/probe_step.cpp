// A hit: the breakpoint handler runs the pre-handler and steps the copied instruction in its
// slot with the trap flag set and interrupts off; the step's debug trap corrects the result
// and runs the post-handler.
//
//   slot:  [copy][...]        after the step ip = slot + n (or a target made from it)
//   fix:   ip += address - slot   (relative forms)   pushed return += address - slot (calls)
//
// A hit while this CPU is inside another probe (its handler, its step) counts as the new
// probe's miss and only steps; one level of that is kept aside.
#include "base/init_calls.h"
#include "base/lib/insn_decode.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/probes/probe_internal.h"
#include "core/process/task_record.h"
#include "memory/cache/fault_safe_access.h"
#include "x86/cpu/module_arch.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/traps.h"

namespace kern {

namespace {

constexpr u32 flag_tf = 0x100, flag_if = 0x200;

enum : u32 { state_idle = 0, state_handler = 1, state_step = 2, state_reentered = 3 };

struct probe_cpu_state {
    probe_record* current;
    u32 state;
    u32 saved_flags;
    probe_record* outer;
    u32 outer_state;
    u32 outer_flags;
};
KERN_PERCPU(probe_cpu_state, probe_cpu);

// The slot area: one page of 16-byte slots, executable, taken under probe_mutex.
constexpr u32 slot_count = 4096 / probe_slot_size;
u8* slot_page;
u32 slot_used[slot_count / 32];
#if !KERN_IMAGE
alignas(4096) u8 host_slot_page[4096];
#endif

KERN_PROBE_TEXT void step_start(probe_cpu_state* s, probe_record* p, register_frame* f, u32 state) {
    s->current = p;
    s->state = state;
    s->saved_flags = f->flags & (flag_tf | flag_if);
    f->flags = (f->flags | flag_tf) & ~flag_if;
    f->ip = u32(uptr(p->slot));
}

KERN_PROBE_TEXT void step_fixup(probe_record* p, register_frame* f) {
    u32 delta = u32(p->address) - u32(uptr(p->slot));
    u32* top = reinterpret_cast<u32*>(uptr(frame_stack_pointer(f)));
    switch (p->fixup) {
    case probe_fixup_ip: f->ip += delta; break;
    case probe_fixup_call:
        f->ip += delta;
        *top += delta;
        break;
    case probe_fixup_call_abs: *top += delta; break;
    default: break;
    }
}

}  // namespace

int probe_insn_prepare(const u8* bytes, u32 available, u8* length, u8* fixup) {
    insn_info i;
    int n = insn_decode(bytes, available, &i);
    if (n < 0) return -22;
    u8 op = i.opcode, reg = i.has_modrm ? insn_modrm_reg(i) : 0;
    u8 kind = probe_fixup_ip;
    if (i.map == insn_map_one) {
        switch (op) {
        // Flags and interrupt state the step itself changes, traps, far transfers, stack-segment
        // loads (they hold off the step's trap by one instruction), halting.
        case 0x9c: case 0x9d: case 0xcc: case 0xcd: case 0xce: case 0xcf: case 0xf1: case 0xf4:
        case 0xfa: case 0xfb: case 0x9a: case 0xea: case 0xca: case 0xcb: case 0x17:
            return -22;
        case 0x8e:
            if (reg == 2) return -22;
            break;
        case 0xc2: case 0xc3: kind = probe_fixup_none; break;
        case 0xe8: kind = probe_fixup_call; break;
        case 0xff:
            if (reg == 3 || reg == 5) return -22;
            if (reg == 2) kind = probe_fixup_call_abs;
            if (reg == 4) kind = probe_fixup_none;
            break;
        // A repeated string instruction traps after each round: the step would not end it.
        case 0x6c: case 0x6d: case 0x6e: case 0x6f: case 0xa4: case 0xa5: case 0xa6: case 0xa7:
        case 0xaa: case 0xab: case 0xac: case 0xad: case 0xae: case 0xaf:
            if (i.rep) return -22;
            break;
        default: break;
        }
    } else if (i.map == insn_map_0f) {
        switch (op) {
        // System tables, fast system calls, control and debug register loads, undefined forms.
        case 0x00: case 0x01: case 0x05: case 0x07: case 0x0b: case 0x22: case 0x23: case 0x34: case 0x35:
        case 0xaa: case 0xb9: case 0xff:
            return -22;
        default: break;
        }
    }
    *length = u8(n);
    *fixup = kind;
    return 0;
}

u8* probe_slot_alloc() {
    if (!slot_page) {
#if KERN_IMAGE
        slot_page = static_cast<u8*>(module_memory_alloc(4096));
#else
        slot_page = host_slot_page;
#endif
        if (!slot_page) return nullptr;
    }
    for (u32 w = 0; w < slot_count / 32; w++) {
        if (slot_used[w] == ~0u) continue;
        u32 b = u32(__builtin_ctz(~slot_used[w]));
        slot_used[w] |= 1u << b;
        u8* slot = slot_page + (w * 32 + b) * probe_slot_size;
        // Past the copy, a breakpoint: a step that never traps stops there.
        memset(slot, 0xcc, probe_slot_size);
        return slot;
    }
    return nullptr;
}

void probe_slot_free(u8* slot) {
    if (!slot || !slot_page) return;
    u32 n = u32(slot - slot_page) / probe_slot_size;
    slot_used[n / 32] &= ~(1u << (n % 32));
}

namespace {

// The first armed probe at an address, and the ones after it.
KERN_PROBE_TEXT probe_record* armed_from(probe_record* p, uptr address) {
    for (; p; p = __atomic_load_n(&p->hash_next, __ATOMIC_ACQUIRE))
        if (p->address == address && p->armed && !(__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & probe_flag_gone))
            return p;
    return nullptr;
}

KERN_PROBE_TEXT probe_record* first_armed(uptr address) {
    return armed_from(__atomic_load_n(&probe_table[probe_bucket_of(address)], __ATOMIC_ACQUIRE), address);
}

}  // namespace

KERN_PROBE_TEXT int probe_breakpoint_hit(register_frame* f) {
    if (frame_from_user(f)) return 0;
    uptr at = uptr(f->ip) - 1;
    probe_cpu_state* s = &this_cpu(probe_cpu);
    probe_record* p = first_armed(at);
    if (!p) {
        // Removed between the trap and here: run the restored instruction.
        u8 now = 0;
        if (!fault_safe_kernel_read(&now, reinterpret_cast<const void*>(at), 1) && now != 0xcc) {
            f->ip = u32(at);
            return 1;
        }
        return 0;
    }
    if (s->current) {
        if (s->outer) panic_halt("probe at %#x hit inside two probes", u32(at));
        __atomic_add_fetch(&p->missed, 1, __ATOMIC_RELAXED);
        s->outer = s->current;
        s->outer_state = s->state;
        s->outer_flags = s->saved_flags;
        step_start(s, p, f, state_reentered);
        return 1;
    }
    s->current = p;
    s->state = state_handler;
    int moved = 0;
    for (probe_record* q = p; q; q = armed_from(q->hash_next, at))
        if (q->pre_handler) moved |= q->pre_handler(q, f);
    if (moved) {
        s->current = nullptr;
        s->state = state_idle;
        return 1;
    }
    step_start(s, p, f, state_step);
    return 1;
}

KERN_PROBE_TEXT int probe_step_done(register_frame* f) {
    probe_cpu_state* s = &this_cpu(probe_cpu);
    probe_record* p = s->current;
    if (!p || (s->state != state_step && s->state != state_reentered)) return 0;
    step_fixup(p, f);
    f->flags = (f->flags & ~(flag_tf | flag_if)) | s->saved_flags;
    if (task_record* t = current_task()) t->arch.debug_status &= ~dr6_step;
    if (s->state == state_reentered) {
        s->current = s->outer;
        s->state = s->outer_state;
        s->saved_flags = s->outer_flags;
        s->outer = nullptr;
        return 1;
    }
    s->state = state_handler;
    for (probe_record* q = p; q; q = armed_from(q->hash_next, p->address))
        if (q->post_handler) q->post_handler(q, f);
    s->current = nullptr;
    s->state = state_idle;
    return 1;
}

KERN_PROBE_TEXT void probe_fault_reset(register_frame* f) {
    probe_cpu_state* s = &this_cpu(probe_cpu);
    probe_record* p = s->current;
    if (!p || (s->state != state_step && s->state != state_reentered)) return;
    if (uptr(f->ip) < uptr(p->slot) || uptr(f->ip) >= uptr(p->slot) + probe_slot_size) return;
    // The fault belongs to the probed instruction: its fix-up is found at the original place.
    f->ip = u32(p->address);
    f->flags = (f->flags & ~(flag_tf | flag_if)) | s->saved_flags;
    if (s->state == state_reentered) {
        s->current = s->outer;
        s->state = s->outer_state;
        s->saved_flags = s->outer_flags;
        s->outer = nullptr;
    } else {
        s->current = nullptr;
        s->state = state_idle;
    }
}

namespace {

KERN_PROBE_TEXT int probe_trap_event(fatal_event_block*, u32 event, fatal_event_args* a) {
    if (event != fatal_event_trap) return 0;
    if (a->vector == 3) return probe_breakpoint_hit(a->frame) ? fatal_event_stop : 0;
    if (a->vector == 1) return probe_step_done(a->frame) ? fatal_event_stop : 0;
    return 0;
}

fatal_event_block probe_trap_block = {probe_trap_event, nullptr};

int probe_trap_start() {
    fatal_event_register(&probe_trap_block);
    return 0;
}
KERN_INIT_CALL(probe_trap_start);

}  // namespace

}  // namespace kern
