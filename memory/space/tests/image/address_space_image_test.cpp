// Address spaces on the real processor: kernel threads adopt a space built here and touch it
// through the user-copy routines, so every access goes through the page-fault entry. Workers
// bound to other CPUs show that copy-on-write and changed mappings are never seen stale there.
#include "base/hw.h"
#include "base/log.h"
#include "base/image/phys_window.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "base/lib/string.h"
#include "base/boot_memory_map.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/high_map.h"
#include "memory/space/mmap.h"
#include "memory/space/mprotect.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/pagetable.h"
#include "memory/space/remote_access.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

constexpr uptr data = 0x10000000;
constexpr uptr stack_top = 0x20000000;

address_space_record* space_build() {
    address_space_record* s = address_space_alloc();
    image_expect(s != nullptr);
    if (!s) return nullptr;
    rw_sem_write(&s->region_sem);
    long a = region_map_core(s, nullptr, data, 4 * user_page, rf_read | rf_write,
                             map_private | map_anonymous | map_fixed, 0);
    long b = region_map_core(s, nullptr, stack_top - 2 * user_page, 2 * user_page, rf_read | rf_write,
                             map_private | map_anonymous | map_fixed | map_grows_down, 0);
    rw_sem_release_write(&s->region_sem);
    image_expect_eq(a, long(data));
    image_expect_eq(b, long(stack_top - 2 * user_page));
    return s;
}

// Adoption ends: the space is handed back and this task's hold on it dropped.
void adopt_end(address_space_record* s) {
    address_space_release_adopted(s);
    task_record* t = current_task();
    t->active_address_space = nullptr;
    address_space_drop(s);
}

u32 user_get(uptr a, int* err) {
    u32 v = 0;
    *err = user_read_4(reinterpret_cast<void*>(a), &v);
    return v;
}

// A worker on one CPU runs commands: adopt a space, read or write a word, release.
enum worker_command : int { cmd_none, cmd_adopt, cmd_read, cmd_write, cmd_release, cmd_fill, cmd_high_map };
struct worker {
    completion_record go;  // a command was posted: the worker sleeps between commands
    volatile int command;
    address_space_record* volatile space;
    volatile uptr address;
    volatile u32 value;
    volatile int result;
    volatile int cpu_seen;
    page_record* volatile page;
};
worker workers[2];
bool workers_started = false;

void worker_loop(void* p) {
    auto* w = static_cast<worker*>(p);
    current_thread()->user_address_limit = user_space_end - 1;
    for (;;) {
        completion_wait(&w->go);
        int c = __atomic_load_n(&w->command, __ATOMIC_ACQUIRE);
        w->cpu_seen = this_cpu_id();
        switch (c) {
        case cmd_adopt: address_space_adopt(w->space); break;
        case cmd_release: adopt_end(w->space); break;
        case cmd_read: {
            int err;
            w->value = user_get(w->address, &err);
            w->result = err;
            break;
        }
        case cmd_write: w->result = user_write_4(reinterpret_cast<void*>(w->address), w->value); break;
        case cmd_high_map: w->address = uptr(high_page_map(w->page)); break;
        case cmd_fill:
            // Every other page of 128, from the given one: two workers interleave in one table.
        {
            int r = 0;
            for (u32 i = 0; i < 128; i += 2)
                r |= user_write_4(reinterpret_cast<void*>(w->address + i * user_page), w->value + i);
            w->result = r;
            break;
        }
        }
        __atomic_store_n(&w->command, int(cmd_none), __ATOMIC_RELEASE);
    }
}

bool workers_start() {
    static bool failed = false;
    if (__builtin_popcount(cpu_online_word) < 3 || failed) return false;
    if (!workers_started) {
        for (int i = 0; i < 2; i++) completion_init(&workers[i].go);
        for (int i = 0; i < 2; i++) {
            bool ok = !is_err(system_thread_run(worker_loop, &workers[i], "as_worker", i + 1));
            image_expect(ok);
            failed |= !ok;
        }
        if (failed) return false;
        workers_started = true;
    }
    return true;
}

