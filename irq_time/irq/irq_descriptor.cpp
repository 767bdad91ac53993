// The descriptor store (a radix tree read without locks, changed under the descriptor mutex
// together with the allocated-number bitmap), defaults, the descriptor lock, and the settings
// that chips and the interrupt-controller code change.
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/irq/irq_files.h"

#include "base/hw.h"
#include "base/lib/bitmap.h"
#include "base/lib/radix_tree.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_action.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu.h"
#include "x86/entry/irq_stack.h"

namespace kern {

// Keeps one descriptor per interrupt number and carries an interrupt from its number to the flow
// handler stored there. A line is created with defaults that refuse work, then given a chip and a
// flow handler, after which irq_dispatch can run it. Setters take the descriptor's spinlock
// through irq_descriptor_lock, while dispatch relies on an RCU read section alone, so freeing
// unlinks first and releases the memory later. The allocated-number bitmap is separate from the
// tree: a number can be reserved before it has a descriptor, so walkers must accept a failed
// lookup.
constexpr u32 irq_number_max = 1024;
// Must stay at or below irq_number_max, because the bitmap has room for that many numbers while
// lookups and walks are bounded by this count.
u32 irq_number_count = 256;
// Copied into a descriptor when its defaults are set; changing it later leaves masks already
// stored in descriptors as they are.
irq_cpu_mask irq_default_affinity = 0xf;

namespace {

radix_root descriptor_tree = KERN_RADIX_ROOT(alloc_kernel);
sleeping_mutex descriptor_mutex = SLEEPING_MUTEX_INIT(descriptor_mutex);
u32 allocated_numbers[bitmap_words(irq_number_max)];
lock_class_key descriptor_lock_class;

void chip_noop(irq_descriptor*) {}
u32 chip_noop_zero(irq_descriptor*) { return 0; }
void chip_ack_bad(irq_descriptor* d) {
    log_printf(KERN_ERR "interrupt %u acknowledged through the default chip\n", d->number);
    unexpected_irq_ack(d->number);
}

struct mutex_guard {
    mutex_guard() { mutex_acquire(&descriptor_mutex); }
    ~mutex_guard() { mutex_release(&descriptor_mutex); }
};

}  // namespace

// Stands in until a real chip is set, so d->chip can be followed without a null test. It has no
// set_type and no set_affinity: irq_trigger_set on such a line returns 0 without changing
// anything, and irq_affinity_set returns -22.
const irq_chip_ops irq_default_chip = {
    .name = "none",
    .startup = chip_noop_zero,
    .shutdown = chip_noop,
    .enable = chip_noop,
    .disable = chip_noop,
    .ack = chip_ack_bad,
    .mask = chip_noop,
    .unmask = chip_noop,
    .eoi = chip_noop,
};

// Takes no lock and no reference. The result stays valid only while the caller is in an RCU read
// section or otherwise knows that the line cannot be freed.
irq_descriptor* irq_descriptor_of(u32 irq) {
    if (irq >= irq_number_count) return nullptr;
    return static_cast<irq_descriptor*>(radix_lookup(&descriptor_tree, irq));
}
irq_descriptor* irq_data_of(u32 irq) { return irq_descriptor_of(irq); }

// Serves both new and existing descriptors. Only the changeable status bits are dropped, and the
// disabled bit is added to whatever state is there. Depth 1 matches that disabled state. The
// caller must hold the lock unless the descriptor is not yet published.
void irq_descriptor_set_defaults(u32 irq, irq_descriptor* d, s32 node, module_record* owner) {
    d->number = irq;
    d->chip = &irq_default_chip;
    d->chip_data = nullptr;
    d->handler_data = nullptr;
    d->msi_entry = nullptr;
    d->status &= ~irqs_changeable_mask;
    d->state |= irqd_disabled;
    d->flow_handler = irq_bad_handler;
    d->depth = 1;
    d->count = 0;
    d->unhandled = 0;
    d->name = nullptr;
    d->owner = owner;
    if (d->percpu_counts)
        for (int cpu = 0; cpu < max_cpus; cpu++) *per_cpu_ptr(d->percpu_counts, cpu) = 0;
    d->node = node;
    d->pending_mask = 0;
    d->affinity = irq_default_affinity;
}

// The result is not in the tree yet, so the caller owns it and must insert it or free both
// allocations.
irq_descriptor* irq_descriptor_alloc(u32 irq, s32 node, module_record* owner) {
    auto* d = static_cast<irq_descriptor*>(sized_alloc(sizeof(irq_descriptor), alloc_kernel | alloc_zero));
    if (!d) return nullptr;
    d->percpu_counts = static_cast<u32*>(percpu_area_alloc(sizeof(u32), alignof(u32)));
    if (!d->percpu_counts) {
        object_free(d);
        return nullptr;
    }
    spinlock_init_named(&d->lock, "irq_descriptor.lock", &descriptor_lock_class);
    wait_head_init(&d->thread_waitq);
    irq_descriptor_set_defaults(irq, d, node, owner);
    return d;
}

int irq_descriptors_create(u32 first, u32 count) {
    // Comparing count with the room left avoids an overflow in first + count. With 256 numbers and
    // first 250, a count of 6 passes and a count of 10 fails because only 6 remain.
    if (count == 0 || first >= irq_number_count || count > irq_number_count - first) return -einval;
    for (u32 irq = first; irq < first + count; irq++) {
        // Numbers that already have a descriptor are kept as they are, so the call may be repeated
        // over a range that is partly populated.
        if (irq_descriptor_of(irq)) continue;
        irq_descriptor* d = irq_descriptor_alloc(irq, -1, nullptr);
        if (!d) return -enomem;
        // Taken after the allocation and released at the end of each round, so the mutex covers
        // just the insertion and the bitmap bit.
        mutex_guard g;
        int r = radix_insert(&descriptor_tree, irq, d);
        if (r < 0) {
            // The insertion failed, so no reader can have found this record and it is freed at
            // once, without waiting for RCU.
            percpu_area_free(d->percpu_counts);
            object_free(d);
            return r;
        }
        bit_set(irq, allocated_numbers);
    }
    return 0;
}

void irq_descriptor_reset(u32 irq) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return;
    u32 flags = 0;
    flags = spinlock_acquire_irqsave(&d->lock);
    irq_descriptor_set_defaults(irq, d, d->node, nullptr);
    spinlock_release_irqrestore(&d->lock, flags);
}

