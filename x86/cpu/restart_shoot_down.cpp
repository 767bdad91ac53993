// The NMI shoot-down: when a crash or an emergency restart cannot trust the ordinary
// inter-processor calls (the other CPUs may sit with interrupts off), an NMI reaches them
// anyway; each runs the caller's callback and stays stopped.
//
//   this CPU                          each other CPU (NMI context)
//   waiting := online - 1
//   register handler (first)
//   NMI to all but self  --------->   callback(cpu, frame)
//   wait until waiting = 0  <------   waiting -= 1; halt for good
#include "base/delay.h"
#include "base/hw.h"
#include "base/log.h"
#include "x86/cpu/cpu_ops.h"
#include "x86/cpu/machine_reset.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/nmi.h"

namespace kern {

s32 crash_owner_cpu = -1;
crash_stop_fn crash_stop_nmi_callback;
s32 shootdown_waiting;

namespace {
[[noreturn]] void park_for_good() {
    for (;;) cpu_halt();
}
}  // namespace

u8 crash_stop_handler_registered;

void (*crash_stop_park)() = park_for_good;
int (*crash_stop_register)(u32, nmi_handler_fn, u32, const char*) = nmi_handler_register;

int crash_stop_nmi_handler(u32, register_frame* frame) {
    if (s32(apic_id_read()) == __atomic_load_n(&crash_owner_cpu, __ATOMIC_ACQUIRE)) return 1;
    irq_disable();
    if (crash_stop_fn cb = __atomic_load_n(&crash_stop_nmi_callback, __ATOMIC_ACQUIRE))
        cb(cpu_number_from_apic_id(), frame);
    __atomic_fetch_sub(&shootdown_waiting, 1, __ATOMIC_SEQ_CST);
    crash_stop_park();
    return 1;
}

void nmi_shoot_down_others(crash_stop_fn callback) {
    irq_disable();
    __atomic_store_n(&crash_owner_cpu, s32(apic_id_read()), __ATOMIC_RELAXED);
    __atomic_store_n(&crash_stop_nmi_callback, callback, __ATOMIC_RELAXED);
    __atomic_store_n(&shootdown_waiting, s32(__builtin_popcount(cpu_online_mask())) - 1, __ATOMIC_RELAXED);
    // The handler stays for good: the CPUs it stops never come back to need it removed, and a
    // second shoot-down (a crash during an emergency restart) finds it in place.
    if (!__atomic_load_n(&crash_stop_handler_registered, __ATOMIC_ACQUIRE)) {
        if (crash_stop_register(nmi_type_local, crash_stop_nmi_handler, nmi_flag_first, "crash_stop") < 0) {
            // The callers go on as if the others were stopped: stop them the ordinary way,
            // without the callback, rather than leave them running.
            log_printf(KERN_ERR "shoot-down: no NMI handler; stopping the other CPUs by IPI\n");
            cpu_ops->stop_others(0);
            irq_disable();
            return;
        }
        __atomic_store_n(&crash_stop_handler_registered, u8(1), __ATOMIC_RELEASE);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    apic_ops_ptr->ipi_to_all_but_self(nmi_vector);
    for (int ms = 0; ms < 1000 && __atomic_load_n(&shootdown_waiting, __ATOMIC_ACQUIRE) > 0; ms++) delay_us(1000);
    if (s32 left = __atomic_load_n(&shootdown_waiting, __ATOMIC_ACQUIRE); left > 0)
        log_printf(KERN_ERR "shoot-down: %d CPUs did not answer the NMI\n", int(left));
}

}  // namespace kern
