// The power unit's register block and commands, the PCI devices it powers, its power islands,
// and the crash, shutdown and restart paths.
//
// Commands are serialised by the command semaphore; its holder either waits for completion
// itself or the unit's interrupt releases it. Port islands switch under the island spin lock
// with interrupts off, for up to 5 s, so the wait keeps the lockup detectors quiet.
#include "base/hw.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "base/percpu.h"
#include "core/log/warn.h"
#include "irq_time/time/tick.h"
#include "memory/objects/sized_alloc.h"
#include "platform_soc/platform_glue.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_controller.h"
#include "platform_soc/soc_pmu.h"
#include "platform_soc/soc_services.h"
#include "services/lockup_detector.h"

namespace kern {

u8 soc_pmu_ready;
soc_pmu_context* soc_pmu_ctx;
soc_pmu_context_b* soc_pmu_ctx_b;

namespace {

constexpr u32 wait_idle_polls = 500000;
constexpr u32 island_polls = 500001;
constexpr u32 island_touch_every = 10000;  // 100 ms of 10 µs polls
constexpr u32 semaphore_wait_ticks = ticks_per_second;  // the bounded waits: 1 s

u32 reg_read(u32 offset) { return mmio_read32(soc_pmu_ctx->regs + offset); }
void reg_write(u32 offset, u32 value) { mmio_write32(soc_pmu_ctx->regs + offset, value); }

bool semaphore_take_bounded(counting_semaphore* sem) {
    return semaphore_take_timeout(sem, long(semaphore_wait_ticks)) == 0;
}

// Field mask of the 2-bit island fields a 16-bit island mask selects.
u32 island_fields(u32 mask) {
    u32 fields = 0;
    for (u32 i = 0; i < 16; i++)
        if (mask & (1u << i)) fields |= 3u << (2 * i);
    return fields;
}

int lowest_island_field(u32 status, u32 mask) {
    for (u32 i = 0; i < 16; i++)
        if (mask & (1u << i)) return int(status >> (2 * i) & 3);
    return -1;
}

}  // namespace

// lookup3's final mix of three words.
u32 soc_pmu_hash_mix(u32 a, u32 b, u32 c) {
    auto rot = [](u32 x, int k) { return (x << k) | (x >> (32 - k)); };
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}
constexpr u32 lookup3_initial = 0xdeadbeef, pmu_hash_seed = 0x5bd1e995;

u32 soc_pmu_hash_slot_of(const pci_device_record* dev) {
    u32 addr = u32(uptr(dev));
    return soc_pmu_hash_mix(addr + lookup3_initial, lookup3_initial, pmu_hash_seed) & 0xff;
}

[[noreturn]] void soc_pmu_fatal(const char* why) {
    log_printf(KERN_EMERG "pmu: %s\n", why);
    soc_pmu_history_dump();
    soc_pmu_request_history_dump();
    panic_halt("pmu: %s\n", why);
}

int soc_pmu_wait_idle() {
    for (u32 i = 0; i < wait_idle_polls; i++) {
        if (!(reg_read(pmu_reg_status) & pmu_status_busy)) return 0;
        soc_delay_us(1);
    }
    KERN_WARN_IF_FMT(true, "pmu: the unit stays busy\n");
    return -ebusy;
}

void soc_pmu_ssc_write(const soc_pmu_config_record* record) {
    for (u32 i = 0; i < 4; i++) reg_write(pmu_reg_ssc0 + 4 * i, record->words[i]);
}
void soc_pmu_sss_read(soc_pmu_config_record* record) {
    record->lead = 0;
    for (u32 i = 0; i < 4; i++) record->words[i] = reg_read(pmu_reg_sss0 + 4 * i);
}
void soc_pmu_irq_enable() { reg_write(pmu_reg_irq_control, reg_read(pmu_reg_irq_control) | pmu_irq_enable); }
void soc_pmu_irq_disable() { reg_write(pmu_reg_irq_control, reg_read(pmu_reg_irq_control) & ~pmu_irq_enable); }

int soc_pmu_config_issue(const soc_pmu_config_record* record, int with_interrupt, int flag21) {
    if (soc_pmu_wait_idle()) {
        device_log_error(soc_pmu_ctx->dev, "pmu: the unit is busy, configuration not issued\n");
        return -1;
    }
    u32 command = pmu_cmd_config;
    if (with_interrupt) {
        soc_pmu_irq_enable();
        command = pmu_cmd_config_irq;
    }
    if (flag21) command |= pmu_cmd_flag21;
    soc_pmu_ssc_write(record);
    reg_write(pmu_reg_command, command);
    soc_pmu_history_log_command(command, record);
    return 0;
}

// ---- PCI devices to device indexes
//
// Open addressing over 256 slots from the lookup3 home slot: a device stays where it was
// first put, an empty slot ends a search. A full table gives -1 (never evicting a device).

namespace {

u8 vendor_capability_byte(const pci_device_record* dev) {
    if (!(pci_config_read16(dev->bus, dev->devfn, 0x06) & 0x10)) return 0;
    u32 pos = pci_config_read8(dev->bus, dev->devfn, 0x34) & 0xfc;
    for (u32 steps = 0; pos >= 0x40 && steps < 48; steps++) {
        if (pci_config_read8(dev->bus, dev->devfn, pos) == 9) return pci_config_read8(dev->bus, dev->devfn, pos + 4);
        pos = pci_config_read8(dev->bus, dev->devfn, pos + 1) & 0xfc;
    }
    return 0;
}

int device_index_of(const pci_device_record* dev) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    const u32 base_class = dev->class_code >> 16 & 0xff, sub_class = dev->class_code >> 8 & 0xff;
    if (base_class == 3 && ((sub_class == 0 && (ctx->model == soc_model_a || ctx->model == soc_model_b)) ||
                            (sub_class == 0x80 && ctx->model == soc_model_s0ix)))
        return 1;
    if (base_class == 4 && sub_class == 0x80) return 7;
    const u8 cap = vendor_capability_byte(dev);
    if (!(cap & 0x80)) return -1;
    const int logical = cap & 0x7f;
    if (logical > 63) {
        KERN_WARN_IF_FMT(true, "pmu: logical device number %d out of range\n", logical);
        return -1;
    }
    const int index = logical + ctx->first_pci_index;
    KERN_WARN_IF_FMT(index > 255, "pmu: device index %d above 255\n", index);
    return index;
}

}  // namespace

