// Performance units: the registry, dynamic type numbers, the unit bus their devices appear on,
// the per-CPU contexts units of one context kind share, default operations, unit selection and
// nested disabling.
#include "base/device_bus.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/lib/format.h"
#include "base/lib/id_allocator.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/kofs.h"
#include "sched/rcu/rcu.h"
#include "trace/perf/pmc.h"

namespace kern {

// Registers performance units and finds the one that will handle an event. Registration gives a
// unit its type number, device, per-CPU contexts and default operations, then links it at the head
// of this list, which unit_select walks under RCU. Units with the same non-negative context kind
// share one context array, freed when the last of them unregisters. units_mutex covers changes to
// the list and the bus state, while the disable counters are per CPU and take no lock.
list_node pmc_units = {&pmc_units, &pmc_units};
namespace {
sleeping_mutex units_mutex = SLEEPING_MUTEX_INIT(units_mutex);
id_table unit_types;
// The table is set up by the first registration that asks for a dynamic type; until then
// unit_select must not search it.
bool unit_types_ready = false;

void nothing(pmc_unit_ops*) {}
void txn_nothing(pmc_unit_ops*) {}
int txn_commit_nothing(pmc_unit_ops*) { return 0; }
void txn_start_disable(pmc_unit_ops* u) { unit_disable(u); }
int txn_commit_enable(pmc_unit_ops* u) {
    unit_enable(u);
    return 0;
}
void txn_cancel_enable(pmc_unit_ops* u) { unit_enable(u); }
// Index 0 gives 1, so a result of 0 comes from an index of -1.
int index_default(pmc_event* e) { return e->hw.index + 1; }

// A unit's device: the record the bus publishes, and the unit it stands for.
struct unit_device {
    device_record dev;
    pmc_unit_ops* unit;
};

long type_show(kernel_object* obj, kobj_attribute*, char* page) {
    return unit_type_show(container_of(device_of(obj), unit_device, dev)->unit, page, 4096);
}
kobj_attribute type_attr = {{"type", 0444}, type_show, nullptr};
kofs_attribute* unit_device_attrs[] = {&type_attr.attr, nullptr};

device_bus unit_bus = {.name = "event_units", .device_attrs = unit_device_attrs, .object = nullptr, .devices = nullptr};
// Set once the bus exists; read and written under the units mutex.
bool unit_bus_running = false;

// Runs when the last reference to the device goes, and frees the whole unit_device around it.
void unit_device_release(device_record* dev) { object_free(container_of(dev, unit_device, dev)); }

// The unit's device on the bus, named after it, with its attribute groups: 0 or a negative
// error, with nothing left behind.
int unit_publish(pmc_unit_ops* unit) {
    auto* d = static_cast<unit_device*>(sized_alloc(sizeof(unit_device), alloc_kernel | alloc_zero));
    if (!d) return -12;
    d->unit = unit;
    d->dev.name = unit->name;
    d->dev.groups = unit->attribute_groups;
    d->dev.bus = &unit_bus;
    d->dev.release = unit_device_release;
    device_initialize(&d->dev);
    if (int rc = device_add(&d->dev)) {
        // Once initialized, the record is reference-counted, so it is dropped with a put, which
        // leads to unit_device_release, and not freed directly.
        device_put(&d->dev);
        return rc;
    }
    unit->device = &d->dev;
    return 0;
}

// Does nothing for a unit without a device. Clearing the pointer makes a second call harmless and
// lets unit_bus_start publish the unit again.
void unit_unpublish(pmc_unit_ops* unit) {
    if (!unit->device) return;
    device_del(unit->device);
    device_put(unit->device);
    unit->device = nullptr;
}

// Finds the array of an already listed unit of the same kind; a negative kind never shares. The
// caller holds units_mutex, so the list cannot change during the walk.
pmc_cpu_context* shared_contexts(const pmc_unit_ops* unit) {
    if (unit->context_kind < 0) return nullptr;
    list_for_each(n, &pmc_units) {
        auto* u = container_of(n, pmc_unit_ops, link);
        if (u != unit && u->context_kind == unit->context_kind) return u->cpu_contexts;
    }
    return nullptr;
}

void context_init(pmc_context* ctx) {
    spinlock_init(&ctx->lock, "pmc_context.lock");
    mutex_init(&ctx->mutex);
    list_init(&ctx->pinned_groups);
    list_init(&ctx->flexible_groups);
    list_init(&ctx->event_list);
    ctx->refs = 1;
}

}  // namespace

// Returns 0 or a negative error. A negative type asks for a dynamic number, and a null name leaves
// the type at -1 with no device. The caller sets context_kind and the unit's own operations
// beforehand, since they decide the sharing and the defaults below.
int event_pmu_register(pmc_unit_ops* unit, const char* name, int type) {
    mutex_acquire(&units_mutex);
    int rc = -12;
    unit->disable_nesting = static_cast<s32*>(sized_alloc(sizeof(s32) * max_cpus, alloc_kernel | alloc_zero));
    if (!unit->disable_nesting) goto out;
    unit->type = -1;
    unit->name = name;  // also null: a unit registered once with a name may return without one
    if (name) {
        if (type < 0) {
            if (!unit_types_ready) {
                id_table_init(&unit_types);
                unit_types_ready = true;
            }
            int id = 0;
            // The table stores the unit's pointer under its number, which lets unit_select go
            // straight from an event's kind to the unit.
            if (id_allocator_preload(&unit_types, alloc_kernel) < 0 ||
                id_allocator_get_above(&unit_types, unit, int(pmc_kind_first_dynamic), &id) < 0) {
                object_free(unit->disable_nesting);
                goto out;
            }
            type = id;
        }
        unit->type = type;
        // Before the bus runs, nothing is published here; unit_bus_start catches up on named units
        // later.
        if (unit_bus_running) {
            if (int err = unit_publish(unit)) {
                // Numbers below the first dynamic one are fixed kinds that never came from the
                // table, so they are not given back.
                if (type >= int(pmc_kind_first_dynamic)) id_allocator_release(&unit_types, type);
                unit->type = -1;
                object_free(unit->disable_nesting);
                unit->disable_nesting = nullptr;
                rc = err;
                goto out;
            }
        }
    }
    unit->cpu_contexts = shared_contexts(unit);
    if (!unit->cpu_contexts) {
        unit->cpu_contexts = static_cast<pmc_cpu_context*>(
            sized_alloc(sizeof(pmc_cpu_context) * max_cpus, alloc_kernel | alloc_zero));
        if (!unit->cpu_contexts) {
            unit_unpublish(unit);
            if (unit->type >= int(pmc_kind_first_dynamic)) id_allocator_release(&unit_types, unit->type);
            object_free(unit->disable_nesting);
            goto out;
        }
        // Only the unit that creates the array fills it in. A later unit of the same kind leaves
        // unique_unit alone, so cpu_contexts_clear, which skips units that do not match it, clears
        // a shared context once.
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            pmc_cpu_context* c = &unit->cpu_contexts[cpu];
            context_init(&c->ctx);
            c->ctx.unit = unit;
            c->ctx.kind_marker = 1;
            c->rotation_interval = 1;
            list_init(&c->rotation_link);
            c->unique_unit = unit;
        }
    }
    // This must come before the enable default below, which would make every unit look as if it
    // had an enable. A unit with a real one stays disabled from start to commit or cancel, and
    // both re-enable it to keep the nesting balanced. Only txn_start is tested, so a unit that
    // supplies it must supply all three.
    if (!unit->txn_start) {
        if (unit->enable) {
            unit->txn_start = txn_start_disable;
            unit->txn_commit = txn_commit_enable;
            unit->txn_cancel = txn_cancel_enable;
        } else {
            unit->txn_start = txn_nothing;
            unit->txn_commit = txn_commit_nothing;
            unit->txn_cancel = txn_nothing;
        }
    }
    if (!unit->enable) {
        unit->enable = nothing;
        unit->disable = nothing;
    }
    if (!unit->event_index) unit->event_index = index_default;
    // Linked last, so a walk of the list meets the unit with its contexts and defaults in place.
    list_add(&unit->link, &pmc_units);
    rc = 0;
out:
    mutex_release(&units_mutex);
    return rc;
}