void start(int i, int command, address_space_record* s, uptr address, u32 value) {
    worker* w = &workers[i];
    if (s) w->space = s;
    w->address = address;
    w->value = value;
    __atomic_store_n(&w->command, command, __ATOMIC_RELEASE);
    completion_signal(&w->go);
}

void wait(int i) {
    while (__atomic_load_n(&workers[i].command, __ATOMIC_ACQUIRE) != cmd_none) cpu_relax();
}

void run(int i, int command, address_space_record* s = nullptr, uptr address = 0, u32 value = 0) {
    start(i, command, s, address, value);
    wait(i);
}

}  // namespace

KERN_IMAGE_TEST(adopted_space_faults_in_through_user_copies) {
    address_space_record* s = space_build();
    if (!s) return;
    address_space_adopt(s);
    // A read of untouched memory sees zeroes through the zero page.
    char buf[32];
    memset(buf, 'x', sizeof buf);
    image_expect_eq(copy_from_user_space(buf, reinterpret_cast<void*>(data + 100), 32), 0u);
    for (char c : buf) image_expect_eq(c, 0);
    image_expect_eq(pte_frame(pte_read(pagetable_entry_find(s, data))), zero_page_frame);
    // A write makes the page private; the zero page stays zero.
    image_expect_eq(copy_to_user_space(reinterpret_cast<void*>(data + 100), "hello", 6), 0u);
    image_expect_eq(copy_from_user_space(buf, reinterpret_cast<void*>(data + 100), 6), 0u);
    image_expect(memcmp(buf, "hello", 6) == 0);
    image_expect(pte_frame(pte_read(pagetable_entry_find(s, data))) != zero_page_frame);
    image_expect_eq(*static_cast<u8*>(page_address(zero_page)), 0);
    // The stack grows down to a touched address below it, and a guard page further.
    image_expect_eq(user_write_4(reinterpret_cast<void*>(stack_top - 5 * user_page), 7), 0);
    region_record* st = region_find(s, stack_top - user_page);
    image_expect_eq(st->start, stack_top - 6 * user_page);
    // Outside every region, and after write access was taken away: -14, nothing written.
    image_expect_eq(user_write_4(reinterpret_cast<void*>(0x30000000), 1), -efault);
    image_expect_eq(protection_core(s, data, user_page, rf_read), 0);
    image_expect_eq(user_write_4(reinterpret_cast<void*>(data + 100), 0x41414141), -efault);
    int err;
    image_expect_eq(user_get(data + 100, &err), u32('h' | 'e' << 8 | 'l' << 16 | 'l' << 24));
    image_expect_eq(err, 0);
    adopt_end(s);
    address_space_put(s);
}

KERN_IMAGE_TEST(copy_on_write_against_a_duplicate_on_another_cpu) {
    if (!workers_start()) return;
    address_space_record* parent = space_build();
    if (!parent) return;
    run(0, cmd_adopt, parent);
    run(0, cmd_write, nullptr, data, 1);
    image_expect_eq(workers[0].result, 0);
    image_expect_eq(workers[0].cpu_seen, 1);
    address_space_record* child = address_space_duplicate(parent);
    image_expect(child != nullptr);
    if (!child) return;
    // The parent's CPU had the page writable: after the copy its write must copy, not land in
    // the page the child still shares.
    run(0, cmd_write, nullptr, data, 3);
    run(1, cmd_adopt, child);
    image_expect_eq(workers[1].cpu_seen, 2);
    run(1, cmd_read, nullptr, data);
    image_expect_eq(workers[1].value, 1u);
    run(1, cmd_write, nullptr, data, 2);
    run(0, cmd_read, nullptr, data);
    image_expect_eq(workers[0].value, 3u);
    run(1, cmd_read, nullptr, data);
    image_expect_eq(workers[1].value, 2u);
    run(1, cmd_release);
    run(0, cmd_release);
    address_space_put(child);
    address_space_put(parent);
}