namespace {
// Runs once the read sections that might have found the descriptor have ended; steps back from the
// embedded callback head to the start of the record.
void descriptor_release(rcu_callback_head* head) {
    auto* d = reinterpret_cast<irq_descriptor*>(reinterpret_cast<char*>(head) - offsetof(irq_descriptor, free_rcu));
    percpu_area_free(d->percpu_counts);
    object_free(d);
}
}  // namespace

void irq_descriptor_free(u32 irq) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (d) irq_line_files_remove(irq, d);
    {
        mutex_guard g;
        // Looked up again because the first lookup was made without the mutex and another caller
        // may have removed the descriptor since. Whoever deletes it from the tree is the one that
        // queues its release.
        d = irq_descriptor_of(irq);
        if (!d) return;
        radix_delete(&descriptor_tree, irq);
    }
    // An interrupt on another CPU may still be running this line's flow handler.
    rcu_defer_call(&d->free_rcu, descriptor_release);
}

// The numbers are given back only after every descriptor in the range has left the tree, so
// irq_numbers_reserve cannot hand out a number whose old descriptor can still be looked up.
void irq_descriptors_free_range(u32 first, u32 count) {
    if (first >= irq_number_count || count > irq_number_count - first) return;
    for (u32 i = 0; i < count; i++) irq_descriptor_free(first + i);
    mutex_guard g;
    for (u32 i = 0; i < count; i++) bit_clear(first + i, allocated_numbers);
}

