// The per-CPU allocator in the running image: every CPU's offset follows the pointer rule,
// areas beyond the first chunk come from populated kernel virtual chunks, each CPU sees zeros
// in a new area (also where pages were populated before) and only its own writes, and freeing
// everything gives the chunks back.
#include "base/image_test.h"
#include "memory/objects/kvirt_range.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/percpu_alloc.h"
#include "sched/work/cross_call.h"
#include "sched/work/work_queue.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

KERN_IMAGE_TEST(percpu_offsets_follow_the_pointer_rule) {
    for (int c = 0; c < max_cpus; c++) {
        if (!(cpu_online_mask() & (1u << c))) continue;
        image_expect_eq(percpu_offsets[c],
                        percpu_base_address - uptr(__start_percpu_data) + percpu_unit_offsets[c]);
    }
    image_expect_eq(percpu_offsets[0], 0u);
    image_expect_eq(percpu_base_address % 4096, 0u);
}

constexpr int area_count = 48;  // 4 KB each: well past the first chunk's dynamic region
u32* areas[area_count];
u32 nonzero[max_cpus];
u32 foreign[max_cpus];

void check_zero_and_mark(void*) {
    int cpu = this_cpu_id();
    for (u32* a : areas) {
        u32* mine = this_cpu_ptr(a);
        for (u32 i = 0; i < 1024; i++) nonzero[cpu] += mine[i] != 0;
        for (u32 i = 0; i < 1024; i++) mine[i] = 0xc0de0000u | u32(cpu);
    }
}

void check_marks(void*) {
    int cpu = this_cpu_id();
    for (u32* a : areas)
        for (u32 i = 0; i < 1024; i += 64) foreign[cpu] += this_cpu_ptr(a)[i] != (0xc0de0000u | u32(cpu));
}

void on_every_cpu(void (*fn)(void*)) {
    for (int c = 0; c < max_cpus; c++) {
        if (!(cpu_online_mask() & (1u << c))) continue;
        if (c == this_cpu_id())
            fn(nullptr);
        else
            image_expect_eq(cross_call_one_cpu(c, fn, nullptr, true), 0);
    }
}

KERN_IMAGE_TEST(percpu_areas_beyond_the_first_chunk_read_zero_on_every_cpu) {
    for (int round = 0; round < 2; round++) {
        for (u32& n : nonzero) n = 0;
        for (u32& n : foreign) n = 0;
        bool dynamic = false;
        for (u32*& a : areas) {
            a = static_cast<u32*>(percpu_area_alloc(4096, 4096));
            image_expect(a != nullptr);
            if (!a) return;
            dynamic |= !percpu_is_static_address(per_cpu_ptr(a, 0));
        }
        image_expect(dynamic);
        on_every_cpu(check_zero_and_mark);
        on_every_cpu(check_marks);
        for (int c = 0; c < max_cpus; c++) {
            image_expect_eq(nonzero[c], 0u);
            image_expect_eq(foreign[c], 0u);
        }
        // The physical address of a CPU's copy is where its page lies.
        u32* copy = per_cpu_ptr(areas[area_count - 1], 0);
        image_expect_eq(percpu_address_to_phys(copy), u64(kvirt_to_frame(copy)) * 4096 + (uptr(copy) & 0xfff));
        // The second round gets the same (already populated) pages back: zeros again.
        for (u32* a : areas) percpu_area_free(a);
    }
    // The reclaim work (queued by the frees) gives back every wholly free chunk but one.
    system_work_queue_flush();
    int left = 0;
    list_for_each(p, &percpu_slots[percpu_slot_count - 1]) left++;
    image_expect(left <= 1);
}

KERN_IMAGE_TEST(percpu_bad_requests_are_refused) {
    image_expect(percpu_area_alloc(0, 4) == nullptr);
    image_expect(percpu_area_alloc(32769, 4) == nullptr);
    image_expect(percpu_area_alloc(16, 8192) == nullptr);
    void* big = percpu_area_alloc(32768, 4096);
    image_expect(big != nullptr);
    percpu_area_free(big);
    void* r = percpu_area_alloc_reserved(64, 8);
    image_expect(r != nullptr);
    image_expect(percpu_is_static_address(per_cpu_ptr(r, 0)));
    percpu_area_free(r);
}

}  // namespace
}  // namespace kern
