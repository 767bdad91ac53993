// The attribute files of object caches (one directory per cache once the kernel-object file
// system exists) and the slab information text. Reads print one value and a newline; writes
// parse a decimal or test for "1".
#include "memory/objects/slab_attr.h"

#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "memory/objects/listing_access.h"
#include "memory/objects/slab_debug.h"
#include "memory/objects/slab_internal.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Backs each attribute name with functions that print or change one property of a cache.
// slab_attribute_find looks up the table entry, then slab_attr_show or slab_attr_store calls its
// handler, refusing a direction the entry lacks; a store handler gets a terminated copy of the
// text. Stores that alter the layout work it out on a trial record and copy it over only on
// success, so a refused write leaves the old layout in force. Statistics are counted afresh at
// each read from the node's counters, its partial list under the list lock, and the per-CPU
// records.
constexpr u32 page_text = 4096;
// order_store accepts 0 to 3, the same top order calculate_order tries first; with 4096-byte pages
// order 3 is a slab of 32768 bytes.
constexpr u32 slab_max_order_allowed = 3;

int show_u(char* buf, u64 v) { return snprintf(buf, page_text, "%llu\n", static_cast<unsigned long long>(v)); }
// Looks at the first character alone: "1\n" and "10" both count as set, and an empty write does
// not.
bool is_one(const char* buf, size_t len) { return len && buf[0] == '1'; }

// What slab_stats_show counts: which lists, and what of each slab.
constexpr u32 st_slabs = 1, st_total = 2, st_objects = 4, st_partial = 8, st_partial_objects = 16, st_cpu = 32;

// Each caller passes a single st_ bit, and v ends up as that one figure.
int slab_stats_show(slab_cache_record* s, char* buf, u32 what) {
    slab_list_record* n = s->node;
    u64 v = 0;
    if (what & st_slabs) v = u64(__atomic_load_n(&n->nr_slabs, __ATOMIC_RELAXED));
    if (what & st_total) v = u64(__atomic_load_n(&n->total_objects, __ATOMIC_RELAXED));
    if (what & (st_objects | st_partial | st_partial_objects)) {
        u64 free = 0, inuse = 0;
        {
            // The lock keeps slabs from joining or leaving the partial list during the walk; the
            // totals are atomics and are read without it.
            spinlock_irqsave_guard g(n->list_lock);
            list_for_each_entry(page, &n->partial, page_record, link) {
                free += slab_free_count(page);
                inuse += slab_inuse_count(page);
            }
        }
        // Only free objects on the node's partial list are subtracted, so a slab held by a CPU
        // counts as fully in use. With 30 objects in total and 4 free on the partial list this
        // gives 26.
        if (what & st_objects) v = u64(__atomic_load_n(&n->total_objects, __ATOMIC_RELAXED)) - free;
        if (what & st_partial) v = n->nr_partial;
        if (what & st_partial_objects) v = inuse;
    }
    if (what & st_cpu) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            cpu_slab_record* c = per_cpu_ptr(s->cpu_slab, cpu);
            if (c->node < 0) continue;
            if (c->page) v++;
            // Per-CPU partial slabs form a plain null-ended chain: link.next holds the next
            // page_record itself, not a list node, hence the cast.
            for (page_record* p = c->partial; p; p = reinterpret_cast<page_record*>(p->link.next)) v += slab_free_count(p);
        }
    }
    return show_u(buf, v);
}

// The flush has to come first, because slabs still held by CPUs are not on the node's list for the
// shrink to release. Empty slabs are then gone, and whatever nr_slabs still counts keeps the cache
// busy.
bool cache_holds_objects(slab_cache_record* s) {
    slab_cache_flush_all(s);
    slab_cache_shrink(s);
    return __atomic_load_n(&s->node->nr_slabs, __ATOMIC_RELAXED) > 0;
}

// A new layout is worked out on a copy and only a usable one is taken over.
void layout_apply(slab_cache_record* s, const slab_cache_record& t) {
    // Only the flags and layout fields are taken. The node record, per-CPU records, list link and
    // reference count stay those of the live cache, since the trial copy may hold stale values of
    // them.
    s->flags = t.flags;
    s->inuse = t.inuse;
    s->offset = t.offset;
    s->align = t.align;
    s->size = t.size;
    s->alloc_flags = t.alloc_flags;
    s->layout = t.layout;
    s->min_layout = t.min_layout;
    s->max_layout = t.max_layout;
}