int irq_numbers_reserve(u32 first, u32 count) {
    if (count == 0 || first >= irq_number_count || count > irq_number_count - first) return -einval;
    mutex_guard g;
    // Checks the whole range before marking any of it, so a refusal changes nothing: asking for 40
    // to 43 when 42 is taken returns -eexist and leaves 40 and 41 free.
    for (u32 i = 0; i < count; i++)
        if (bit_test(first + i, allocated_numbers)) return -eexist;
    for (u32 i = 0; i < count; i++) bit_set(first + i, allocated_numbers);
    return 0;
}

// Returns irq itself when it is allocated. A result of irq_number_count or more ends a walk, and
// passing the number after the last one is allowed.
u32 irq_next_allocated(u32 irq) {
    if (irq >= irq_number_count) return irq_number_count;
    return bitmap_next_set(allocated_numbers, irq_number_count, irq);
}

// Without the bus lock the caller may be any walker of the numbers (the CPU callbacks, the
// interrupt-controller code), so the descriptor is held in a read section until the unlock.
// Bus-locked callers are the line's owner in process context (a bus lock may sleep): the
// line cannot go away under them.
irq_descriptor* irq_descriptor_lock(u32 irq, u32* flags, bool bus, u32 check) {
    if (!bus) rcu_reader_enter();
    irq_descriptor* d = irq_descriptor_of(irq);
    bool ok = d;
    // A check of 0 accepts either kind of line. Otherwise a mismatch is reported just like an
    // unknown number, with the read section already left.
    if (d && (check & irq_lock_check)) {
        bool cookie_line = d->status & irqs_percpu_cookie;
        bool want_cookie = check & irq_lock_check_percpu_cookie;
        ok = cookie_line == want_cookie;
    }
    if (!ok) {
        if (!bus) rcu_reader_exit();
        return nullptr;
    }
    if (bus && d->chip->bus_lock) d->chip->bus_lock(d);
    *flags = spinlock_acquire_irqsave(&d->lock);
    return d;
}

// The bus argument must equal the one given to irq_descriptor_lock, since it decides whether a
// read section is left. The bus is released after the spinlock because that step may sleep.
void irq_descriptor_unlock(irq_descriptor* d, u32 flags, bool bus) {
    spinlock_release_irqrestore(&d->lock, flags);
    if (bus && d->chip->bus_sync_unlock) d->chip->bus_sync_unlock(d);
    if (!bus) rcu_reader_exit();
}

int irq_dispatch(u32 irq) {
    // Covers the lookup and the whole handler run, which keeps irq_descriptor_free from releasing
    // the descriptor meanwhile. The descriptor's lock is not taken here, so the flow handler is
    // entered without it.
    rcu_reader_enter();
    irq_descriptor* d = irq_descriptor_of(irq);
    if (d) d->flow_handler(irq, d);
    rcu_reader_exit();
    return d ? 0 : -einval;
}

u32 irq_count_on_cpu(u32 irq, int cpu) {
    irq_descriptor* d = irq_descriptor_of(irq);
    return d && d->percpu_counts ? *per_cpu_ptr(d->percpu_counts, cpu) : 0;
}

u32 irq_count_total(u32 irq) {
    u32 sum = 0;
    // Goes over all max_cpus slots, not just online CPUs, so counts made on a CPU that has since
    // gone offline stay in the total. No lock is held, so the sum may miss interrupts arriving
    // meanwhile.
    for (int cpu = 0; cpu < max_cpus; cpu++) sum += irq_count_on_cpu(irq, cpu);
    return sum;
}

