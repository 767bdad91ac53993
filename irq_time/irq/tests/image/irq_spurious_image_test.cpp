// Probing as an old-bus driver does it, against QEMU's UART: its transmit-empty interrupt,
// enabled between the probe's start and finish, names line 4 through whichever controller
// routes it. And a line whose interrupts nobody claims is switched off and then polled by the
// timer instead of holding a CPU.
#include "base/hw.h"
#include "base/image_test.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/timers/short_sleep.h"

namespace kern {

namespace {

constexpr u32 uart_line = 4;
constexpr u16 com1 = 0x3f8;
constexpr u16 uart_ier = 1, uart_iir = 2, uart_mcr = 4;
constexpr u8 ier_transmit_empty = 0x02, mcr_out2 = 0x08;

void uart_quiet() {
    port_out8(com1 + uart_ier, 0);
    (void)port_in8(com1 + uart_iir);  // reading the cause ends a transmit-empty interrupt
}

// The device interrupts once: the transmit holding register is empty, so enabling its
// interrupt raises the line at once.
void uart_interrupt_once() {
    port_out8(com1 + uart_mcr, u8(port_in8(com1 + uart_mcr) | mcr_out2));
    port_out8(com1 + uart_ier, ier_transmit_empty);
    sleep_ms(20);
    uart_quiet();
}

}  // namespace

KERN_IMAGE_TEST(probe_finds_the_uart_line) {
    irq_descriptor* d = irq_descriptor_of(uart_line);
    image_expect(d != nullptr);
    if (!d) return;
    u8 ier = port_in8(com1 + uart_ier);
    uart_quiet();
    // Probing looks only at lines nobody requested: the console's receive handler steps aside.
    irq_action* console = d->actions ? irq_action_remove_by_record(uart_line, d->actions) : nullptr;

    u32 mask = irq_probe_start();
    image_expect(mask & (1u << uart_line));
    uart_interrupt_once();
    image_expect_eq(irq_probe_finish_number(mask), int(uart_line));
    image_expect(!(d->internal_state & irqi_autodetect));
    image_expect(irqd_test(d, irqd_disabled));

    // The mask form, as drivers that check a list of possible lines use it.
    mask = irq_probe_start();
    uart_interrupt_once();
    image_expect_eq(irq_probe_finish_mask(mask & 0xfff8), 1u << uart_line);

    // Nothing interrupts: no line fired.
    mask = irq_probe_start();
    image_expect_eq(irq_probe_finish_number(mask), 0);

    if (console) image_expect_eq(irq_action_setup(uart_line, console), 0);
    port_out8(com1 + uart_ier, ier);
}

namespace {

int stuck_calls;
int stuck_handler(u32, void*) {
    __atomic_fetch_add(&stuck_calls, 1, __ATOMIC_RELAXED);
    return irq_none;
}

void soft_line_noop(irq_descriptor*) {}
const irq_chip_ops soft_chip = {
    .name = "soft",
    .mask = soft_line_noop,
    .unmask = soft_line_noop,
};

}  // namespace

KERN_IMAGE_TEST(stuck_line_is_polled_instead_of_holding_a_cpu) {
    u32 n = 255;
    while (n >= 64 && irq_numbers_reserve(n, 1) < 0) n--;
    image_expect(n >= 64);
    if (n < 64) return;
    image_expect_eq(irq_descriptors_create(n, 1), 0);
    irq_descriptor* d = irq_descriptor_of(n);
    irq_chip_and_flow_set(n, &soft_chip, irq_flow_level, "soft");
    int cookie;
    image_expect_eq(irq_handler_request(n, stuck_handler, nullptr, irqf_shared, "stuck", &cookie), 0);

    // The line keeps interrupting and nobody claims it; interrupts are let in between bursts
    // so this CPU keeps its tick.
    for (u32 burst = 0; burst < irq_spurious_check_every / 1000; burst++) {
        irq_guard g;
        for (u32 i = 0; i < 1000; i++) d->flow_handler(n, d);
    }
    image_expect(d->internal_state & irqi_spurious_disabled);
    image_expect(irqd_test(d, irqd_disabled));
    image_expect(timer_pending(&irq_spurious_timer));
    int before = __atomic_load_n(&stuck_calls, __ATOMIC_RELAXED);
    {
        irq_guard g;
        d->flow_handler(n, d);  // a late interrupt no longer reaches the handler
    }
    image_expect_eq(__atomic_load_n(&stuck_calls, __ATOMIC_RELAXED), before);
    // The poller runs the handler every 100 ms from now on.
    sleep_ms(350);
    int polled = __atomic_load_n(&stuck_calls, __ATOMIC_RELAXED) - before;
    image_expect(polled >= 2);
    image_expect(polled <= 5);
    image_expect_eq(d->count, 0u);  // its runs are not counted as interrupts

    irq_handler_release(n, &cookie);
    irq_descriptors_free_range(n, 1);
}

}  // namespace kern