KERN_IMAGE_TEST(changed_mapping_is_never_read_stale_on_another_cpu) {
    if (!workers_start()) return;
    address_space_record* s = space_build();
    if (!s) return;
    run(0, cmd_adopt, s);
    run(0, cmd_write, nullptr, data + user_page, 0x1234);
    run(0, cmd_read, nullptr, data + user_page);  // the translation is now cached on CPU 1
    image_expect_eq(workers[0].value, 0x1234u);
    // No access at all: the next read there must fault, not use the cached entry.
    image_expect_eq(protection_core(s, data + user_page, user_page, 0), 0);
    run(0, cmd_read, nullptr, data + user_page);
    image_expect_eq(workers[0].result, -efault);
    image_expect_eq(protection_core(s, data + user_page, user_page, rf_read | rf_write), 0);
    run(0, cmd_read, nullptr, data + user_page);
    image_expect_eq(workers[0].value, 0x1234u);
    // Gone: the page went back to the allocator, so a stale entry would read freed memory.
    rw_sem_write(&s->region_sem);
    image_expect_eq(region_unmap(s, data + user_page, user_page), 0);
    rw_sem_release_write(&s->region_sem);
    run(0, cmd_read, nullptr, data + user_page);
    image_expect_eq(workers[0].result, -efault);
    run(0, cmd_release);
    address_space_put(s);
}

KERN_IMAGE_TEST(two_cpus_fault_one_space_at_once) {
    if (!workers_start()) return;
    address_space_record* s = address_space_alloc();
    image_expect(s != nullptr);
    if (!s) return;
    rw_sem_write(&s->region_sem);
    image_expect_eq(region_map_core(s, nullptr, data, 128 * user_page, rf_read | rf_write,
                                    map_private | map_anonymous | map_fixed, 0),
                    long(data));
    rw_sem_release_write(&s->region_sem);
    run(0, cmd_adopt, s);
    run(1, cmd_adopt, s);
    start(0, cmd_fill, s, data, 1000);
    start(1, cmd_fill, s, data + user_page, 2000);
    wait(0);
    wait(1);
    image_expect_eq(workers[0].result, 0);
    image_expect_eq(workers[1].result, 0);
    image_expect_eq(s->resident[resident_anon], 128);
    image_expect_eq(s->table_pages, 1);
    u32 bad = 0;
    for (u32 i = 0; i < 128; i++) {
        u32 v = 0;
        remote_memory_access_space(s, data + i * user_page, &v, 4, false);
        bad += v != (i % 2 ? 2000 + i - 1 : 1000 + i);
    }
    image_expect_eq(bad, 0u);
    run(1, cmd_release);
    run(0, cmd_release);
    address_space_put(s);
}

KERN_IMAGE_TEST(temporary_maps_reach_frames_above_low_memory) {
    // Frames above the window belong to the high zone: two of them from the allocator, so
    // the writes below touch no one else's memory.
    if (!zone_populated(&memory_node.zones[zone_highmem])) return;  // no memory above the window
    page_record* block = pages_alloc(alloc_kernel_high, 1);
    image_expect(block != nullptr && page_is_high(block));
    if (!block) return;
    u64 frame = page_to_pfn(block), high = frame << 12;
    auto* a = static_cast<u32*>(temp_map_frame(frame));
    auto* b = static_cast<u32*>(temp_map_frame(frame + 1));
    image_expect_eq(uptr(b), uptr(a) - 4096);
    a[0] = 0xfeedf00d;
    b[1] = 0xcafe0001;
    temp_map_atomic_release(b);
    temp_map_atomic_release(a);
    image_expect_eq(this_cpu(temp_map_depth), 0u);
    // Read back through the physical window, a path of its own.
    u32 w[2] = {};
    image_expect_eq(phys_copy_from(&w[0], high, 4), 0);
    image_expect_eq(phys_copy_from(&w[1], high + 4096 + 4, 4), 0);
    image_expect_eq(w[0], 0xfeedf00du);
    image_expect_eq(w[1], 0xcafe0001u);
    pages_free_block(block, 1);
}

}  // namespace kern