void event_pmu_unregister(pmc_unit_ops* unit) {
    mutex_acquire(&units_mutex);
    list_del_init(&unit->link);
    mutex_release(&units_mutex);
    // A unit_select walk that began before the unlink may still be using the unit, so its counters
    // are freed only after the grace period. The mutex is not held during the wait.
    rcu_wait_grace_period();
    object_free(unit->disable_nesting);
    unit->disable_nesting = nullptr;
    if (unit->type >= int(pmc_kind_first_dynamic)) id_allocator_release(&unit_types, unit->type);
    unit_unpublish(unit);
    mutex_acquire(&units_mutex);
    pmc_unit_ops* other = nullptr;
    list_for_each(n, &pmc_units) {
        auto* u = container_of(n, pmc_unit_ops, link);
        if (u->cpu_contexts == unit->cpu_contexts) other = u;
    }
    // The array outlives this unit, so owner pointers naming it pass to a remaining user.
    // Otherwise cpu_contexts_clear would find no match for unique_unit, and the tick would disable
    // a unit that has gone.
    if (other) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            pmc_cpu_context* c = &unit->cpu_contexts[cpu];
            if (c->unique_unit == unit) c->unique_unit = other;
            if (c->ctx.unit == unit) c->ctx.unit = other;
        }
    } else {
        u32 f = irq_save();
        for (int cpu = 0; cpu < max_cpus; cpu++) list_del_init(&unit->cpu_contexts[cpu].rotation_link);
        irq_restore(f);
        object_free(unit->cpu_contexts);
    }
    unit->cpu_contexts = nullptr;
    mutex_release(&units_mutex);
}