int soc_pmu_device_index(const pci_device_record* dev) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx || !dev) return -1;
    const u32 home = soc_pmu_hash_slot_of(dev);
    u32 slot = home;
    bool found_empty = false;
    for (u32 n = 0; n < pmu_device_indexes; n++, slot = (slot + 1) & 0xff) {
        if (ctx->hash[slot].dev == dev) return ctx->hash[slot].index;
        if (!ctx->hash[slot].dev) {
            found_empty = true;
            break;
        }
    }
    if (!found_empty) {
        KERN_WARN_IF_FMT(true, "pmu: the device table is full\n");
        return -1;
    }
    int index = device_index_of(dev);
    if (index < 0) return -1;
    ctx->hash[slot] = {dev, index};
    if (index < ctx->first_pci_index) {
        if (index < int(pmu_device_indexes)) ctx->devices[index].managed = 0;
        return index;
    }
    if (index >= ctx->first_pci_index + ctx->pci_index_count || index >= int(pmu_device_indexes)) {
        KERN_WARN_IF_FMT(true, "pmu: device index %d beyond the unit's devices\n", index);
        return -1;
    }
    const int logical = index - ctx->first_pci_index;
    const int per_word = ctx->devices_per_word > 0 ? ctx->devices_per_word : 16;
    ctx->devices[index] = {u8(logical / per_word), u8(logical % per_word), 1};
    return index;
}

int soc_pmu_device_lookup(const pci_device_record* dev, int* index, int* bit, int* word, int* managed) {
    int i = soc_pmu_device_index(dev);
    if (i < 0 || i >= int(pmu_device_indexes)) return -1;
    const soc_pmu_device_record& r = soc_pmu_ctx->devices[i];
    *index = i;
    *bit = r.bit & 0xf;
    *word = r.word & 3;
    *managed = r.managed;
    return 0;
}

int soc_pmu_device_power_state(const pci_device_record* dev) {
    int index, bit, word, managed;
    if (!soc_pmu_ready || soc_pmu_device_lookup(dev, &index, &bit, &word, &managed) || !managed) return 3;
    if (!soc_pmu_ctx->ops || !soc_pmu_ctx->ops->device_state) return 3;
    return soc_pmu_ctx->ops->device_state(word * soc_pmu_ctx->devices_per_word + bit);
}

// ---- islands

int soc_island_power_request(u32 mask, int state, int selector) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!ctx) return -enodev;
    if (ctx->model == soc_model_bus) return soc_island_state_set(mask, state, u32(selector));
    spinlock_irqsave_guard g(ctx->island_lock);
    const u32 n = __atomic_fetch_add(&ctx->island_ring_count, 1u, __ATOMIC_RELAXED);
    soc_pmu_island_request_entry& e = ctx->island_ring[n % pmu_island_ring_size];
    e = {};
    e.time = soc_pmu_clock_ns();
    e.cpu = u32(this_cpu_id()) & 0xf;
    e.state = u32(state) & 0xff;
    e.selector = selector;
    e.mask = mask;
    call_stack_capture(e.callers, pmu_island_return_depth, 1);
    int done = 0, result = 0;
    if (ctx->ops && ctx->ops->island_request) result = ctx->ops->island_request(mask, state, selector, &done);
    if (done) {
        e.flags |= pmu_island_completed;
        e.time = soc_pmu_clock_ns();
    }
    return result;
}

