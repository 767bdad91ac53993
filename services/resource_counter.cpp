// Hierarchical resource counters: charges walk from a counter to the top, one lock at a time,
// with interrupts off for the whole walk.
#include "services/resource_counter.h"

#include "base/assertion.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "core/log/warn.h"
#include "vfs/objects/simple_fs.h"

namespace kern {

namespace {

constexpr u64 limit_granule = 4096;

// The member a control file names; an index past the record is a caller's bug.
u64* member_of(resource_counter* c, int member) {
    switch (member) {
    case resource_usage: return &c->usage;
    case resource_max_usage: return &c->max_usage;
    case resource_limit: return reinterpret_cast<u64*>(&c->limit);
    case resource_soft_limit: return reinterpret_cast<u64*>(&c->soft_limit);
    case resource_failcnt: return &c->failcnt;
    }
    KERN_ASSERT(false);
}

bool member_is_signed(int member) { return member == resource_limit || member == resource_soft_limit; }

// Whole text of decimal digits, at least one, no sign, nothing after; false on overflow too.
bool decimal_whole(const char* s, u64* value) {
    u64 v = 0;
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
        unsigned d = unsigned(*s - '0');
        if (v > (~u64(0) - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

}  // namespace

void resource_counter_init(resource_counter* counter, resource_counter* parent) {
    spinlock_init(&counter->lock, "resource_counter");
    counter->limit = resource_max;
    counter->soft_limit = resource_max;
    counter->parent = parent;
}

int resource_counter_charge_locked(resource_counter* counter, unsigned long amount) {
    // Limits are never negative (writes keep them within 0..resource_max); compared this way
    // usage + amount cannot wrap, and a limit written below the usage refuses everything.
    u64 limit = u64(counter->limit);
    if (counter->usage > limit || amount > limit - counter->usage) {
        counter->failcnt++;
        return -enomem;
    }
    counter->usage += amount;
    if (counter->usage > counter->max_usage) counter->max_usage = counter->usage;
    return 0;
}

int resource_counter_charge(resource_counter* counter, unsigned long amount, resource_counter** failing) {
    *failing = nullptr;
    irq_guard irqs;
    resource_counter* c = counter;
    for (; c; c = c->parent) {
        spinlock_acquire(&c->lock);
        int r = resource_counter_charge_locked(c, amount);
        spinlock_release(&c->lock);
        if (r) break;
    }
    if (!c) return 0;
    // Undo what this walk added below the refusing counter, and nothing else.
    *failing = c;
    for (resource_counter* u = counter; u != c; u = u->parent) {
        spinlock_acquire(&u->lock);
        resource_counter_uncharge_locked(u, amount);
        spinlock_release(&u->lock);
    }
    return -enomem;
}

int resource_counter_charge_nofail(resource_counter* counter, unsigned long amount, resource_counter** failing) {
    *failing = nullptr;
    int result = 0;
    irq_guard irqs;
    for (resource_counter* c = counter; c; c = c->parent) {
        spinlock_acquire(&c->lock);
        if (resource_counter_charge_locked(c, amount)) {
            c->usage += amount;
            if (!*failing) *failing = c;
            result = -enomem;
        }
        spinlock_release(&c->lock);
    }
    return result;
}

void resource_counter_uncharge_locked(resource_counter* counter, unsigned long amount) {
    if (KERN_WARN_IF(counter->usage < amount)) amount = static_cast<unsigned long>(counter->usage);
    counter->usage -= amount;
}

void resource_counter_uncharge(resource_counter* counter, unsigned long amount) {
    irq_guard irqs;
    for (resource_counter* c = counter; c; c = c->parent) {
        spinlock_acquire(&c->lock);
        resource_counter_uncharge_locked(c, amount);
        spinlock_release(&c->lock);
    }
}

u64 resource_counter_read(resource_counter* counter, int member) {
    u64* m = member_of(counter, member);
    spinlock_irqsave_guard g(counter->lock);
    return *m;
}

long resource_counter_read_u64(resource_counter* counter, int member, void* user_buffer, u32 count,
                               s64* position, resource_format_fn format) {
    // Under the lock: a 64-bit member is two words here, and a charge may be between them.
    u64 value = resource_counter_read(counter, member);
    char text[64];
    int len = format ? format(value, text) : snprintf(text, sizeof text, "%llu\n", value);
    if (len < 0) len = 0;
    if (len > int(sizeof text)) len = int(sizeof text);
    return buffer_copy_to_user(user_buffer, count, position, text, u32(len));
}

int resource_counter_write(resource_counter* counter, int member, const char* text, resource_parse_fn parse) {
    u64 value;
    if (parse) {
        if (parse(text, &value)) return -einval;
    } else if (!decimal_whole(text, &value)) {
        return -einval;
    }
    u64* m = member_of(counter, member);
    // A limit is signed: past resource_max it would read as negative and refuse every charge.
    if (member_is_signed(member) && value > u64(resource_max)) value = u64(resource_max);
    spinlock_irqsave_guard g(counter->lock);
    *m = value;
    return 0;
}

int resource_limit_parse(const char* text, u64* value) {
    if (*text == '-') {
        u64 v;
        if (!decimal_whole(text + 1, &v) || v != 1) return -einval;
        *value = u64(resource_max);
        return 0;
    }
    u64 v;
    const char* end;
    // A multiply past 64 bits is refused by the size parser; the round-up must not wrap either.
    if (parse_size_suffix(text, &v, &end) || *end) return -einval;
    if (v > ~u64(0) - (limit_granule - 1)) return -einval;
    v = (v + limit_granule - 1) & ~(limit_granule - 1);
    *value = v > u64(resource_max) ? u64(resource_max) : v;
    return 0;
}

}  // namespace kern