#include "memory/space/mlock.h"

namespace kern {

// The calls a program makes, from a kernel thread on an adopted space: each works on the
// running task's space and copies through user memory.
KERN_IMAGE_TEST(memory_calls_act_on_the_adopted_space) {
    address_space_record* s = space_build();
    if (!s) return;
    address_space_adopt(s);
    long a = map_syscall(0, 3 * user_page, rf_read | rf_write, map_private | map_anonymous, -1, 0);
    image_expect(uptr(a) < user_space_end && !(uptr(a) & 0xfff));
    uptr m = uptr(a);
    image_expect_eq(user_write_4(reinterpret_cast<void*>(m + user_page), 5), 0);
    // Residency into a user buffer: only the touched page is in.
    image_expect_eq(residency_syscall(m, 3 * user_page, data), 0);
    u8 v[3] = {9, 9, 9};
    image_expect_eq(copy_from_user_space(v, reinterpret_cast<void*>(data), 3), 0u);
    image_expect_eq(v[0], 0);
    image_expect_eq(v[1], 1);
    image_expect_eq(v[2], 0);
    image_expect_eq(residency_syscall(m, 3 * user_page, 0xbffffffe), -efault);
    // Population faults every page in at once, but not when told not to block.
    long p1 = map_syscall(0, 2 * user_page, rf_read | rf_write, map_private | map_anonymous | map_populate, -1, 0);
    long p2 = map_syscall(0, 2 * user_page, rf_read | rf_write,
                          map_private | map_anonymous | map_populate | map_non_blocking, -1, 0);
    image_expect_eq(residency_syscall(uptr(p1), 2 * user_page, data), 0);
    image_expect_eq(residency_syscall(uptr(p2), 2 * user_page, data + 2), 0);
    image_expect_eq(copy_from_user_space(v, reinterpret_cast<void*>(data), 3), 0u);
    image_expect_eq(v[0] + v[1], 2);
    image_expect_eq(v[2], 0);
    image_expect_eq(unmap_syscall(uptr(p1), 2 * user_page), 0);
    image_expect_eq(unmap_syscall(uptr(p2), 2 * user_page), 0);
    // Protection and advice.
    image_expect_eq(protection_syscall(m, user_page, rf_read), 0);
    image_expect_eq(user_write_4(reinterpret_cast<void*>(m), 1), -efault);
    image_expect_eq(advice_syscall(m, 3 * user_page, 5), -einval);
    image_expect_eq(advice_syscall(m + user_page, user_page, 4), 0);
    int err;
    image_expect_eq(user_get(m + user_page, &err), 0u);  // dropped: reads zero again
    // Locking, moving, unmapping.
    image_expect_eq(lock_range_syscall(m + 2 * user_page, user_page), 0);
    image_expect(region_find(s, m + 2 * user_page)->flags & rf_locked);
    image_expect_eq(unlock_range_syscall(m + 2 * user_page, user_page), 0);
    long moved = move_resize_syscall(m + user_page, user_page, 4 * user_page, move_may_move, 0);
    image_expect(uptr(moved) < user_space_end);
    image_expect_eq(unmap_syscall(uptr(moved), 4 * user_page), 0);
    image_expect_eq(unmap_syscall(m, 3 * user_page), 0);
    // The break grows into free space and gives back the old value otherwise.
    s->break_start = s->break_end = 0x08000000;
    image_expect_eq(break_syscall(0x08003000), 0x08003000L);
    image_expect_eq(user_write_4(reinterpret_cast<void*>(0x08002ffc), 3), 0);
    image_expect_eq(break_syscall(0x07000000), 0x08003000L);
    // A cross-process copy from the adopted space; the call itself cannot name it: a kernel
    // thread has no space of its own, even while it borrows one.
    image_expect_eq(user_write_4(reinterpret_cast<void*>(data + 64), 0xabcd), 0);
    io_segment segs[2] = {{u32(data + 128), 4}, {u32(data + 64), 4}};
    image_expect_eq(copy_to_user_space(reinterpret_cast<void*>(data + 256), segs, sizeof segs), 0u);
    image_expect_eq(cross_process_copy(s, &segs[0], 1, &segs[1], 1, false), 4L);
    image_expect_eq(user_get(data + 128, &err), 0xabcdu);
    s32 me = current_task()->id_number;
    image_expect_eq(cross_process_read_syscall(me, data + 256, 1, data + 264, 1, 0), -long(esrch));
    image_expect_eq(cross_process_read_syscall(me + 12345, data + 256, 1, data + 264, 1, 0), -long(esrch));
    adopt_end(s);
    address_space_put(s);
}

}  // namespace kern

