// Stack trace capture. Kernel chains come from the fatal report's frame walker; user chains
// follow the user's frame pointers, each frame read with faults turned into a stop.
#include "x86/entry/stack_trace.h"

#include "base/lock_text.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/space/remote_access.h"
#include "x86/interrupts/apic.h"
#include "x86/entry/register_frame.h"
#include "x86/task/tls.h"
#include "x86/entry/traps.h"

namespace kern {

namespace {

void append(stack_trace_record* r, u32 address) {
    if (r->count < r->capacity) r->entries[r->count++] = address;
}

void terminate(stack_trace_record* r) { append(r, stack_trace_end); }

int accept_stack(void*, const char*) { return 0; }

const stack_walk_ops save_ops = {stack_trace_address_save, accept_stack, context_stack_walk_frames};
const stack_walk_ops save_nosched_ops = {stack_trace_address_save_nosched, accept_stack, context_stack_walk_frames};

bool read_own(void*, u32 address, u32 words[2]) {
    return copy_from_user_space_nocheck(words, reinterpret_cast<const void*>(uptr(address)), 8) == 0;
}

bool read_remote(void* task, u32 address, u32 words[2]) {
    return remote_memory_access(static_cast<task_record*>(task), address, words, 8, false) == 8;
}

}  // namespace

void stack_trace_address_save(void* data, u32 address, int reliable) {
    auto* r = static_cast<stack_trace_record*>(data);
    if (!reliable) return;
    if (r->skip > 0) {
        r->skip--;
        return;
    }
    append(r, address);
}

void stack_trace_address_save_nosched(void* data, u32 address, int reliable) {
    if (!reliable || addr_in_lock_text(address) || addr_in_sched_text(address)) return;
    stack_trace_address_save(data, address, reliable);
}

void stack_trace_capture_current(stack_trace_record* r) {
    stack_frames_walk(current_task(), nullptr, 0, 0, &save_ops, r);
    terminate(r);
}

void stack_trace_capture_task(task_record* t, stack_trace_record* r) {
    stack_frames_walk(t, nullptr, 0, 0, &save_nosched_ops, r);
    terminate(r);
}

void stack_trace_capture_regs(register_frame* f, stack_trace_record* r) {
    stack_frames_walk(current_task(), f, 0, 0, &save_ops, r);
    terminate(r);
}

// Every frame read counts against the capacity, whether its return address is kept or not,
// and each frame must lie above the one before: a chain of frames pointing at each other (or
// with only zero returns) ends instead of looping.
void stack_trace_user_walk(stack_trace_record* r, u32 ip, u32 fp, u32 sp, u32 limit, user_frame_reader read,
                           void* data) {
    append(r, ip);
    for (u32 frames = 0; r->count < r->capacity && frames < r->capacity; frames++) {
        if (fp + 8 < fp || fp + 8 > limit || fp < sp) break;
        u32 words[2];
        if (!read(data, fp, words)) break;
        if (words[1]) append(r, words[1]);
        if (words[0] <= fp) break;
        fp = words[0];
    }
}

void stack_trace_capture_user(stack_trace_record* r) {
    task_record* t = current_task();
    if (!t || !t->own_address_space) {
        terminate(r);
        return;
    }
    register_frame* f = task_user_frame(t);
    stack_trace_user_walk(r, f->ip, f->bp, f->sp, current_thread()->user_address_limit, read_own, nullptr);
    terminate(r);
}

void stack_trace_capture_user_of_task(task_record* t, stack_trace_record* r) {
    if (!t || t == current_task()) {
        stack_trace_capture_user(r);
        return;
    }
    if (!t->own_address_space) {
        terminate(r);
        return;
    }
    register_frame* f = task_user_frame(t);
    if (t->run_state == task_state_running && t->running_on_cpu) ipi_send_reschedule(int(t->stack->cpu_number));
    stack_trace_user_walk(r, f->ip, f->bp, f->sp, t->stack->user_address_limit, read_remote, t);
    terminate(r);
}

}  // namespace kern