// A dynamic type is that unit's alone; a fixed kind goes to the first unit, newest first, that
// does not answer -2.
pmc_unit_ops* unit_select(pmc_event* event) {
    rcu_reader_enter();
    pmc_unit_ops* found = err_ptr<pmc_unit_ops>(-2);
    pmc_unit_ops* typed = nullptr;
    if (event->attr.kind >= pmc_kind_first_dynamic && unit_types_ready)
        typed = static_cast<pmc_unit_ops*>(id_table_find(&unit_types, int(event->attr.kind)));
    if (typed) {
        // Set before event_init, so the unit's code can already reach itself through the event;
        // cleared again below if no unit accepts.
        event->unit = typed;
        // For a typed match the answer is final: even -2 is returned and no other unit is tried.
        int rc = typed->event_init(event);
        found = rc ? err_ptr<pmc_unit_ops>(rc) : typed;
    } else {
        list_for_each(n, &pmc_units) {
            auto* u = container_of(n, pmc_unit_ops, link);
            event->unit = u;
            int rc = u->event_init(event);
            if (!rc) {
                found = u;
                break;
            }
            // Any error but -2 means the unit recognised the event and refused it, so the walk
            // stops there. If every unit answers -2, or the list is empty, found keeps its initial
            // -2.
            if (rc != -2) {
                found = err_ptr<pmc_unit_ops>(rc);
                break;
            }
        }
    }
    rcu_reader_exit();
    if (is_err(found)) event->unit = nullptr;
    return found;
}

// Calls nest per CPU: two disables take the count 0, 1, 2 and reach the unit only on the first;
// two enables take it back to 0 and reach the unit only on the last. Each pair must therefore run
// on one CPU.
void unit_disable(pmc_unit_ops* unit) {
    if (unit->disable_nesting[this_cpu_id()]++ == 0) unit->disable(unit);
}

void unit_enable(pmc_unit_ops* unit) {
    if (--unit->disable_nesting[this_cpu_id()] == 0) unit->enable(unit);
}

long unit_type_show(const pmc_unit_ops* unit, char* buffer, u32 size) {
    return snprintf(buffer, size, "%d\n", unit->type);
}

// A call while the bus is running changes nothing and returns 0. If registering the bus fails, the
// flag stays false and a later call tries again. A unit that cannot be published does not stop the
// walk, and the last such error is returned.
int unit_bus_start() {
    mutex_acquire(&units_mutex);
    int rc = unit_bus_running ? 0 : device_bus_register(&unit_bus);
    if (!rc && !unit_bus_running) {
        unit_bus_running = true;
        // Units registered before the bus are published now; one that cannot be stays
        // registered, without its files.
        list_for_each(n, &pmc_units) {
            auto* u = container_of(n, pmc_unit_ops, link);
            if (!u->name || u->device) continue;
            if (int err = unit_publish(u)) {
                log_printf(KERN_WARNING "event units: %s not published (%d)\n", u->name, err);
                rc = err;
            }
        }
    }
    mutex_release(&units_mutex);
    return rc;
}

#if !KERN_IMAGE
void unit_bus_stop() {
    mutex_acquire(&units_mutex);
    // Devices leave before their bus does. The units stay registered, so a later unit_bus_start
    // can publish them again.
    list_for_each(n, &pmc_units) unit_unpublish(container_of(n, pmc_unit_ops, link));
    if (unit_bus_running) device_bus_unregister(&unit_bus);
    unit_bus_running = false;
    mutex_release(&units_mutex);
}
#endif

// The CPU number is not checked and must be below max_cpus. Units that share a context kind get
// the same pointer.
pmc_cpu_context* cpu_context_of(pmc_unit_ops* unit, int cpu) { return &unit->cpu_contexts[cpu]; }

}  // namespace kern
