// Interrupts routed through the IO-APICs: the config record of each interrupt, pin set-up,
// the chip operations, dynamic interrupts and the first routing of every pin at start-up.
#include "base/hw.h"
#include "base/log.h"
#include "irq_time/irq/irq_affinity.h"
#include "irq_time/irq/irq_descriptor.h"
#include "memory/objects/sized_alloc.h"
#include "x86/interrupts/i8259.h"
#include "x86/interrupts/ioapic.h"
#include "x86/entry/irq_stat.h"

namespace kern {

namespace {

// Programs IO-APIC pins for interrupt numbers below 256 and keeps a config record per number with
// its pins, vector and CPU domain. Set-up finds or allocates the record, stores it in config_table
// and in the descriptor's chip data, obtains a vector and then writes the pin's entry. After that
// the chip operations reach the record through chip data and touch the pins under
// ioapic_register_lock. Dynamic numbers get a record and a vector but no pin. At start-up the mask
// of legacy lines is collected before the first pin is set up, because set-up consults it.
constexpr u32 legacy_domain_all = 0xff;

struct legacy_config_table {
    irq_config_record rec[16];
};
// Each legacy line begins with a vector and a domain of the first eight CPUs, so vector_assign
// keeps that vector as long as the requested mask shares an online CPU with the domain.
constexpr legacy_config_table initial_legacy_configs() {
    legacy_config_table t = {};
    for (u32 i = 0; i < 16; i++) t.rec[i] = {nullptr, legacy_domain_all, 0, u8(legacy_vector_base + i), 0};
    return t;
}
constinit legacy_config_table legacy_configs = initial_legacy_configs();
irq_config_record* config_table[256];
u32 programmed_any;

// The chip operations use the result unchecked, so irq_chip_data_set must have stored the record
// before one of them runs.
irq_config_record* cfg_of(irq_descriptor* d) { return static_cast<irq_config_record*>(d->chip_data); }

bool legacy_pic_line(u32 irq) { return irq < legacy_pic_ops->line_count; }

// One interrupt can sit on several pins, so a change has to visit the whole list. An empty list,
// as on a dynamic interrupt, makes this do nothing.
template <typename F>
void for_each_pin(irq_config_record* cfg, F f) {
    for (ioapic_pin_entry* p = cfg->pins; p; p = p->next) f(p->ioapic, p->pin);
}

// The caller holds ioapic_register_lock: the read and the write back are separate accesses, and a
// change made between them would be lost.
void pin_mask_bit(irq_config_record* cfg, bool masked) {
    for_each_pin(cfg, [masked](u32 n, u32 pin) {
        // Each pin has two 32-bit registers from 0x10 on: pin 3 has its low half, with vector and
        // mask bit, at 0x16 and its high half, with the destination, at 0x17.
        u32 reg = 0x10 + 2 * pin;
        u32 low = ioapic_access->read(n, reg);
        low = masked ? low | u32(ioapic_entry_masked) : low & ~u32(ioapic_entry_masked);
        ioapic_access->write(n, reg, low);
        if (masked) ioapic_access->read(n, 0);  // the write has reached the device
    });
}

}  // namespace

// A record stored by set-up wins; before that, numbers 0 to 15 fall back to their static record
// and higher ones give nullptr.
irq_config_record* irq_config_of(u32 irq) {
    if (irq >= 256) return nullptr;
    if (config_table[irq]) return config_table[irq];
    return irq < 16 ? &legacy_configs.rec[irq] : nullptr;
}

// Adding a pair that is already listed succeeds without a second entry. Otherwise the walk ends
// with link at the final null pointer, where the new entry is attached once its fields are filled
// in.
int irq_config_pin_add(irq_config_record* cfg, u32 n, u32 pin) {
    ioapic_pin_entry** link = &cfg->pins;
    for (; *link; link = &(*link)->next)
        if ((*link)->ioapic == n && (*link)->pin == pin) return 0;
    auto* e = static_cast<ioapic_pin_entry*>(sized_alloc(sizeof(ioapic_pin_entry), alloc_kernel | alloc_zero));
    if (!e) {
        log_printf(KERN_ERR "IO-APIC %u pin %u: no memory for the pin entry\n", n, pin);
        return -enomem;
    }
    e->ioapic = n;
    e->pin = pin;
    *link = e;
    return 0;
}

int ioapic_irq_setup(u32 irq, s32, const ioapic_pin_attributes* a) {
    if (irq >= 256 || a->ioapic < 0 || u32(a->ioapic) >= ioapic_count || a->pin < 0 ||
        u32(a->pin) >= ioapic_table[a->ioapic].pin_count)
        return -einval;
    if (irq_descriptors_create(irq, 1) < 0) return -einval;
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return -einval;
    irq_config_record* cfg = irq_config_of(irq);
    // Only numbers from 16 up can get here without a record, because lower ones have the static
    // table behind them.
    if (!cfg) {
        cfg = static_cast<irq_config_record*>(sized_alloc(sizeof(irq_config_record), alloc_kernel | alloc_zero));
        if (!cfg) {
            irq_descriptor_free(irq);
            return -einval;
        }
    }
    // For a legacy number first set up here this stores the address of its static record, not of
    // allocated memory.
    config_table[irq] = cfg;
    irq_chip_data_set(irq, cfg);
    int r = irq_config_pin_add(cfg, u32(a->ioapic), u32(a->pin));
    if (r < 0) return r;
    // A legacy number outside the mask keeps its record and pin but gets no redirection entry, and
    // the caller still sees success.
    if (irq < 16 && !(ioapic_legacy_irq_mask & (1u << irq))) return 0;
    // The static record claims eight CPUs. It is narrowed to CPU 0's vector domain before the
    // vector and the destination are worked out from it.
    if (legacy_pic_line(irq) && (cfg->domain & 1)) cfg->domain = apic_ops_ptr->vector_domain(0);
    if (vector_assign_locked(irq, cfg, apic_ops_ptr->default_targets()) < 0) return 0;
    u32 dest = apic_ops_ptr->mask_to_destination(cfg->domain, apic_ops_ptr->default_targets());
    if (apic_log_verbosity)
        log_printf(KERN_INFO "IO-APIC %u pin %d: irq %u vector %#x dest %#x trigger %d polarity %d\n",
                   ioapic_table[a->ioapic].config.apic_id, a->pin, irq, cfg->vector, dest, a->trigger,
                   a->polarity);
    ioapic_route rt = {};
    rt.vector = cfg->vector;
    rt.delivery_mode = u8(apic_ops_ptr->delivery_mode & 7);
    rt.logical = u8(apic_ops_ptr->destination_mode);
    rt.active_low = u8(a->polarity == 1);
    rt.level = u8(a->trigger != 0);           // the automatic value also sets the trigger bit
    rt.masked = u8(a->trigger != 0);          // level entries start masked
    rt.destination = u8(dest);
    bool level = a->trigger == 1;
    // With trigger -1 the pin's firmware entry picks the flow, and a pin without an entry is
    // handled as edge. Only the software flow is decided here; the bits in rt stay as set above.
    if (a->trigger == -1) {
        int i = firmware_irq_entry_find(u32(a->ioapic), u32(a->pin));
        level = i >= 0 && firmware_irq_trigger(&firmware_irq_entries[i]) == 1;
    }
    // The redirection entry is rewritten at once and a move in flight completes at the next
    // acknowledge, so these lines move from process context.
    if (level) {
        // The third argument holds the flags to set and the second those to clear, so the edge
        // branch also removes a level flag left from before.
        irq_status_modify(irq, 0, irqs_level | irqs_move_pcntxt);
        irq_chip_and_flow_set(irq, &ioapic_chip, irq_flow_eoi, "fasteoi");
    } else {
        irq_status_modify(irq, irqs_level, irqs_move_pcntxt);
        irq_chip_and_flow_set(irq, &ioapic_chip, irq_flow_edge, "edge");
    }
    // The 8259 input is closed before the redirection entry is written, so the line does not
    // arrive through both controllers.
    if (legacy_pic_line(irq)) legacy_pic_ops->mask(irq);
    ioapic_entry_write_locked(u32(a->ioapic), u32(a->pin), ioapic_entry_encode(rt));
    return 0;
}

int ioapic_setup_pin_once(u32 irq, s32 node, const ioapic_pin_attributes* a) {
    // This bound keeps the bitmap index in range; the controller's real pin count is checked in
    // ioapic_irq_setup.
    if (a->ioapic < 0 || u32(a->ioapic) >= ioapic_count || a->pin < 0 || a->pin >= s32(ioapic_max_pins))
        return -einval;
    u32* bits = ioapic_table[a->ioapic].programmed_pins;
    // Pin 35 is bit 3 of word 1.
    if (bits[a->pin / 32] & (1u << (a->pin % 32))) {
        debug_printf("IO-APIC %d pin %d already set up\n", a->ioapic, a->pin);
        return 0;
    }
    int r = ioapic_irq_setup(irq, node, a);
    if (r == 0) {
        // Marked only after success, so a pin that was refused can be tried again.
        bits[a->pin / 32] |= 1u << (a->pin % 32);
        programmed_any = 1;
    }
    return r;
}

// Reports an error for a legacy number outside the mask, where ioapic_irq_setup would quietly
// return 0.
int ioapic_pin_route(void* device, u32 irq, const ioapic_pin_attributes* a) {
    if (irq < 16 && !(ioapic_legacy_irq_mask & (1u << irq))) {
        log_printf(KERN_INFO "irq %u is an 8259 line: not routed through the IO-APIC\n", irq);
        return -einval;
    }
    return ioapic_setup_pin_once(irq, device ? -1 : 0, a);
}

// ---- chip operations ----

u32 ioapic_irq_startup(irq_descriptor* d) {
    irq_config_record* cfg = cfg_of(d);
    spinlock_irqsave_guard g(&ioapic_register_lock);
    u32 pending = 0;
    if (legacy_pic_line(d->number)) {
        // The line is masked on the 8259 before its pin is opened, and a request the 8259 has
        // already latched is reported to the caller as 1.
        legacy_pic_ops->mask(d->number);
        pending = u32(legacy_pic_ops->line_pending(d->number) != 0);
    }
    pin_mask_bit(cfg, false);
    return pending;
}

void ioapic_irq_mask(irq_descriptor* d) {
    spinlock_irqsave_guard g(&ioapic_register_lock);
    pin_mask_bit(cfg_of(d), true);
}

void ioapic_irq_unmask(irq_descriptor* d) {
    spinlock_irqsave_guard g(&ioapic_register_lock);
    pin_mask_bit(cfg_of(d), false);
}

// The EOI comes last: until then the local APIC holds this vector back, so the move steps cannot
// be interrupted by the same vector on this CPU.
void ioapic_ack_edge(irq_descriptor* d) {
    irq_affinity_move_pending(d);
    irq_move_complete(cfg_of(d));
    apic_eoi();
}

void ioapic_ack_level(irq_descriptor* d) {
    irq_affinity_move_pending(d);
    irq_config_record* cfg = cfg_of(d);
    irq_move_complete(cfg);
    u32 v = cfg->vector;
    // The trigger mode bits lie in 32-bit words 0x10 apart: vector 0x59 is bit 25 of the word at
    // offset 0x20. They are read before the EOI, because afterwards the vector can be accepted
    // again and its bit can change.
    u32 tmr = apic_read(apic_reg_tmr + ((v & 0xe0) >> 1));
    apic_eoi();
    if (!(tmr & (1u << (v & 0x1f)))) {
        // Taken as edge: the local EOI never reached the IO-APIC.
        __atomic_fetch_add(&irq_misrouted_count, 1, __ATOMIC_SEQ_CST);
        spinlock_irqsave_guard g(&ioapic_register_lock);
        // A level entry that never sees its EOI delivers nothing more, so each pin gets one
        // directly.
        for_each_pin(cfg, [v](u32 n, u32 pin) { ioapic_eoi_pin(n, pin, v); });
    }
}

int ioapic_irq_set_affinity(irq_descriptor* d, cpu_bits mask, bool) {
    irq_config_record* cfg = cfg_of(d);
    // vector_table_lock is taken inside this one by vector_assign_locked; taking the two in the
    // opposite order elsewhere could deadlock.
    spinlock_irqsave_guard g(&ioapic_register_lock);
    if (!(mask & cpu_online_mask())) return -1;
    // This also fails while an earlier move is unfinished, leaving the pins and d->affinity as
    // they were. If the current domain already meets the mask, the vector stays and only the
    // destination is rewritten.
    if (vector_assign_locked(d->number, cfg, mask) < 0) return -1;
    d->affinity = mask;
    u32 dest = apic_ops_ptr->mask_to_destination(mask, cfg->domain);
    u32 vector = cfg->vector;
    for_each_pin(cfg, [dest, vector](u32 n, u32 pin) {
        u32 reg = 0x10 + 2 * pin;
        // The destination fills the top byte of the high half: 3 becomes 0x03000000.
        ioapic_access->write(n, reg + 1, dest << 24);
        u32 low = ioapic_access->read(n, reg);
        // Only the vector byte is replaced, so mask, trigger and polarity survive: 0xa941 with
        // vector 0x51 becomes 0xa951.
        ioapic_access->modify(n, reg, (low & ~0xffu) | vector);
    });
    return 0;
}

int irq_vector_retrigger(irq_descriptor* d) {
    irq_config_record* cfg = cfg_of(d);
    // The lock keeps domain and vector a matching pair while the IPI is sent.
    spinlock_irqsave_guard g(&vector_table_lock);
    cpu_bits dom = cfg->domain & cpu_online_mask();
    // dom & -dom leaves the lowest set bit, 0b1100 giving 0b0100, so a single CPU receives the
    // vector.
    if (dom) apic_ops_ptr->ipi_to_mask(dom & -dom, cfg->vector);
    return 1;
}

// The edge routine sits in .ack and the level routine in .eoi, so one chip serves both flows that
// set-up can choose.
const irq_chip_ops ioapic_chip = {
    .name = "IO-APIC",
    .startup = ioapic_irq_startup,
    .ack = ioapic_ack_edge,
    .mask = ioapic_irq_mask,
    .unmask = ioapic_irq_unmask,
    .eoi = ioapic_ack_level,
    .set_affinity = ioapic_irq_set_affinity,
    .retrigger = irq_vector_retrigger,
};

namespace {
// Reading first keeps the other bits of the LINT0 entry.
void lint0_mask(irq_descriptor*) { apic_write(apic_reg_lint0, apic_read(apic_reg_lint0) | apic_lvt_masked); }
void lint0_unmask(irq_descriptor*) { apic_write(apic_reg_lint0, apic_read(apic_reg_lint0) & ~apic_lvt_masked); }
void lint0_ack(irq_descriptor*) { apic_eoi(); }
}  // namespace

const irq_chip_ops lint0_chip = {
    .name = "local-APIC",
    .ack = lint0_ack,
    .mask = lint0_mask,
    .unmask = lint0_unmask,
};

// ---- dynamic interrupts ----

int dynamic_irq_create(u32 lowest, s32) {
    u32 first = lowest > first_dynamic_irq ? lowest : first_dynamic_irq;
    for (u32 irq = first; irq < irq_number_count && irq < 256; irq++) {
        // A number someone reserved (or that has a descriptor) is not free.
        if (irq_descriptor_of(irq) || irq_numbers_reserve(irq, 1) < 0) continue;
        if (irq_descriptors_create(irq, 1) < 0) {
            // Freeing the range also gives up the reservation made above.
            irq_descriptors_free_range(irq, 1);
            return 0;
        }
        auto* cfg = static_cast<irq_config_record*>(sized_alloc(sizeof(irq_config_record), alloc_kernel | alloc_zero));
        // The zeroed record has no vector, so the assignment has to search for one.
        if (!cfg || vector_assign_locked(irq, cfg, apic_ops_ptr->default_targets()) < 0) {
            if (cfg) object_free(cfg);
            irq_descriptors_free_range(irq, 1);
            return 0;
        }
        // Stored only once a vector is held, so a failed attempt leaves nothing in the table.
        config_table[irq] = cfg;
        irq_chip_data_set(irq, cfg);
        irq_status_modify(irq, irqs_no_request, 0);
        return int(irq);
    }
    return 0;
}

// Turns the failure value 0 into -1.
int dynamic_irq_create_any() {
    int irq = dynamic_irq_create(0, -1);
    return irq ? irq : -1;
}

void dynamic_irq_destroy(u32 irq) {
    irq_config_record* cfg = irq < 256 ? config_table[irq] : nullptr;
    irq_status_modify(irq, 0, irqs_no_probe | irqs_no_request);
    if (cfg) {
        {
            spinlock_irqsave_guard g(&vector_table_lock);
            // vector_release halts on a record without a vector and expects the lock to be held.
            if (cfg->vector) vector_release(irq, cfg);
        }
        // Cleared before the free, so irq_config_of cannot hand out a freed record.
        config_table[irq] = nullptr;
        object_free(cfg);
    }
    irq_descriptors_free_range(irq, 1);   // the number is free again
}

// ---- start-up routing ----

int ioapic_boot_routing() {
    // Which legacy lines the IO-APIC serves is known before any pin is set up.
    for (u32 n = 0; n < ioapic_count; n++) {
        for (u32 pin = 0; pin < ioapic_table[n].pin_count; pin++) {
            int i = firmware_irq_entry_find(n, pin);
            if (i < 0) continue;
            const firmware_irq_entry* e = &firmware_irq_entries[i];
            u32 irq = firmware_pin_to_irq(e, n, pin);
            // Number 9 sets bit 9, 0x200.
            if (irq < 16) ioapic_legacy_irq_mask |= 1u << irq;
        }
    }
    int routed = 0;
    for (u32 n = 0; n < ioapic_count; n++) {
        for (u32 pin = 0; pin < ioapic_table[n].pin_count; pin++) {
            int i = firmware_irq_entry_find(n, pin);
            if (i < 0) continue;
            const firmware_irq_entry* e = &firmware_irq_entries[i];
            u32 irq = firmware_pin_to_irq(e, n, pin);
            ioapic_pin_attributes a = {s32(n), s32(pin), firmware_irq_trigger(e), firmware_irq_polarity(e)};
            // A pin that fails is left out of the count and does not stop the others.
            if (ioapic_setup_pin_once(irq, 0, &a) == 0) routed++;
        }
    }
    return routed;
}

}  // namespace kern