// A debug flag changes the paths objects take: only for a cache that holds none.
int store_debug_flag(slab_cache_record* s, const char* buf, size_t len, u32 flag, bool relayout) {
    if (cache_holds_objects(s)) return -ebusy;
    slab_cache_record trial = *s;
    if (is_one(buf, len)) {
        trial.flags |= flag;
        // Clearing a debug flag later does not bring this bit back; only slab_cache_setup sets it.
        trial.flags &= ~slab_cmpxchg_double;
    } else {
        trial.flags &= ~flag;
    }
    // The -1 lets calculate_order choose the slab order again, so an order written earlier through
    // order_store is not kept across a relayout.
    if (relayout && !slab_cache_sizes_compute(&trial, -1)) return -einval;
    layout_apply(s, trial);
    // A cache with debug flags keeps no per-CPU partial slabs, a rule cpu_partial_store enforces
    // as well. The limit stays 0 after the flag is cleared, until a new one is written.
    if (s->flags & slab_debug_flags) s->cpu_partial = 0;
    return int(len);
}

// Every expression is widened to u64 for show_u; the double negation turns a flag mask into 0 or
// 1.
#define SHOW(fn, expr) \
    int fn(slab_cache_record* s, char* buf) { return show_u(buf, (expr)); }
SHOW(size_show, s->size)
SHOW(object_size_show, s->object_size)
SHOW(objs_per_slab_show, layout_objects(s->layout))
SHOW(order_show, layout_order(s->layout))
SHOW(min_partial_show, s->min_partial)
SHOW(cpu_partial_show, s->cpu_partial)
SHOW(aliases_show, u32(s->refcount - 1))
SHOW(align_show, s->align)
SHOW(reserved_show, s->reserved)
SHOW(dma_show, !!(s->flags & slab_cache_dma))
SHOW(hwcache_show, !!(s->flags & slab_hwcache_align))
SHOW(rcu_show, !!(s->flags & slab_destroy_by_rcu))
SHOW(reclaim_show, !!(s->flags & slab_reclaim_account))
SHOW(sanity_show, !!(s->flags & slab_consistency_checks))
SHOW(trace_show, !!(s->flags & slab_trace))
SHOW(red_zone_show, !!(s->flags & slab_red_zone))
SHOW(poison_show, !!(s->flags & slab_poison))
SHOW(store_user_show, !!(s->flags & slab_store_user))
#undef SHOW

int ctor_show(slab_cache_record* s, char* buf) {
    // Without a constructor the read is empty, not even a newline.
    if (!s->ctor) return 0;
    // The address is printed as zero unless the listing may show addresses, so a reader still
    // learns that a constructor exists.
    return snprintf(buf, page_text, "0x%08x\n", listing_shows_addresses() ? u32(uptr(s->ctor)) : 0u);
}
int slabs_show(slab_cache_record* s, char* buf) { return slab_stats_show(s, buf, st_slabs); }
int total_objects_show(slab_cache_record* s, char* buf) { return slab_stats_show(s, buf, st_total); }
int objects_show(slab_cache_record* s, char* buf) { return slab_stats_show(s, buf, st_objects); }
int partial_show(slab_cache_record* s, char* buf) { return slab_stats_show(s, buf, st_partial); }
int objects_partial_show(slab_cache_record* s, char* buf) { return slab_stats_show(s, buf, st_partial_objects); }
int cpu_slabs_show(slab_cache_record* s, char* buf) { return slab_stats_show(s, buf, st_cpu); }
// The first pass gives the totals and the second a part for each CPU that has partial slabs. With
// two slabs of 4 free objects on CPU 0 and one such slab on CPU 1 the text is "12(3) C0=8(2)
// C1=4(1)".
int slabs_cpu_partial_show(slab_cache_record* s, char* buf) {
    u32 objects = 0, slabs = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        for (page_record* p = per_cpu_ptr(s->cpu_slab, cpu)->partial; p; p = reinterpret_cast<page_record*>(p->link.next))
            objects += slab_free_count(p), slabs++;
    int len = snprintf(buf, page_text, "%u(%u)", objects, slabs);
    for (int cpu = 0; cpu < max_cpus && len < int(page_text) - 20; cpu++) {
        u32 o = 0, n = 0;
        for (page_record* p = per_cpu_ptr(s->cpu_slab, cpu)->partial; p; p = reinterpret_cast<page_record*>(p->link.next))
            o += slab_free_count(p), n++;
        if (n) len += snprintf(buf + len, page_text - u32(len), " C%d=%u(%u)", cpu, o, n);
    }
    return len + snprintf(buf + len, page_text - u32(len), "\n");
}
int alloc_calls_show(slab_cache_record* s, char* buf) {
    return slab_callsite_list(s, buf, 0, listing_shows_addresses());
}
int free_calls_show(slab_cache_record* s, char* buf) {
    return slab_callsite_list(s, buf, 1, listing_shows_addresses());
}

