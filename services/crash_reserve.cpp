// The crash reservation: taken from the boot memory map before the allocator starts, shown in
// the memory range tree, and shrunk on request with the rest given back to the allocator.
#include "services/crash_reserve.h"

#include "base/lib/boot_option.h"
#include "base/lib/parse.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/range_tree.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/commit.h"
#include "sched/waits/mutex.h"

namespace kern {

namespace {

range_record crash_range_record = {.name = "Crash kernel", .flags = range_flags_system_ram};

struct image_mutex_hold {
    image_mutex_hold() { mutex_acquire(&image_mutex); }
    ~image_mutex_hold() { mutex_release(&image_mutex); }
};

int refuse(const char* why, u64 start, u64 size) {
    log_printf(KERN_ERR "crash reservation of %#llx bytes at %#llx refused: %s\n", (unsigned long long)size,
               (unsigned long long)start, why);
    return -einval;
}

}  // namespace

int crash_reserve_parse(const char* line, size_t max, const boot_memory_map* map, const frame_hold* busy,
                        u32 busy_count, u64 low_limit, crash_range* out) {
    u32 len = 0;
    const char* v = boot_option_value(line, max, "crash_reserve", &len);
    if (!v) return -enoent;
    u64 size = 0, start = 0;
    const char* end = nullptr;
    if (parse_size_suffix(v, &size, &end) || end >= v + len || *end != '@' ||
        parse_size_suffix(end + 1, &start, &end) || end != v + len)
        return refuse("not <size>@<start>", start, size);
    if (!size || ((start | size) & (page_size - 1))) return refuse("not whole pages", start, size);
    if (start + size < start || start + size > low_limit) return refuse("beyond low memory", start, size);
    bool in_ram = false;
    for (u32 i = 0; i < map->count; i++) {
        const memory_range& r = map->ranges[i];
        if (r.type == firmware_map_usable && r.start <= start && start + size <= r.end) in_ram = true;
    }
    if (!in_ram) return refuse("not inside usable RAM", start, size);
    for (u32 i = 0; i < busy_count; i++)
        if (busy[i].end > busy[i].start && start < u64(busy[i].end) << page_shift &&
            start + size > u64(busy[i].start) << page_shift)
            return refuse("over memory the kernel holds", start, size);
    *out = {start, start + size - 1};
    return 0;
}

frame_hold crash_reserve_boot(const char* line, size_t max, const boot_memory_map* map, const frame_hold* busy,
                              u32 busy_count, u64 low_limit) {
    crash_range r;
    if (crash_reserve_parse(line, max, map, busy, busy_count, low_limit, &r)) return {0, 0};
    crash_reserved_range = r;
    crash_range_record.start = r.start;
    crash_range_record.end = r.end;
    if (range_insert(&memory_resource_root, &crash_range_record))
        log_printf(KERN_ERR "crash reservation: its range conflicts with another\n");
    log_printf(KERN_INFO "crash reservation: %llu KB at %#llx\n", (unsigned long long)((r.end - r.start + 1) >> 10),
               (unsigned long long)r.start);
    return {u32(r.start >> page_shift), u32((r.end + 1) >> page_shift)};
}

u64 crash_reserve_size_get() {
    image_mutex_hold hold;
    const crash_range r = crash_reserved_range;
    return r.end ? r.end - r.start + 1 : 0;
}

int crash_reserve_shrink(u64 size) {
    image_mutex_hold hold;
    if (__atomic_load_n(&loaded_crash_kernel, __ATOMIC_ACQUIRE)) return -enoent;
    crash_range& r = crash_reserved_range;
    u64 old = r.end ? r.end - r.start + 1 : 0;
    if (size >= old) return size == old ? 0 : -einval;
    range_record* freed = range_record_alloc();
    if (!freed) return -enomem;
    u64 new_end = (((r.start + page_size - 1) & ~u64(page_size - 1)) + size + page_size - 1) & ~u64(page_size - 1);
    u64 old_end = r.end + 1;
    for (u64 a = new_end; a < old_end; a += page_size) {
        page_record* p = pfn_to_page(u32(a >> page_shift));
        page_flag_clear(p, pg_reserved);
        __atomic_store_n(&p->ref_count, 1, __ATOMIC_RELAXED);
        pages_free_block(p, 0);
        ram_pages_total++;
    }
    if (new_end == r.start && crash_range_record.parent) {
        range_unlink(&crash_range_record);
    } else if (crash_range_record.parent) {
        rwlock_write_guard g(range_tree_lock);
        crash_range_record.end = new_end - 1;
    }
    *freed = {.start = new_end, .end = old_end - 1, .name = range_system_ram_name, .flags = range_flags_system_ram};
    if (range_insert(&memory_resource_root, freed)) object_free(freed);
    r.end = new_end - 1;
    return 0;
}

}  // namespace kern