namespace {

bool island_ports(int selector, u16* target, u16* status) {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (selector == 0) {
        *target = u16(ctx->port_base0 + 0x20);
        *status = u16(ctx->port_base0 + 0x30);
    } else if (selector == 1) {
        *target = ctx->port_base1;
        *status = u16(ctx->port_base1 + 4);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int soc_pmu_port_island_set(u32 mask, int state, int selector, int* done) {
    u16 target_port, status_port;
    if (!soc_pmu_ctx || !island_ports(selector, &target_port, &status_port) || (state != 0 && state != 1))
        return -einval;
    const u32 fields = island_fields(mask);
    const u32 status = port_in32(status_port);
    const u32 target = state ? status | fields : status & ~fields;
    if (target == status) return 0;
    port_out32(target_port, target);
    int rc = -ebusy;
    for (u32 i = 0; i < island_polls; i++) {
        const u32 now = port_in32(status_port);
        if (state ? (now & target) == target : now == target) {
            rc = 0;
            break;
        }
        // Up to 5 s with interrupts off: the lockup detectors must not take it for a hang.
        if (i % island_touch_every == island_touch_every - 1) lockup_detectors_touch();
        soc_delay_us(10);
    }
    if (rc == 0) {
        if (done) *done = 1;
    } else {
        KERN_WARN_IF_FMT(true, "pmu: islands %#x did not reach state %d\n", mask, state);
    }
    if (soc_pmu_ctx->island_change) soc_pmu_ctx->island_change(mask, selector);
    return rc;
}

int soc_pmu_port_island_get(u32 mask, int selector) {
    u16 target_port, status_port;
    if (!soc_pmu_ctx || !(mask & 0xffff) || !island_ports(selector, &target_port, &status_port)) return -einval;
    return lowest_island_field(port_in32(status_port), mask);
}

namespace {

u32 bus_island_status(u32 reg) {
    return reg == 0x60 ? msgbus_read(pmu_bus_port, 0x61) : msgbus_read(pmu_bus_port, reg) >> 24;
}

}  // namespace

int soc_island_state_set(u32 mask, int state, u32 reg) {
    soc_pmu_context_b* b = soc_pmu_ctx_b;
    if (!b) return -eagain;
    semaphore_take(&b->sem);
    const u32 fields = island_fields(mask);
    u32 value = msgbus_read(pmu_bus_port, reg);
    u32 target = value;
    if (state == 0) target = value & ~fields;
    else if (state == 1) target = value | fields;
    else if (state == 2) target = (value & ~fields) | (0xaaaaaaaau & fields);
    msgbus_write(pmu_bus_port, reg, target);
    int rc = -ebusy;
    for (u32 i = 0; i < island_polls; i++) {
        // States 0-2 compare the masked fields; any other state just waits out the bound.
        if (state >= 0 && state <= 2 && (bus_island_status(reg) & fields) == (target & fields)) {
            rc = 0;
            break;
        }
        soc_sleep_us(10);
    }
    semaphore_release(&b->sem);
    return rc;
}

int soc_island_state_get(u32 mask, u32 reg) {
    if (!(mask & 0xffff)) return 0;
    return lowest_island_field(bus_island_status(reg), mask);
}

// ---- power-on, all-on, crash, shutdown and restart

int soc_pmu_device_power_on() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!soc_pmu_ready) return 0;
    int rc = soc_pmu_wait_idle();
    if (rc) return rc;
    soc_pmu_config_record record;
    soc_pmu_sss_read(&record);
    const int per_word = ctx->devices_per_word > 0 ? ctx->devices_per_word : 16;
    const u32 word = u32(1 / per_word), pair = u32(1 % per_word);
    if (!(record.words[word] & 3u << (2 * pair))) return 0;
    record.words[word] &= ~(3u << (2 * pair));
    rc = soc_pmu_wait_idle();
    if (rc) return rc;
    if (ctx->scratch) *ctx->scratch = pmu_power_on_marker;
    rc = soc_pmu_config_issue(&record, 0, 0);
    if (rc) return rc;
    if (soc_pmu_wait_idle()) soc_pmu_fatal("the unit never finished powering device 1 on");
    return 0;
}

int soc_pmu_all_on() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!soc_pmu_ready) return 0;
    const bool taken = semaphore_take_bounded(&ctx->command_sem);
    ctx->shutting_down = 1;
    const soc_pmu_config_record zero = {};
    int rc = soc_pmu_config_issue(&zero, 0, 0);
    if (rc) {
        log_printf(KERN_ERR "pmu: all-on configuration not issued (%d)\n", rc);
        ctx->shutting_down = 0;
        if (taken) semaphore_release(&ctx->command_sem);
        return rc;
    }
    if (soc_pmu_wait_idle()) soc_pmu_fatal("the unit never finished the all-on configuration");
    return 0;
}