#include "memory/pages/page_alloc.h"

namespace kern {

// Pages that say high memory for the test (this machine's memory all has permanent addresses):
// with all 512 persistent slots in use a 513th mapping waits until an unmap frees one. The
// pages are taken one by one: nothing needs them together, and a small machine whose memory
// is full of cache may have no free 4 MB block at all.
KERN_IMAGE_TEST(persistent_map_513_waits_for_a_free_slot) {
    constexpr u32 n = high_map_slots + 1;
    static page_record* pages[n];
    static void* addr[high_map_slots];
    u32 got_pages = 0;
    while (got_pages < n && (pages[got_pages] = pages_alloc(alloc_kernel, 0)) != nullptr) got_pages++;
    image_expect_eq(got_pages, n);
    if (got_pages < n) {
        for (u32 i = 0; i < got_pages; i++) pages_free_block(pages[i], 0);
        return;
    }
    static u32 zone_bits[n];
    for (u32 i = 0; i < n; i++) {
        zone_bits[i] = pages[i]->flags & page_zone_mask;
        pages[i]->flags = (pages[i]->flags & ~page_zone_mask) | (u32(zone_highmem) << pg_zone_shift);
        *static_cast<u32*>(phys_to_virt(uptr(page_to_pfn(pages[i])) << 12)) = 0x5a5a0000u + i;
    }
    high_map_flush_unused();
    u32 bad = 0;
    for (u32 i = 0; i < high_map_slots; i++) {
        addr[i] = high_page_map(pages[i]);
        bad += *static_cast<u32*>(addr[i]) != 0x5a5a0000u + i;  // the slot shows that very page
    }
    image_expect_eq(bad, 0u);
    // Worker 0 asks for the 513th and sleeps until a slot is given back.
    if (!workers_start()) {
        for (u32 i = 0; i < high_map_slots; i++) high_page_unmap(pages[i]);
    } else {
        workers[0].page = pages[high_map_slots];
        start(0, cmd_high_map, nullptr, 0, 0);
        for (int i = 0; i < 50; i++) yield_cpu();
        image_expect_eq(__atomic_load_n(&workers[0].command, __ATOMIC_ACQUIRE), int(cmd_high_map));  // still waiting
        high_page_unmap(pages[7]);
        wait(0);
        auto* got = reinterpret_cast<u32*>(workers[0].address);
        image_expect(got != nullptr);
        if (got) image_expect_eq(*got, 0x5a5a0000u + high_map_slots);
        high_page_unmap(pages[high_map_slots]);
        for (u32 i = 0; i < high_map_slots; i++)
            if (i != 7) high_page_unmap(pages[i]);
    }
    high_map_flush_unused();
    for (u32 i = 0; i < n; i++) {
        image_expect(high_page_address(pages[i]) == nullptr);
        pages[i]->flags = (pages[i]->flags & ~page_zone_mask) | zone_bits[i];
    }
    // The window's table goes again, as no other test expects it.
    initial_pmd[509] = 0;
    tlb_flush_all_cpus();
    for (u32 i = 0; i < n; i++) pages_free_block(pages[i], 0);
}

}  // namespace kern
