#pragma once
// Dynamic probes: a breakpoint placed on a kernel instruction at run time. A hit runs the
// probe's pre-handler, single-steps a copy of the displaced instruction in an executable slot,
// fixes up what the copy's new place changed, then runs the post-handler. A return probe is an
// entry probe at a function whose pre-handler swaps the return address for a trampoline; the
// trampoline runs the return handler and goes back to the real caller.
//
//   probe_table: 64 buckets by address --> probe_record --> probe_record ...
//   hit: int3 at address --> pre --> step slot copy (TF, IF off) --> debug trap --> fix-up --> post
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct register_frame;
struct task_record;
struct probe_record;

using probe_pre_handler = int (*)(probe_record* probe, register_frame* frame);   // nonzero: ip was moved, no step
using probe_post_handler = void (*)(probe_record* probe, register_frame* frame);

// Flag bits the arm switch reads: a gone or disabled probe is never armed or disarmed by it.
constexpr u32 probe_flag_gone = 1u << 0;
constexpr u32 probe_flag_disabled = 1u << 1;
// A probe the switch must leave armed.
constexpr u32 probe_flag_exempt = 1u << 2;

// How the stepped copy's result is corrected.
enum probe_fixup : u8 {
    probe_fixup_ip = 0,         // ip moves back from the slot to the original text
    probe_fixup_none = 1,       // ip is absolute (return, indirect jump)
    probe_fixup_call = 2,       // relative call: ip and the pushed return address
    probe_fixup_call_abs = 3,   // indirect call: the pushed return address only
};

struct probe_record {
    probe_record* hash_next;
    probe_record** hash_pprev;
    const char* symbol;     // null: address given
    u32 offset;
    uptr address;           // resolved at registration
    probe_pre_handler pre_handler;
    probe_post_handler post_handler;
    u32 flags;
    u32 missed;             // hits while another probe ran on the same CPU
    u8* slot;
    u8 saved_opcode;        // the first byte the breakpoint replaces
    u8 length;
    u8 fixup;
    u8 armed;
};

struct return_probe;

struct return_instance {
    list_node link;          // the owner's free list, or the in-flight chain
    return_probe* owner;     // null once the probe is unregistered: freed at its return
    uptr return_address;
    task_record* task;
    u32 stack_slot;          // where the return address was swapped
};

using return_handler = int (*)(return_instance* instance, register_frame* frame);

struct return_probe {
    probe_record probe;
    return_handler handler;
    u32 max_active;          // instances: at most this many calls in flight
    u32 missed;              // calls that found no free instance
    list_node free_instances;
};

constexpr u32 probe_buckets = 64;
extern probe_record* probe_table[probe_buckets];
extern u8 probes_disarmed;
extern sleeping_mutex probe_mutex;

// Registration: 0, -22 (no instruction boundary, the probe code, the entry stubs or an
// instruction that cannot be stepped out of line), -2 (unknown symbol), -12. Probes may share
// an address: each hit runs all their handlers around one step. A probe with
// probe_flag_disabled is entered but not armed.
int probe_register(probe_record* probe);
void probe_unregister(probe_record* probe);
int return_probe_register(return_probe* probe);
void return_probe_unregister(return_probe* probe);
// Arming and disarming a registered probe (clears or sets probe_flag_disabled). 0 or -22.
int probe_enable(probe_record* probe);
int probe_disable(probe_record* probe);

// For the arm switch: with probe_mutex held, between probe_text_begin (which takes
// text_patch_mutex and opens the kernel text for writing) and probe_text_end.
void probe_text_begin();
void probe_text_end();
void probe_arm(probe_record* probe);
void probe_disarm(probe_record* probe);
int probe_is_exempt(const probe_record* probe);

// The newest probe at an address (armed or not), null when none.
probe_record* probe_lookup(uptr address);
// Code that goes away (a module's, or its start-up part once it ran): its probes leave the
// table without a write to it, as if unregistered (probe_unregister then frees their slots).
void probe_code_gone(uptr start, uptr end);
// The hash bucket of an address.
u32 probe_bucket_of(uptr address);

// Whether the instruction at `bytes` (its decoded length in *length) may be stepped out of
// line, and how its result is corrected: 0 or -22.
int probe_insn_prepare(const u8* bytes, u32 available, u8* length, u8* fixup);

// The trap ends: a breakpoint hit, a finished step, and a fault inside a stepped copy (moves
// ip back to the probed address so the fault's fix-up is found). Nonzero: handled.
int probe_breakpoint_hit(register_frame* frame);
int probe_step_done(register_frame* frame);
void probe_fault_reset(register_frame* frame);

// The return trampoline (base/image) and the routine it calls: the real return address.
extern "C" void probe_return_trampoline();
extern "C" __attribute__((regparm(3))) uptr probe_return_dispatch(register_frame* frame);
// A freed task's instances go back to their probes.
void return_probe_task_flush(task_record* task);

}  // namespace kern