int soc_pmu_crash_prepare() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (soc_chip_kind == 4) return 0;
    if (!soc_pmu_ready || !ctx) return -1;
    bool taken = false;
    for (int i = 0; i < 11 && !taken; i++) {
        taken = semaphore_try_take(&ctx->command_sem) == 0;
        if (!taken && i < 10) soc_delay_us(100000);
    }
    // Going on without the semaphore is the crash's privilege; releasing one we never took
    // would let two commands run at once.
    ctx->shutting_down = 1;
    soc_island_power_request(0xffff, 0, 1);
    soc_island_power_request(0xffff, 0, 0);
    if (soc_pmu_wait_idle()) log_printf(KERN_ERR "pmu: busy before the crash configuration\n");
    const soc_pmu_config_record zero = {};
    soc_pmu_ssc_write(&zero);
    reg_write(pmu_reg_command, pmu_cmd_config);
    if (soc_pmu_wait_idle()) log_printf(KERN_ERR "pmu: busy after the crash configuration\n");
    if (taken) semaphore_release(&ctx->command_sem);
    return 0;
}

void soc_pmu_shutdown() {
    soc_pmu_context* ctx = soc_pmu_ctx;
    if (!soc_pmu_ready || !ctx) return;
    const bool taken = semaphore_take_bounded(&ctx->command_sem);
    ctx->shutting_down = 1;
    if (taken) semaphore_release(&ctx->command_sem);
    log_printf(KERN_DEBUG "pmu: shutting down\n");
}

void soc_pmu_restart() {
    if (!soc_pmu_ready || !soc_pmu_ctx) return;
    if (soc_pmu_wait_idle() == 0) {
        reg_write(pmu_reg_command, pmu_cmd_restart);
        return;
    }
    KERN_WARN_IF_FMT(true, "pmu: busy, restarting through the controller\n");
    soc_controller_simple_command(0xf1, 1);
}

// ---- set-up

int soc_pmu_probe(const soc_pmu_probe_info* info) {
    if (!info || soc_pmu_ctx) return -einval;
    auto* ctx = static_cast<soc_pmu_context*>(sized_alloc(sizeof(soc_pmu_context), alloc_kernel | alloc_zero));
    if (!ctx) return -enomem;
    ctx->regs = info->regs;
    ctx->model = info->model;
    ctx->port_base0 = info->port_base0;
    ctx->port_base1 = info->port_base1;
    ctx->first_pci_index = info->first_pci_index;
    ctx->pci_index_count = info->pci_index_count;
    ctx->devices_per_word = info->devices_per_word > 0 ? info->devices_per_word : 16;
    ctx->scratch = info->scratch;
    ctx->dev = info->dev;
    ctx->standby_hint = 0x52;
    ctx->enabled_state_mask = 0xffffffde;
    semaphore_init(&ctx->command_sem, 1);
    spinlock_init(&ctx->island_lock, "pmu_islands");
    ctx->ops = info->ops                        ? info->ops
               : info->model == soc_model_s0ix ? &soc_pmu_ops_s0ix
               : info->model == soc_model_bus  ? &soc_pmu_ops_bus
                                               : &soc_pmu_ops_ports;
    if (info->model == soc_model_bus) {
        auto* b = static_cast<soc_pmu_context_b*>(sized_alloc(sizeof(soc_pmu_context_b), alloc_kernel | alloc_zero));
        if (!b) {
            object_free(ctx);
            return -enomem;
        }
        semaphore_init(&b->sem, 1);
        b->counters = info->counters;
        soc_pmu_ctx_b = b;
    }
    soc_pmu_ctx = ctx;
    ctx->time_base_ns = soc_pmu_clock_ns();
    __atomic_store_n(&soc_pmu_ready, u8(1), __ATOMIC_RELEASE);
    return 0;
}

void soc_pmu_forget() {
    soc_pmu_ready = 0;
    soc_pmu_stats_teardown();
    if (soc_pmu_ctx) {
        if (qos_request_active(&soc_pmu_ctx->latency_request)) qos_request_remove(&soc_pmu_ctx->latency_request);
        object_free(soc_pmu_ctx);
    }
    if (soc_pmu_ctx_b) object_free(soc_pmu_ctx_b);
    soc_pmu_ctx = nullptr;
    soc_pmu_ctx_b = nullptr;
}

}  // namespace kern
