// Cache description files: for each CPU and each cache that CPUID leaf 4 reports, a directory
// of one-value files (size, sets, ways, partitions, line size, level, type, sharing CPUs), and
// on AMD processors the L3 index-disable and subcache files.
#include "x86/cpu/cache_info.h"

#include "base/hw.h"
#include "base/lib/bitmap_format.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "pseudofs/kofs.h"
#include "x86/cpu/amd_northbridge.h"
#include "x86/cpu/cache_l3.h"

namespace kern {

cache_leaf_record cache_leaves[max_cpus][cache_leaves_max];
u32 cache_leaf_count[max_cpus];

namespace {

u32 cache_apic_ids[max_cpus];
u32 cache_apic_known;

struct cache_dir_record {
    kernel_object object;
    int cpu;
    int index;
};
cache_dir_record cache_dirs[max_cpus][cache_leaves_max];
kernel_object cache_parents[max_cpus];

long bitmap_line(char* page, u32 bits, bool list) {
    unsigned long word = bits;
    int n = list ? bitmap_format_list(page, 4094, &word, max_cpus) : bitmap_format_hex(page, 4094, &word, max_cpus);
    page[n++] = '\n';
    page[n] = 0;
    return n;
}

}  // namespace

void cache_leaves_fill(int cpu, u32 apic_id) {
    if (cpu < 0 || cpu >= max_cpus) return;
    u32 count = 0;
    if (s32(cpuid(0).eax) >= 4) {
        for (u32 i = 0; i < u32(cache_leaves_max); i++) {
            cpuid_result r = cpuid(4, i);
            if (!(r.eax & 0x1f)) break;
            cache_leaf_record* l = &cache_leaves[cpu][i];
            l->ax = r.eax;
            l->bx = r.ebx;
            l->cx = r.ecx;
            l->size = (r.ecx + 1) * ((r.ebx & 0xfff) + 1) * (((r.ebx >> 12) & 0x3ff) + 1) * ((r.ebx >> 22) + 1);
            l->northbridge = nullptr;
            count++;
        }
    }
    cache_leaf_count[cpu] = count;
    cache_apic_ids[cpu] = apic_id;
    cache_apic_known |= 1u << cpu;
    // Sharing: CPUs whose APIC ids agree above the bits of the threads sharing the cache.
    for (int c = 0; c < max_cpus; c++) {
        if (!(cache_apic_known & (1u << c))) continue;
        for (u32 i = 0; i < cache_leaf_count[c]; i++) {
            u32 sharing = ((cache_leaves[c][i].ax >> 14) & 0xfff) + 1;
            u32 shift = 0;
            while ((1u << shift) < sharing) shift++;
            u32 bits = 0;
            for (int o = 0; o < max_cpus; o++)
                if ((cache_apic_known & (1u << o)) && (cache_apic_ids[o] >> shift) == (cache_apic_ids[c] >> shift))
                    bits |= 1u << o;
            cache_leaves[c][i].shared_cpus = bits;
        }
    }
    amd_cache_leaves_link(cpu);
}

long cache_leaf_show(const cache_leaf_record* l, const char* attr, char* page) {
    if (!strcmp(attr, "size")) return snprintf(page, 4096, "%uK\n", l->size / 1024);
    if (!strcmp(attr, "number_of_sets")) return snprintf(page, 4096, "%u\n", l->cx + 1);
    if (!strcmp(attr, "ways_of_associativity")) return snprintf(page, 4096, "%u\n", (l->bx >> 22) + 1);
    if (!strcmp(attr, "physical_line_partition")) return snprintf(page, 4096, "%u\n", ((l->bx >> 12) & 0x3ff) + 1);
    if (!strcmp(attr, "coherency_line_size")) return snprintf(page, 4096, "%u\n", (l->bx & 0xfff) + 1);
    if (!strcmp(attr, "level")) return snprintf(page, 4096, "%u\n", (l->ax >> 5) & 7);
    if (!strcmp(attr, "type")) {
        static const char* const words[] = {"Unknown", "Data", "Instruction", "Unified"};
        u32 t = l->ax & 0x1f;
        return snprintf(page, 4096, "%s\n", words[t <= 3 ? t : 0]);
    }
    if (!strcmp(attr, "shared_cpu_map")) return bitmap_line(page, l->shared_cpus, false);
    if (!strcmp(attr, "shared_cpu_list")) return bitmap_line(page, l->shared_cpus, true);
    return 0;
}

long cache_leaf_show_cpu(const cache_leaf_record* l, const char* attr, char* page, int cpu) {
    if (!strcmp(attr, "cache_disable_0")) return l3_disable_slot_show(l, page, 0);
    if (!strcmp(attr, "cache_disable_1")) return l3_disable_slot_show(l, page, 1);
    if (!strcmp(attr, "subcaches")) return l3_subcaches_show(l, page, cpu);
    return cache_leaf_show(l, attr, page);
}

long cache_leaf_store(const cache_leaf_record* l, const char* attr, const char* buf, size_t count, int cpu) {
    if (!strcmp(attr, "cache_disable_0")) return l3_disable_slot_store(l, buf, count, 0);
    if (!strcmp(attr, "cache_disable_1")) return l3_disable_slot_store(l, buf, count, 1);
    if (!strcmp(attr, "subcaches")) return l3_subcaches_store(l, buf, count, cpu);
    return 0;
}

namespace {

long cache_attr_show(kernel_object* obj, kofs_attribute* attr, char* page) {
    auto* d = reinterpret_cast<cache_dir_record*>(obj);
    return cache_leaf_show_cpu(&cache_leaves[d->cpu][d->index], attr->name, page, d->cpu);
}

long cache_attr_store(kernel_object* obj, kofs_attribute* attr, const char* buf, size_t count) {
    auto* d = reinterpret_cast<cache_dir_record*>(obj);
    return cache_leaf_store(&cache_leaves[d->cpu][d->index], attr->name, buf, count, d->cpu);
}

const kobj_attr_ops cache_attr_ops = {.show = cache_attr_show, .store = cache_attr_store, .ns = nullptr};
const kernel_object_type cache_dir_type = {.release = nullptr, .attr_ops = &cache_attr_ops};

kofs_attribute size_attr = {"size", 0444}, sets_attr = {"number_of_sets", 0444},
               ways_attr = {"ways_of_associativity", 0444}, parts_attr = {"physical_line_partition", 0444},
               line_attr = {"coherency_line_size", 0444}, level_attr = {"level", 0444}, type_attr = {"type", 0444},
               map_attr = {"shared_cpu_map", 0444}, list_attr = {"shared_cpu_list", 0444};
kofs_attribute* cache_attrs[] = {&size_attr, &sets_attr, &ways_attr, &parts_attr, &line_attr, &level_attr,
                                 &type_attr, &map_attr,  &list_attr, nullptr};

// The L3 files, only for a leaf with a northbridge that has the feature.
kofs_attribute slot0_attr = {"cache_disable_0", 0644}, slot1_attr = {"cache_disable_1", 0644},
               subcaches_attr = {"subcaches", 0644};
kofs_attribute* l3_disable_attrs[] = {&slot0_attr, &slot1_attr, nullptr};
kofs_attribute* l3_subcache_attrs[] = {&subcaches_attr, nullptr};

}  // namespace

int cache_info_files_publish(int cpu, kernel_object* cpu_object) {
    if (!cache_leaf_count[cpu]) return 0;
    kernel_object* parent = &cache_parents[cpu];
    kernel_object_init(parent, &kobj_plain_type);
    if (int err = kernel_object_add(parent, cpu_object, "cache")) return err;
    for (u32 i = 0; i < cache_leaf_count[cpu]; i++) {
        cache_dir_record* d = &cache_dirs[cpu][i];
        kernel_object_init(&d->object, &cache_dir_type);
        d->cpu = cpu;
        d->index = int(i);
        char name[12];
        snprintf(name, sizeof(name), "index%u", i);
        if (int err = kernel_object_add(&d->object, parent, name)) return err;
        if (int err = kofs_attr_files_create(&d->object, cache_attrs)) return err;
        if (!cache_leaves[cpu][i].northbridge) continue;
        if (amd_northbridge_flags & amd_nb_l3_index_disable)
            if (int err = kofs_attr_files_create(&d->object, l3_disable_attrs)) return err;
        if (amd_northbridge_flags & amd_nb_l3_partitioning)
            if (int err = kofs_attr_files_create(&d->object, l3_subcache_attrs)) return err;
    }
    return 0;
}

}  // namespace kern
