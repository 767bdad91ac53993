#include "memory/cache/shrinker.h"
#include "memory/host/testing/fake_node.h"

#include "base/lib/radix_tree.h"
#include "memory/reclaim/lru.h"
#include "vfs/block/block_request.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace kern {

namespace {
std::vector<page_record> records;
bool cpus_ready;
void* cpu_areas[max_cpus];
}  // namespace

void fake_cpus_setup() {
    if (cpus_ready) return;
    cpus_ready = true;
    for (int cpu = 1; cpu < max_cpus; cpu++) {
        cpu_areas[cpu] = aligned_alloc(64, (percpu_area_size() + 63) & ~size_t(63));
        percpu_setup(cpu, cpu_areas[cpu]);
    }
}

void fake_node_build(bool with_slab, u32 hole_start, u32 hole_end) {
    // Superblocks and caches of an earlier test registered shrinkers on its node.
    shrink_callbacks_forget_in(uptr(phys_to_virt(0)), uptr(phys_to_virt(0)) + linear_window_size());
    lru_batches_forget();
    blockreq_sets_forget();
    radix_preload_forget();
    records.assign(fake_frame_limit, page_record{});
    const u32 zone_end[zone_count] = {fake_dma_end, fake_frame_limit, fake_frame_limit, fake_frame_limit};
    memory_node_init(records.data(), fake_first_pfn, fake_frame_limit, zone_end);
    auto add = [](u32 s, u32 e) {
        if (s >= e) return;
        memory_range_present(s, e);
        memory_range_free(s, e);
    };
    if (hole_end > hole_start) {
        add(fake_first_pfn, hole_start);
        add(hole_end, fake_frame_limit);
    } else {
        add(fake_first_pfn, fake_frame_limit);
    }
    memory_node_finish();
    for (int cpu = 0; cpu < max_cpus; cpu++) memory_cpu_prepare(cpu);
    if (with_slab) slab_bootstrap();
}

std::string page_allocator_check() {
    std::set<u32> heads;
    char buf[200];
    for (int zi = 0; zi < zone_count; zi++) {
        zone_record* z = &memory_node.zones[zi];
        u64 free = 0;
        for (int o = 0; o < order_count; o++) {
            u32 n = 0;
            for (u32 t = 0; t < mobility_types; t++) {
                list_for_each(pos, &z->free_area[o].lists[t]) {
                    page_record* p = list_entry(pos, page_record, link);
                    u32 pfn = page_to_pfn(p);
                    if (p->map_count != map_count_buddy || p->private_word != u32(o) || (pfn & ((1u << o) - 1)) ||
                        page_zone_index(p) != zi || pfn < z->first_pfn ||
                        pfn + (1u << o) > z->first_pfn + z->spanned_pages || page_ref_count(p)) {
                        snprintf(buf, sizeof buf, "zone %d order %d: bad free block at frame %#x", zi, o, pfn);
                        return buf;
                    }
                    heads.insert(pfn);
                    n++;
                }
            }
            if (n != z->free_area[o].count) {
                snprintf(buf, sizeof buf, "zone %d order %d: count %u, lists hold %u", zi, o, z->free_area[o].count, n);
                return buf;
            }
            free += u64(n) << o;
        }
        if (long(free) != zone_stat_read(z, stat_free_pages)) {
            snprintf(buf, sizeof buf, "zone %d: free counter %ld, lists hold %llu", zi,
                     zone_stat_read(z, stat_free_pages), (unsigned long long)free);
            return buf;
        }
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            cpu_page_set* set = per_cpu_ptr(z->cpu_sets, cpu);
            size_t n = 0;
            for (auto& l : set->lists) n += list_count(&l);
            if (n != set->count) {
                snprintf(buf, sizeof buf, "zone %d cpu %d: set count %u, lists hold %zu", zi, cpu, set->count, n);
                return buf;
            }
        }
    }
    for (u32 pfn = 0; pfn < page_frame_limit; pfn++)
        if (pfn_to_page(pfn)->map_count == map_count_buddy && !heads.count(pfn)) {
            snprintf(buf, sizeof buf, "frame %#x marked free but on no list", pfn);
            return buf;
        }
    return "";
}

u32 free_pages_everywhere() {
    u32 n = 0;
    for (zone_record& z : memory_node.zones) {
        n += u32(zone_stat_read(&z, stat_free_pages));
        for (int cpu = 0; cpu < max_cpus; cpu++) n += per_cpu_ptr(z.cpu_sets, cpu)->count;
    }
    return n;
}

}  // namespace kern
