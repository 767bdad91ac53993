// Debug caches: guard bytes around objects, owner records, and the checks that find and repair
// overwrites. Objects of a debug cache never sit on per-CPU slabs: each allocation and free
// goes through here under the node's list lock.
//
//   object | red zone (to inuse) | free pointer (if separate) | 2 owner records | padding
//
// A free object is free poison with end poison in its last byte and the inactive red zone; an
// allocated one carries the active red zone.
#include "memory/objects/slab_debug.h"

#include <initializer_list>

#include "base/hw.h"
#include "base/lib/bitmap_format.h"
#include "base/lib/boot_option.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/objects/slab_internal.h"
#include "sched/core/run_queue.h"
#include "x86/entry/traps.h"

namespace kern {

// Caches pick up the boot flags kept here through slab_debug_flags_for, and those flags decide
// which guard regions exist around an object. Slab and object set-up write the patterns;
// slab_debug_alloc and slab_debug_free then check them, change the object's state and move its
// slab between the partial and full lists of the node. The checks share one pattern: report,
// repair in place, return false. Slab counts, free list links and list membership change together,
// so these paths hold the node's list_lock while they work on them.
const char* slab_debug_name;
u32 slab_debug_boot_flags;
// Counts report headings, so one fault that passes through several checks can add more than one.
u32 slab_debug_reports;

namespace {

// The three fill values differ from each other and from both red zone values, so a dump shows
// which region a stray byte came from.
constexpr u8 poison_free = 0x6b;
constexpr u8 poison_end = 0xa5;
constexpr u8 poison_pad = 0x5a;

char* slab_start(page_record* page) { return static_cast<char*>(page_address(page)); }
// The reserved bytes at the end of the block belong to neither objects nor padding, so size and
// padding calculations must start from this value.
u32 slab_bytes(const slab_cache_record* s, page_record* page) {
    return (u32(page_size) << compound_order(page)) - s->reserved;
}
// A nonzero offset means the free pointer lies outside the object, and the owner records start
// after its 4 bytes. With offset 64 they start at 68; with offset 0 they start directly at inuse.
u32 track_offset(const slab_cache_record* s) { return s->offset ? s->offset + 4 : s->inuse; }
// First byte after the metadata; from here to s->size is padding. Records starting at 68 end at 68
// + 2 * 80 = 228, or at 68 when owner records are off.
u32 metadata_end(const slab_cache_record* s) {
    return track_offset(s) + ((s->flags & slab_store_user) ? 2 * u32(sizeof(owner_track_record)) : 0);
}
// Record 0 is the allocation and record 1 the free, 80 bytes further on. Call it only for a cache
// with slab_store_user, since otherwise the address falls in padding or the next object.
owner_track_record* track_of(const slab_cache_record* s, void* object, int which) {
    return reinterpret_cast<owner_track_record*>(static_cast<char*>(object) + track_offset(s)) + which;
}

void report_heading(const slab_cache_record* s, const char* msg) {
    slab_debug_reports++;
    log_printf(KERN_ERR "=============================================\n");
    log_printf(KERN_ERR "cache %s: %s\n", s->name, msg);
    log_printf(KERN_ERR "---------------------------------------------\n");
}

void hex_dump(const char* label, const u8* p, u32 len) {
    for (u32 i = 0; i < len; i += 16) {
        // A full row needs 16 * 3 = 48 characters and the terminator, which fits.
        char line[80];
        u32 n = 0;
        for (u32 j = 0; j < 16 && i + j < len; j++) {
            static const char hex[] = "0123456789abcdef";
            line[n++] = hex[p[i + j] >> 4];
            line[n++] = hex[p[i + j] & 15];
            line[n++] = ' ';
        }
        line[n] = 0;
        log_printf(KERN_ERR "%s %p: %s\n", label, static_cast<const void*>(p + i), line);
    }
}

void object_report(const slab_cache_record* s, page_record* page, void* object) {
    if (s->flags & slab_store_user) {
        static const char* const labels[] = {"allocated", "freed"};
        for (int w = 0; w < 2; w++) {
            owner_track_record* t = track_of(s, object, w);
            // track_set leaves a zeroed record when it has no caller, so an object that was never
            // freed shows no "freed" part.
            if (!t->caller) continue;
            // Unsigned subtraction keeps the age right across a wrap of the 32-bit tick value:
            // when 0xfffffff0 and now 0x10 give 32.
            log_printf(KERN_ERR "%s by %p age=%u cpu=%u pid=%u\n", labels[w], t->caller,
                       u32(tick_count_read()) - t->when, t->cpu, t->pid);
            for (void* ret : t->stack)
                if (ret) log_printf(KERN_ERR "\t%p\n", ret);
        }
    }
    char* base = slab_start(page);
    log_printf(KERN_ERR "object %p @offset=%u free pointer=%p\n", object, u32(static_cast<char*>(object) - base),
               free_pointer(s, object));
    u8* o = static_cast<u8*>(object);
    // Shows up to 16 bytes in front of the object, clipped at the slab start: an object at offset
    // 8 shows 8 bytes, and the first object shows none.
    if (o > reinterpret_cast<u8*>(base)) hex_dump("bytes before", o - (o - reinterpret_cast<u8*>(base) < 16 ? o - reinterpret_cast<u8*>(base) : 16), o - reinterpret_cast<u8*>(base) < 16 ? u32(o - reinterpret_cast<u8*>(base)) : 16);
    hex_dump("object", o, s->object_size < 64 ? s->object_size : 64);
    if (s->flags & slab_red_zone) hex_dump("red zone", o + s->object_size, s->inuse - s->object_size);
    dump_call_stack();
}

// Bytes [start, start + len) must all be `value`: otherwise report the wrong run, restore it.
bool check_bytes(const slab_cache_record* s, page_record* page, void* object, const char* what, u8* start,
                 u8 value, u32 len) {
    // The run goes from the first wrong byte to just past the last wrong one, and may hold good
    // bytes between them. With bytes 2 and 5 of 8 wrong, first is 2 and last is 6, so bytes 2 to 5
    // are reported and rewritten. A zero len passes at once.
    u32 first = 0;
    while (first < len && start[first] == value) first++;
    if (first == len) return true;
    u32 last = len;
    while (last > first && start[last - 1] == value) last--;
    report_heading(s, "bytes overwritten");
    log_printf(KERN_ERR "%s overwritten: %p-%p found %#x expected %#x\n", what, static_cast<void*>(start + first),
               static_cast<void*>(start + last - 1), start[first], value);
    // The dump has to come before the memset, or it would show the repaired bytes instead of the
    // damage. A null object means the region belongs to the slab as a whole.
    if (object) object_report(s, page, object);
    memset(start + first, value, last - first);
    log_printf(KERN_ERR "cache %s: restored %p-%p\n", s->name, static_cast<void*>(start + first),
               static_cast<void*>(start + last - 1));
    // The result stays false after the repair; the caller decides whether the damage matters, and
    // a second check of the same bytes would pass.
    return false;
}

// Writes the pattern for the state the object is entering; value is the red zone byte of that
// state. The poison goes in on allocation too, so a new object holds 0x6b bytes instead of its old
// contents.
void init_object(const slab_cache_record* s, void* object, u8 value) {
    u8* p = static_cast<u8*>(object);
    if (s->flags & slab_poison_internal) {
        memset(p, poison_free, s->object_size - 1);
        p[s->object_size - 1] = poison_end;
    }
    if (s->flags & slab_red_zone) memset(p + s->object_size, value, s->inuse - s->object_size);
}

// Fills one owner record. A null caller just clears it, which is how a fresh object starts with no
// history.
void track_set(const slab_cache_record* s, void* object, int which, void* caller) {
    if (!(s->flags & slab_store_user)) return;
    owner_track_record* t = track_of(s, object, which);
    memset(t, 0, sizeof(*t));
    if (!caller) return;
    // The stack from the allocation or free site outwards: the frames of the allocator itself
    // (up to the caller's return address) are dropped.
    constexpr u32 room = 16 + 8;
    // Captures 24 frames to keep 16, which leaves room for 8 allocator frames that are skipped
    // below.
    void* frames[room];
    u32 n = call_stack_capture(frames, room, 0);
    u32 from = 0;
    while (from < n && frames[from] != caller) from++;
    // If the caller is not among the captured frames, the trace is kept from its innermost frame
    // instead of being dropped.
    if (from == n) from = 0;
    for (u32 i = 0; i < 16 && from + i < n; i++) t->stack[i] = frames[from + i];
    t->caller = caller;
    t->cpu = u32(this_cpu_id());
    task_record* task = current_task();
    t->pid = task ? u32(task->id_number) : 0;
    t->when = u32(tick_count_read());
}

// page->index holds the address of the first free object as a 32-bit number, and 0 means that
// nothing is free.
u32 page_freelist_load(page_record* page) { return __atomic_load_n(&page->index, __ATOMIC_ACQUIRE); }

}  // namespace

namespace {

// slab_debug_name points into this buffer after parsing, so it must outlive the parser's local
// copy.
char slab_debug_prefix[32];

struct debug_letter {
    char letter;
    u32 flag;
};
constexpr debug_letter debug_letters[] = {
    {'c', slab_consistency_checks}, {'r', slab_red_zone}, {'p', slab_poison},
    {'o', slab_store_user},         {'t', slab_trace},
};

// "letters[,prefix]": the flags, and at most one cache-name prefix of 1..31 characters.
int debug_option_read(const char* v, u32 len, u32* flags, char* prefix) {
    u32 i = 0, f = 0;
    for (; i < len && v[i] != ','; i++) {
        u32 bit = 0;
        for (const debug_letter& d : debug_letters)
            if (d.letter == v[i]) bit = d.flag;
        // One unknown letter rejects the whole value, so a typing error cannot switch on half of
        // the requested checks.
        if (!bit) return -einval;
        f |= bit;
    }
    // No letters at all is an error, so ",kmalloc" is refused.
    if (!f) return -einval;
    prefix[0] = 0;
    if (i < len) {
        u32 n = len - i - 1;
        // A comma with nothing after it is refused, and so are 32 characters or more, because the
        // terminator needs the last byte.
        if (n == 0 || n >= sizeof slab_debug_prefix) return -einval;
        memcpy(prefix, v + i + 1, n);
        prefix[n] = 0;
    }
    *flags = f;
    return 0;
}

}  // namespace

void slab_debug_options_parse(const char* line, size_t max) {
    u32 len = 0;
    const char* v = boot_option_value(line, max, "slab_debug", &len);
    if (!v) return;
    u32 flags;
    // Parsing goes into locals because prefix may already be written when an error is found; the
    // globals change only after success.
    char prefix[sizeof slab_debug_prefix];
    if (debug_option_read(v, len, &flags, prefix)) {
        log_printf(KERN_NOTICE "slab_debug=%.*s: not letters of \"crpot\" with an optional ,prefix of at most "
                               "31 characters; ignored\n", int(len < 64 ? len : 64), v);
        return;
    }
    memcpy(slab_debug_prefix, prefix, sizeof prefix);
    // A null name stands for every cache, and slab_debug_flags_for relies on that.
    slab_debug_name = prefix[0] ? slab_debug_prefix : nullptr;
    slab_debug_boot_flags = flags;
    log_printf(KERN_INFO "slab debugging: flags %#x for %s%s\n", flags,
               prefix[0] ? "caches whose names start with " : "every cache", prefix);
}

// Adds the boot flags to those the cache asked for and removes none. With the prefix "kmalloc",
// "kmalloc-64" gets them; a cache without a name does not match a prefix.
u32 slab_debug_flags_for(u32 flags, const char* name) {
    if (slab_debug_name && (!name || strncmp(name, slab_debug_name, strlen(slab_debug_name))))
        return flags;
    return flags | slab_debug_boot_flags;
}

// A pointer is valid if it is the exact start of an object slot in this slab. Null passes because
// it ends a free list. With size 96, base + 192 is accepted and base + 200 is not, since the
// remainder is 8.
bool slab_valid_pointer(const slab_cache_record* s, page_record* page, const void* p) {
    if (!p) return true;
    char* base = slab_start(page);
    const char* c = static_cast<const char*>(p);
    u32 objects = counters_objects(u32(page->map_count));
    if (c < base || c >= base + objects * s->size) return false;
    return (c - base) % s->size == 0;
}

// Checks the slab as a whole before its objects are looked at; the counts verified here bound the
// pointer checks that follow.
bool slab_check(const slab_cache_record* s, page_record* page) {
    // This test comes first because map_count is read as packed slab counts only on a slab page.
    if (!page_flag_test(page, pg_slab)) {
        report_heading(s, "not a slab page");
        return false;
    }
    u32 c = u32(page->map_count);
    u32 max = slab_bytes(s, page) / s->size;
    if (counters_objects(c) > max || counters_inuse(c) > counters_objects(c)) {
        report_heading(s, "slab counts out of range");
        log_printf(KERN_ERR "page %p objects %u inuse %u max %u\n", static_cast<void*>(page), counters_objects(c),
                   counters_inuse(c), max);
        return false;
    }
    if (s->flags & slab_poison) {
        // Bytes left over after the last whole object. A 4096-byte slab of 96-byte objects holds
        // 42, which take 4032 bytes, so the tail is 64 bytes.
        u32 tail = slab_bytes(s, page) % s->size;
        u8* start = reinterpret_cast<u8*>(slab_start(page)) + slab_bytes(s, page) - tail;
        if (!check_bytes(s, page, nullptr, "slab padding", start, poison_pad, tail)) return false;
    }
    return true;
}

// Compares an object with the state named by value, the red zone byte expected of it. A damaged
// red zone, poison or free pointer gives false; damaged padding is only reported and restored.
bool slab_object_check(const slab_cache_record* s, page_record* page, void* object, u8 value) {
    u8* p = static_cast<u8*>(object);
    if (s->flags & slab_red_zone) {
        if (!check_bytes(s, page, object, "red zone", p + s->object_size, value, s->inuse - s->object_size))
            return false;
    } else if ((s->flags & slab_poison) && s->inuse > s->object_size) {
        // The result is dropped on purpose: alignment bytes hold no object data or link, so damage
        // there does not fail the object.
        check_bytes(s, page, object, "alignment padding", p + s->object_size, poison_pad, s->inuse - s->object_size);
    }
    if (s->flags & slab_poison) {
        // Poison is compared only for a free object, since the owner of an allocated one may have
        // written any data there.
        if (value != slab_red_active && (s->flags & slab_poison_internal)) {
            if (!check_bytes(s, page, object, "poison", p, poison_free, s->object_size - 1) ||
                !check_bytes(s, page, object, "end poison", p + s->object_size - 1, poison_end, 1))
                return false;
        }
        u32 end = metadata_end(s);
        if (end < s->size) check_bytes(s, page, object, "object padding", p + end, poison_pad, s->size - end);
    }
    // With offset 0 the free pointer shares its bytes with the object, so in an allocated object
    // they are the user's data and not a link to check.
    if (!s->offset && value == slab_red_active) return true;
    if (!slab_valid_pointer(s, page, free_pointer(s, object))) {
        report_heading(s, "free pointer corrupt");
        object_report(s, page, object);
        free_pointer(s, object) = nullptr;  // the rest of that free list is lost
        return false;
    }
    return true;
}

// Walks the free list looking for search and returns true if it is there, which slab_debug_free
// takes as a double free. With a null search it walks the whole list and returns true. It also
// repairs: a bad link is cut and the counts are corrected to match the walk.
bool slab_free_list_check(const slab_cache_record* s, page_record* page, const void* search) {
    u32 objects = counters_objects(u32(page->map_count));
    void* prev = nullptr;
    void* p = reinterpret_cast<void*>(uptr(page_freelist_load(page)));
    u32 nr = 0;
    // The bound on nr ends the walk even if damaged links form a loop.
    while (p && nr <= objects) {
        if (p == search) return true;
        if (!slab_valid_pointer(s, page, p)) {
            report_heading(s, "free list corrupt");
            if (prev) {
                object_report(s, page, prev);
                // The list is cut after the last good object; whatever followed it can no longer
                // be allocated.
                free_pointer(s, prev) = nullptr;
            } else {
                // The head itself is bad, so nothing on the list can be reached. The list becomes
                // empty and every object is counted as in use, which keeps the counts in step with
                // nr = 0.
                page->index = 0;
                page->map_count = s32(make_counters(objects, objects, u32(page->map_count) & frozen_bit));
            }
            break;
        }
        prev = p;
        p = free_pointer(s, p);
        nr++;
    }
    u32 max = slab_bytes(s, page) / s->size;
    if (max > 32767) max = 32767;
    u32 c = u32(page->map_count);
    // The object count is corrected before the in-use count, which is derived from it.
    if (counters_objects(c) != max) {
        report_heading(s, "wrong object count");
        c = make_counters(counters_inuse(c), max, c & frozen_bit);
    }
    // Objects not found on the free list must be in use: 42 objects with 10 counted free give 32.
    if (counters_inuse(c) != counters_objects(c) - nr) {
        report_heading(s, "wrong in-use count");
        log_printf(KERN_ERR "cache %s: in use %u, counted %u; corrected\n", s->name, counters_inuse(c),
                   counters_objects(c) - nr);
        c = make_counters(counters_objects(c) - nr, counters_objects(c), c & frozen_bit);
    }
    page->map_count = s32(c);
    return search == nullptr;
}

// Follows the list without checking it and only sets bits, so the caller must pass a zeroed map.
void slab_free_map_build(const slab_cache_record* s, page_record* page, u32* map) {
    for (void* p = reinterpret_cast<void*>(uptr(page_freelist_load(page))); p; p = free_pointer(s, p)) {
        u32 i = u32((static_cast<char*>(p) - slab_start(page)) / s->size);
        map[i / 32] |= 1u << (i % 32);
    }
}

bool slab_validate(const slab_cache_record* s, page_record* page) {
    if (!slab_check(s, page)) return false;
    slab_free_list_check(s, page, nullptr);  // afterwards every free pointer lies in the slab
    // Read after the free list check, which may have corrected the count.
    u32 objects = counters_objects(u32(page->map_count));
    u32 map[32768 / 32 / 8] = {};  // objects per slab stay far below 8192
    slab_free_map_build(s, page, map);
    for (u32 i = 0; i < objects && i < sizeof(map) * 8; i++) {
        bool free = map[i / 32] & (1u << (i % 32));
        // The free map decides which state each object is held to; the first object that fails
        // ends the validation of this slab.
        if (!slab_object_check(s, page, slab_start(page) + i * s->size, free ? slab_red_inactive : slab_red_active))
            return false;
    }
    return true;
}

bool slab_object_check_live(const void* object) {
    // Null and the zero-size marker have no page record to look up, so they are turned away before
    // virt_to_page.
    if (uptr(object) <= uptr(zero_size_marker)) return false;
    page_record* page = compound_head(virt_to_page(object));
    // A block outside the slabs has no free list to search and is accepted as it is.
    if (!page_flag_test(page, pg_slab)) return true;
    auto* s = reinterpret_cast<const slab_cache_record*>(page->private_word);
    spinlock_irqsave_guard g(s->node->list_lock);
    // The lock keeps the list still during the walk; the cost grows with the number of free
    // objects in the slab.
    for (void* p = reinterpret_cast<void*>(uptr(page_freelist_load(page))); p; p = free_pointer(s, p)) {
        if (p == object) {
            report_heading(s, "object is free");
            object_report(s, page, const_cast<void*>(object));
            return false;
        }
    }
    return true;
}

// Validates both lists under one hold of the lock, so no slab can change lists and be missed or
// counted twice. Count mismatches are logged and not corrected, and the return value says how many
// slabs were seen, not whether they passed.
int slab_cache_validate(slab_cache_record* s) {
    slab_list_record* n = s->node;
    u32 count = 0, full = 0;
    u32 irq = spinlock_acquire_irqsave(&n->list_lock);
    list_for_each_entry(page, &n->partial, page_record, link) {
        slab_validate(s, page);
        count++;
    }
    if (count != n->nr_partial) log_printf(KERN_ERR "cache %s: %u partial slabs, %u counted\n", s->name, n->nr_partial, count);
    list_for_each_entry(page, &n->full, page_record, link) {
        slab_validate(s, page);
        full++;
    }
    spinlock_release_irqrestore(&n->list_lock, irq);
    if ((s->flags & slab_store_user) && count + full != u32(n->nr_slabs))
        log_printf(KERN_ERR "cache %s: %d slabs, %u counted\n", s->name, n->nr_slabs, count + full);
    return int(count + full);
}

// Set-up and the checked paths.

void slab_debug_slab_setup(slab_cache_record* s, page_record* page, char* start, u32 objects) {
    (void)objects;
    // Fills the whole slab, so it has to run before any object is set up. What the objects do not
    // overwrite remains as the padding that slab_check and slab_object_check compare.
    if (s->flags & slab_poison) memset(start, poison_pad, slab_bytes(s, page));
}

void slab_debug_object_setup(slab_cache_record* s, void* object) {
    if (s->flags & (slab_poison_internal | slab_store_user | slab_red_zone)) {
        init_object(s, object, slab_red_inactive);
        track_set(s, object, 0, nullptr);
        track_set(s, object, 1, nullptr);
    }
}

// Takes the first object of the first partial slab that has one. Each failed attempt goes round
// the loop again, and null comes back only when no new slab can be had.
void* slab_debug_alloc(slab_cache_record* s, allocation_flags flags, void* caller) {
    slab_list_record* n = s->node;
    for (;;) {
        u32 irq = spinlock_acquire_irqsave(&n->list_lock);
        page_record* page = nullptr;
        list_for_each_entry(p, &n->partial, page_record, link) {
            if (page_freelist_load(p)) {
                page = p;
                break;
            }
        }
        if (!page) {
            // The lock is dropped while pages are allocated, but interrupts stay off around
            // slab_new_pages.
            spinlock_release_irqrestore(&n->list_lock, irq);
            irq = irq_save();
            page_record* fresh = slab_new_pages(s, flags);
            irq_restore(irq);
            if (!fresh) return nullptr;
            irq = spinlock_acquire_irqsave(&n->list_lock);
            // Keeps the object count, and sets the slab to nothing in use and not frozen, as the
            // list paths expect.
            fresh->map_count = s32(make_counters(0, counters_objects(u32(fresh->map_count)), false));
            list_add(&fresh->link, &n->partial);
            n->nr_partial++;
            spinlock_release_irqrestore(&n->list_lock, irq);
            // Searches again instead of using the fresh slab directly, because another CPU may
            // have taken its objects once the lock was released.
            continue;
        }
        void* object = reinterpret_cast<void*>(uptr(page_freelist_load(page)));
        // The order matters: the slab counts bound the pointer test, and the pointer must be a
        // real object before its bytes are read.
        if (!slab_check(s, page) || !slab_valid_pointer(s, page, object) ||
            !slab_object_check(s, page, object, slab_red_inactive)) {
            // A slab that fails its checks is abandoned: off the lists, its objects leaked.
            list_del_init(&page->link);
            n->nr_partial--;
            spinlock_release_irqrestore(&n->list_lock, irq);
            log_printf(KERN_ERR "cache %s: slab %p abandoned\n", s->name, static_cast<void*>(page));
            continue;
        }
        // Takes the object off the free list by making its successor the head.
        page->index = u32(uptr(free_pointer(s, object)));
        u32 c = u32(page->map_count);
        page->map_count = s32(make_counters(counters_inuse(c) + 1, counters_objects(c), false));
        // That was the last free object, so the slab moves to the full list and nr_partial drops
        // with it.
        if (!page->index) {
            list_move(&page->link, &n->full);
            n->nr_partial--;
        }
        track_set(s, object, 0, caller);
        init_object(s, object, slab_red_active);
        spinlock_release_irqrestore(&n->list_lock, irq);
        if (s->flags & slab_trace) log_printf(KERN_INFO "cache %s: alloc %p by %p\n", s->name, object, caller);
        return object;
    }
}

// Checks first and changes nothing on the object until all three tests pass; a refused free leaves
// the object as it was. Then it marks the object free, puts it at the head of the list and files
// the slab by its new count.
void slab_debug_free(slab_cache_record* s, page_record* page, void* object, void* caller) {
    slab_list_record* n = s->node;
    u32 irq = spinlock_acquire_irqsave(&n->list_lock);
    const char* refused = nullptr;
    if (!slab_check(s, page)) refused = "bad slab";
    else if (!slab_valid_pointer(s, page, object)) refused = "invalid object pointer";
    else if (slab_free_list_check(s, page, object)) refused = "object already free";
    if (refused) {
        // The lock is released before the refusal is logged and the call stack dumped.
        spinlock_release_irqrestore(&n->list_lock, irq);
        report_heading(s, refused);
        log_printf(KERN_ERR "free of %p by %p refused\n", object, caller);
        dump_call_stack();
        return;
    }
    // An overwritten red zone is reported and restored; the object is then freed as usual.
    slab_object_check(s, page, object, slab_red_active);
    if (s->flags & slab_trace) log_printf(KERN_INFO "cache %s: free %p by %p\n", s->name, object, caller);
    track_set(s, object, 1, caller);
    init_object(s, object, slab_red_inactive);
    // Must be read before the object becomes the head, since afterwards the list is never empty.
    bool was_full = !page_freelist_load(page);
    free_pointer(s, object) = reinterpret_cast<void*>(uptr(page_freelist_load(page)));
    page->index = u32(uptr(object));
    u32 c = u32(page->map_count);
    page->map_count = s32(make_counters(counters_inuse(c) - 1, counters_objects(c), false));
    if (was_full) {
        // A slab that was full joins the tail, so allocation, which searches from the front,
        // reaches the other partial slabs first.
        list_move_tail(&page->link, &n->partial);
        n->nr_partial++;
    }
    bool discard = false;
    // An empty slab is given back only while there are more partial slabs than min_partial. With a
    // minimum of 5, the sixth goes and five stay.
    if (counters_inuse(u32(page->map_count)) == 0 && n->nr_partial > s->min_partial) {
        list_del(&page->link);
        n->nr_partial--;
        discard = true;
    }
    spinlock_release_irqrestore(&n->list_lock, irq);
    // The slab is already off the list, so its pages can be released without the lock.
    if (discard) slab_discard(s, page);
}

// Call-site listing: the allocated objects grouped by the caller their owner record names,
// in a sorted array (binary search per object) that doubles when full.

namespace {

constexpr u32 listing_first_entries = 102;  // one page

// Entries are sorted by caller address with no duplicates. The block has 1 << order pages: at 40
// bytes an entry, 4096 bytes hold 102 and 8192 hold 204.
struct callsite_listing {
    callsite_entry* entries;
    u32 count;
    u32 max;
    u32 order;
};

// The first array may sleep for its page; doubling happens under the node's list lock.
bool listing_grow(callsite_listing* l) {
    u32 order = l->entries ? l->order + 1 : 0;
    page_record* page = pages_alloc((l->entries ? alloc_atomic : alloc_kernel) | alloc_no_warn, order);
    // Returns before touching the listing, so a failed doubling keeps the entries collected so
    // far.
    if (!page) return false;
    auto* e = static_cast<callsite_entry*>(page_address(page));
    if (l->entries) {
        memcpy(e, l->entries, l->count * sizeof(callsite_entry));
        pages_free_block(virt_to_page(l->entries), l->order);
    }
    l->entries = e;
    l->order = order;
    l->max = (page_size << order) / u32(sizeof(callsite_entry));
    return true;
}

// False when the array could not grow: collecting stops.
bool listing_add(callsite_listing* l, const owner_track_record* t, u32 now) {
    u32 lo = 0, hi = l->count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (l->entries[mid].caller == t->caller) {
            callsite_entry* e = &l->entries[mid];
            e->count++;
            // A record without a time still counts as an object but does not affect the ages, pids
            // or CPUs of an existing entry.
            if (t->when) {
                u32 age = now - t->when;
                e->sum_age += age;
                if (age < e->min_age) e->min_age = age;
                if (age > e->max_age) e->max_age = age;
                if (t->pid < e->min_pid) e->min_pid = t->pid;
                if (t->pid > e->max_pid) e->max_pid = t->pid;
                // CPU numbers share the 32 bits, so CPU 34 would set bit 2.
                e->cpus |= 1u << (t->cpu % 32);
            }
            return true;
        }
        if (uptr(t->caller) < uptr(l->entries[mid].caller))
            hi = mid;
        else
            lo = mid + 1;
    }
    if (l->count == l->max && !listing_grow(l)) return false;
    // Taken after the growth step, which may have moved the array; the tail then shifts up one
    // place to open the gap.
    callsite_entry* e = &l->entries[lo];
    memmove(e + 1, e, (l->count - lo) * sizeof(callsite_entry));
    l->count++;
    u32 age = now - t->when;
    *e = {1, t->caller, age, age, age, t->pid, t->pid, 1u << (t->cpu % 32), 1};
    return true;
}

}  // namespace

