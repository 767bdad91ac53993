// Interrupt lines a program claims for its real-mode code: when a claimed line fires, its
// pending bit is set, the owner is signalled and the line stays disabled until the program
// collects it. Claims outlive episodes; they end when freed or when the owner is released.
#include "base/spinlock.h"
#include "core/identity/capability.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "irq_time/irq/irq_action.h"
#include "x86/task/vm86.h"

namespace kern {

vm86_irq_owner vm86_irq_owners[vm86_irq_lines];
u32 vm86_irq_pending;

namespace {

spinlock vm86_irq_lock = SPINLOCK_INIT("vm86_irq_lock");

constexpr const char* claim_name = "real-mode program";

bool line_ok(u32 line) { return line >= vm86_irq_first && line <= vm86_irq_last; }

bool signal_allowed(int sig) {
    switch (sig) {
    case 0: case 10: case 12: case 23: case 29: case 31: return true;
    default: return false;
    }
}

void pending_clear(u32 line) {
    spinlock_irqsave_guard g(vm86_irq_lock);
    vm86_irq_pending &= ~(1u << line);
}

void line_free(u32 line) {
    irq_handler_release(line, nullptr);
    vm86_irq_owners[line].owner = nullptr;
    pending_clear(line);
}

long claim(u32 argument) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    u32 line = argument & 0xff;
    int sig = s32(argument) >> 8;
    if (!signal_allowed(sig) || !line_ok(line) || vm86_irq_owners[line].owner) return -eperm;
    int r = irq_handler_request(line, vm86_irq_handler, nullptr, 0, claim_name, nullptr);
    if (r) return r;
    vm86_irq_owners[line].signal = sig;
    __atomic_store_n(&vm86_irq_owners[line].owner, current_task(), __ATOMIC_RELEASE);
    return line;
}

long release(u32 line) {
    if (!line_ok(line)) return -eperm;
    task_record* owner = vm86_irq_owners[line].owner;
    if (!owner) return 0;
    if (owner != current_task()) return -eperm;
    line_free(line);
    return 0;
}

long collect(u32 line) {
    if (!line_ok(line) || vm86_irq_owners[line].owner != current_task()) return 0;
    bool was;
    {
        spinlock_irqsave_guard g(vm86_irq_lock);
        was = vm86_irq_pending & (1u << line);
        vm86_irq_pending &= ~(1u << line);
    }
    if (!was) return 0;
    irq_line_enable(line);
    return 1;
}

}  // namespace

int vm86_irq_handler(u32 line, void*) {
    spinlock_irqsave_guard g(vm86_irq_lock);
    if (line >= vm86_irq_lines) return irq_none;
    task_record* owner = vm86_irq_owners[line].owner;
    if ((vm86_irq_pending & (1u << line)) || !owner) return irq_none;
    vm86_irq_pending |= 1u << line;
    if (vm86_irq_owners[line].signal) signal_send(vm86_irq_owners[line].signal, owner, true);
    irq_line_disable_nowait(line);
    return irq_handled;
}

void vm86_irq_release_task(task_record* task) {
    for (u32 line = vm86_irq_first; line <= vm86_irq_last; line++)
        if (vm86_irq_owners[line].owner == task) line_free(line);
}

long vm86_irq_call(u32 function, u32 argument) {
    switch (function) {
    case 3: return claim(argument);
    case 4: return release(argument);
    case 5: return __atomic_load_n(&vm86_irq_pending, __ATOMIC_RELAXED);
    case 6: return collect(argument);
    default: return -einval;
    }
}

}  // namespace kern