int order_store(slab_cache_record* s, const char* buf, size_t len) {
    u32 order;
    // A nonzero result from parse_uint32 means the text was not a number, and order is then not
    // looked at.
    if (parse_uint32(buf, 10, &order) || order > slab_max_order_allowed) return -einval;
    // A layout that holds no object is refused with the old one kept whole.
    slab_cache_record trial = *s;
    if (!slab_cache_sizes_compute(&trial, int(order))) return -einval;
    layout_apply(s, trial);
    return int(len);
}
int min_partial_store(slab_cache_record* s, const char* buf, size_t len) {
    u32 v;
    if (parse_uint32(buf, 10, &v)) return -einval;
    // Clamped to the range slab_cache_setup uses: 2 becomes 5, 7 stays 7 and 50 becomes 10,
    // without an error.
    s->min_partial = v < 5 ? 5 : v > 10 ? 10 : v;
    return int(len);
}
int cpu_partial_store(slab_cache_record* s, const char* buf, size_t len) {
    u32 v;
    if (parse_uint32(buf, 10, &v)) return -einval;
    if (v && (s->flags & slab_debug_flags)) return -einval;
    s->cpu_partial = v;
    // Flushing after the new limit is stored keeps slabs gathered under the old one from staying
    // with the CPUs.
    slab_cache_flush_all(s);
    return int(len);
}
int reclaim_store(slab_cache_record* s, const char* buf, size_t len) {
    // This changes the flag alone. New slabs see it once slab_cache_sizes_compute next derives
    // alloc_flags from it, for example through order_store.
    if (is_one(buf, len))
        s->flags |= slab_reclaim_account;
    else
        s->flags &= ~slab_reclaim_account;
    return int(len);
}
int sanity_store(slab_cache_record* s, const char* b, size_t l) { return store_debug_flag(s, b, l, slab_consistency_checks, false); }
int trace_store(slab_cache_record* s, const char* b, size_t l) { return store_debug_flag(s, b, l, slab_trace, false); }
// Red zones, poison and user tracking add bytes to an object or move its free pointer, so these
// three ask for a relayout; the two checks above leave the object size alone.
int red_zone_store(slab_cache_record* s, const char* b, size_t l) { return store_debug_flag(s, b, l, slab_red_zone, true); }
int poison_store(slab_cache_record* s, const char* b, size_t l) { return store_debug_flag(s, b, l, slab_poison, true); }
int store_user_store(slab_cache_record* s, const char* b, size_t l) { return store_debug_flag(s, b, l, slab_store_user, true); }
int shrink_store(slab_cache_record* s, const char* buf, size_t len) {
    if (!is_one(buf, len)) return -einval;
    int r = slab_cache_shrink(s);
    return r ? r : int(len);
}
int validate_store(slab_cache_record* s, const char* buf, size_t len) {
    if (!is_one(buf, len)) return -einval;
    int r = slab_cache_validate(s);
    // A result of zero or more is reported as a complete write; only a negative one reaches the
    // writer.
    return r < 0 ? r : int(len);
}

}  // namespace