void irq_status_modify(u32 irq, u32 clear, u32 set) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, 0);
    if (!d) return;
    // Clearing comes first, so a bit named in both clear and set ends up set. Bits outside the
    // changeable mask are ignored.
    d->status = (d->status & ~(clear & irqs_changeable_mask)) | (set & irqs_changeable_mask);
    d->state &= 0xffff53f0u;
    // Copies the settings into the state word, which is where code such as the affinity checks
    // tests them.
    if (d->status & irqs_no_balancing) d->state |= irqd_no_balancing;
    if (d->status & irqs_per_cpu) d->state |= irqd_per_cpu;
    if (d->status & irqs_move_pcntxt) d->state |= irqd_move_pcntxt;
    if (d->status & irqs_level) d->state |= irqd_level;
    d->state |= d->status & irqs_type_mask;
    irq_descriptor_unlock(d, flags, false);
}

namespace {
// Stores one pointer of a descriptor under its lock; -22 for an unknown number.
int descriptor_store(u32 irq, void* irq_descriptor::*field, void* value) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, 0);
    if (!d) return -einval;
    d->*field = value;
    irq_descriptor_unlock(d, flags, false);
    return 0;
}
}  // namespace

int irq_chip_set(u32 irq, const irq_chip_ops* chip) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, 0);
    if (!d) return -einval;
    d->chip = chip ? chip : &irq_default_chip;
    irq_descriptor_unlock(d, flags, false);
    bit_set(irq, allocated_numbers);
    return 0;
}

int irq_chip_data_set(u32 irq, void* data) { return descriptor_store(irq, &irq_descriptor::chip_data, data); }
int irq_handler_data_set(u32 irq, void* data) { return descriptor_store(irq, &irq_descriptor::handler_data, data); }

int irq_msi_entry_set(u32 irq, void* entry) {
    int r = descriptor_store(irq, &irq_descriptor::msi_entry, entry);
    // The message-signalled descriptor starts with the line number it belongs to.
    if (r == 0 && entry) *static_cast<u32*>(entry) = irq;
    return r;
}

void irq_flow_handler_set(u32 irq, irq_flow_fn handler, bool chained, const char* name) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, true, 0);
    if (!d) return;
    if (!handler) handler = irq_bad_handler;
    // A real handler needs a real chip to mask and acknowledge the line; the request is dropped
    // and the previous handler stays.
    if (handler != irq_bad_handler && d->chip == &irq_default_chip) {
        KERN_WARN_IF_FMT(true, "interrupt %u: flow handler for a line without a chip\n", irq);
        irq_descriptor_unlock(d, flags, true);
        return;
    }
    // Installing the bad handler, also chosen by passing null, takes the line out of use: it is
    // masked and marked disabled before the handler changes.
    if (handler == irq_bad_handler) {
        if (d->chip != &irq_default_chip) irq_chip_mask_ack(d);
        else irqd_set(d, irqd_masked);
        irqd_set(d, irqd_disabled);
        d->depth = 1;
    }
    // Stored before the startup below, because irq_startup can let interrupts in and may replay a
    // pending one through this pointer.
    d->flow_handler = handler;
    d->name = name;
    if (handler != irq_bad_handler && chained) {
        d->status |= irqs_no_probe | irqs_no_request | irqs_no_thread | irqs_chained;
        d->depth = 0;
        irq_startup(d, true);
    }
    irq_descriptor_unlock(d, flags, true);
}

// The chip has to go first: irq_flow_handler_set refuses a handler while the default chip is in
// place.
void irq_chip_and_flow_set(u32 irq, const irq_chip_ops* chip, irq_flow_fn handler, const char* name) {
    irq_chip_set(irq, chip);
    irq_flow_handler_set(irq, handler, false, name);
}