int slab_callsite_list(slab_cache_record* s, char* buf, int which, bool show_addresses) {
    constexpr u32 text_size = 4096;
    if (!(s->flags & slab_store_user)) return -enosys;
    callsite_listing l = {};
    // One bit per object of the largest layout, rounded up to whole words: 42 objects need 2
    // words, or 8 bytes.
    u32 map_bytes = (layout_objects(s->max_layout) + 31) / 32 * 4;
    u32* map = static_cast<u32*>(sized_alloc(map_bytes, alloc_kernel));
    if (!map || !listing_grow(&l)) {
        object_free(map);
        return snprintf(buf, text_size, "Out of memory\n");
    }
    slab_cache_flush_all(s);
    u32 now = u32(tick_count_read());
    slab_list_record* n = s->node;
    {
        spinlock_irqsave_guard g(n->list_lock);
        // Set when the array cannot grow. It ends the object loop and both list walks, and the
        // entries gathered until then are still printed.
        bool full = false;
        for (list_node* head : {&n->partial, &n->full}) {
            list_for_each_entry(page, head, page_record, link) {
                if (full) break;
                memset(map, 0, map_bytes);
                slab_free_map_build(s, page, map);
                u32 objects = slab_total_count(page);
                for (u32 i = 0; i < objects && !full; i++) {
                    // A set bit means the object is free; its records describe past use and are
                    // left out.
                    if (map[i / 32] & (1u << (i % 32))) continue;
                    full = !listing_add(&l, track_of(s, slab_start(page) + i * s->size, which), now);
                }
            }
        }
    }
    object_free(map);
    int len = 0;
    // Clearing the lowest set bit leaves something only if two or more CPUs are online: 0101
    // leaves 0100, while 0001 leaves 0.
    bool several_cpus = (cpu_online_word & (cpu_online_word - 1)) != 0;
    // A line is begun only while at most 3773 of the 4096 bytes are used, so a long listing ends
    // early with whole lines.
    for (u32 i = 0; i < l.count && len <= 3773; i++) {
        const callsite_entry* e = &l.entries[i];
        len += snprintf(buf + len, text_size - u32(len), "%7u ", e->count);
        char name[64];
        if (!e->caller)
            len += snprintf(buf + len, text_size - u32(len), "<not-available>");
        else if (!show_addresses)
            len += snprintf(buf + len, text_size - u32(len), "0x00000000");
        else if (symbol_text_lookup && symbol_text_lookup(u32(uptr(e->caller)), name, sizeof name))
            len += snprintf(buf + len, text_size - u32(len), "%s", name);
        else
            len += snprintf(buf + len, text_size - u32(len), "0x%08x", unsigned(uptr(e->caller)));
        if (e->min_age != e->max_age)
            len += snprintf(buf + len, text_size - u32(len), " age=%u/%llu/%u", e->min_age,
                            static_cast<unsigned long long>(e->sum_age / e->count), e->max_age);
        else
            len += snprintf(buf + len, text_size - u32(len), " age=%u", e->min_age);
        if (e->min_pid != e->max_pid)
            len += snprintf(buf + len, text_size - u32(len), " pid=%u-%u", e->min_pid, e->max_pid);
        else
            len += snprintf(buf + len, text_size - u32(len), " pid=%u", e->min_pid);
        if (several_cpus && len <= 4035) {
            unsigned long cpus = e->cpus;
            char list[32];
            bitmap_format_list(list, sizeof list, &cpus, max_cpus);
            len += snprintf(buf + len, text_size - u32(len), " cpus=%s", list);
        }
        len += snprintf(buf + len, text_size - u32(len), "\n");
        // snprintf returns the length it wanted, not what it stored, so the result is held below
        // the buffer size.
        if (len >= int(text_size)) len = int(text_size) - 1;
    }
    pages_free_block(virt_to_page(l.entries), l.order);
    // The array exists even when nothing was collected, so it is freed first and the empty case is
    // told by the count.
    if (!l.count) len = snprintf(buf, text_size, "No data\n");
    return len;
}

}  // namespace kern