// A null handler marks a direction the file does not have, which the dispatchers answer with -eio.
// Names must stay unique, because the lookup returns the first match.
const slab_attribute slab_attributes[] = {
    {"slab_size", size_show, nullptr},
    {"object_size", object_size_show, nullptr},
    {"objs_per_slab", objs_per_slab_show, nullptr},
    {"order", order_show, order_store},
    {"min_partial", min_partial_show, min_partial_store},
    {"cpu_partial", cpu_partial_show, cpu_partial_store},
    {"ctor", ctor_show, nullptr},
    {"aliases", aliases_show, nullptr},
    {"align", align_show, nullptr},
    {"reserved", reserved_show, nullptr},
    {"cache_dma", dma_show, nullptr},
    {"hwcache_align", hwcache_show, nullptr},
    {"destroy_by_rcu", rcu_show, nullptr},
    {"reclaim_account", reclaim_show, reclaim_store},
    {"sanity_checks", sanity_show, sanity_store},
    {"trace", trace_show, trace_store},
    {"red_zone", red_zone_show, red_zone_store},
    {"poison", poison_show, poison_store},
    {"store_user", store_user_show, store_user_store},
    {"slabs", slabs_show, nullptr},
    {"total_objects", total_objects_show, nullptr},
    {"objects", objects_show, nullptr},
    {"partial", partial_show, nullptr},
    {"objects_partial", objects_partial_show, nullptr},
    {"cpu_slabs", cpu_slabs_show, nullptr},
    {"slabs_cpu_partial", slabs_cpu_partial_show, nullptr},
    {"shrink", nullptr, shrink_store},
    {"validate", nullptr, validate_store},
    {"alloc_calls", alloc_calls_show, nullptr},
    {"free_calls", free_calls_show, nullptr},
};
const u32 slab_attribute_count = sizeof(slab_attributes) / sizeof(slab_attributes[0]);

const slab_attribute* slab_attribute_find(const char* name) {
    for (const slab_attribute& a : slab_attributes)
        if (!strcmp(a.name, name)) return &a;
    return nullptr;
}

int slab_attr_show(slab_cache_record* s, const slab_attribute* a, char* buf) {
    return a->show ? a->show(s, buf) : -eio;
}

int slab_attr_store(slab_cache_record* s, const slab_attribute* a, const char* buf, size_t len) {
    if (!a->store) return -eio;
    char text[24];
    // At most 23 bytes are kept and then terminated, so the parsers get a proper string whatever
    // the writer sent. The handler still receives the full length: a 30-byte write that is
    // accepted returns 30, and the caller sees nothing left to write.
    size_t n = len < sizeof text - 1 ? len : sizeof text - 1;
    memcpy(text, buf, n);
    text[n] = 0;
    return a->store(s, text, len);
}

// In-use is the total less the free objects on the partial list, as in slab_stats_show. An order
// of 2 prints as 4 pages per slab. The tunables are fixed zeros, and the slab count fills two
// columns.
void slab_info_line(slab_cache_record* s, text_iterator* it) {
    slab_list_record* n = s->node;
    u64 free = 0;
    {
        spinlock_irqsave_guard g(n->list_lock);
        list_for_each_entry(page, &n->partial, page_record, link) free += slab_free_count(page);
    }
    u32 total = u32(__atomic_load_n(&n->total_objects, __ATOMIC_RELAXED));
    u32 slabs = u32(__atomic_load_n(&n->nr_slabs, __ATOMIC_RELAXED));
    text_printf(it, "%-17s %6llu %6u %6u %4u %4u : tunables %4u %4u %4u : slabdata %6u %6u %6u\n", s->name,
                    static_cast<unsigned long long>(total - free), total, s->size, layout_objects(s->layout),
                    1u << layout_order(s->layout), 0u, 0u, 0u, slabs, slabs, 0u);
}

// The column names follow the argument order of slab_info_line, so the two must change together.
const char slab_info_header[] =
    "object caches, version 1\n# name in-use total size per-slab pages-per-slab : tunables 0 0 0 : "
    "slabdata slabs slabs 0\n";

}  // namespace kern