int irq_trigger_set_locked(irq_descriptor* d, u32 irq, u32 type) {
    const irq_chip_ops* chip = d->chip;
    if (!chip || !chip->set_type) {
        debug_printf("interrupt %u: chip %s cannot set a trigger type\n", irq, chip ? chip->name : "none");
        return 0;
    }
    bool unmask = false;
    // Such a chip needs the line masked while its type changes. A disabled line is left masked
    // afterwards; the unmask at the end also runs after a failure, so an enabled line does not
    // stay blocked.
    if (chip->flags & irqchip_set_type_masked) {
        if (!irqd_test(d, irqd_masked)) irq_chip_mask(d);
        if (!irqd_test(d, irqd_disabled)) unmask = true;
    }
    int r = chip->set_type(d, type & irqs_type_mask);
    // On 0 the type is recorded here; on 1 the trigger bits already in the state word are kept and
    // copied to the status. Both become 0 for the caller, and other values are logged and
    // returned.
    if (r == 0) {
        d->state = (d->state & ~irqd_trigger_mask) | (type & irqd_trigger_mask);
        r = 1;
    }
    if (r == 1) {
        d->status = (d->status & ~irqs_type_mask) | (d->state & irqd_trigger_mask);
        d->status &= ~irqs_level;
        d->state &= ~irqd_level;
        if (type & (irq_type_level_high | irq_type_level_low)) {
            d->status |= irqs_level;
            d->state |= irqd_level;
        }
        r = 0;
    } else {
        log_printf(KERN_ERR "setting trigger type %u on interrupt %u failed (%p): %d\n", type, irq,
                   reinterpret_cast<void*>(chip->set_type), r);
    }
    if (unmask) irq_chip_unmask(d);
    return r;
}

int irq_trigger_set(u32 irq, u32 type) {
    u32 flags = 0;
    irq_descriptor* d = irq_descriptor_lock(irq, &flags, true, 0);
    if (!d) return -einval;
    int r = irq_trigger_set_locked(d, irq, type & irqs_type_mask);
    irq_descriptor_unlock(d, flags, true);
    return r;
}

// Can succeed once per descriptor, as a mask already present gives -22. The mask starts at zero,
// meaning enabled on no CPU; irq_percpu_chip_enable on CPU 2 then sets bit 2, the value 4.
int irq_percpu_cookie_mark(u32 irq) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || d->percpu_enabled) return -einval;
    auto* mask = static_cast<irq_cpu_mask*>(sized_alloc(sizeof(irq_cpu_mask), alloc_kernel | alloc_zero));
    if (!mask) return -enomem;
    d->percpu_enabled = mask;
    irq_status_modify(irq, 0, irqs_no_auto_enable | irqs_per_cpu | irqs_no_probe | irqs_no_thread |
                                  irqs_percpu_cookie);
    return 0;
}

// The callback runs with the descriptor lock held and interrupts off, so it must not sleep. Chips
// with the enabled-only flag are not called for disabled lines.
void irq_chips_cpu_online() {
    for (u32 irq = irq_next_allocated(0); irq < irq_number_count; irq = irq_next_allocated(irq + 1)) {
        u32 flags = 0;
        irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, 0);
        if (!d) continue;
        if (d->chip->cpu_online &&
            (!(d->chip->flags & irqchip_online_enabled_only) || !irqd_test(d, irqd_disabled)))
            d->chip->cpu_online(d);
        irq_descriptor_unlock(d, flags, false);
    }
}

// Applies the same enabled-only flag as the online walk, so a line whose disabled bit has not
// changed in between is treated alike in both directions.
void irq_chips_cpu_offline() {
    for (u32 irq = irq_next_allocated(0); irq < irq_number_count; irq = irq_next_allocated(irq + 1)) {
        u32 flags = 0;
        irq_descriptor* d = irq_descriptor_lock(irq, &flags, false, 0);
        if (!d) continue;
        if (d->chip->cpu_offline &&
            (!(d->chip->flags & irqchip_online_enabled_only) || !irqd_test(d, irqd_disabled)))
            d->chip->cpu_offline(d);
        irq_descriptor_unlock(d, flags, false);
    }
}

}  // namespace kern
