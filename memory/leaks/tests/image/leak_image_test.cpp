// The leak detector in a running kernel: turned on for this case alone, it must report a
// block and a virtual area the case drops on purpose, with the function that allocated them
// in the call chain, and not a block the case keeps in a static; once cleared they are not
// reported again. Stack scanning is off, and the blocks are dropped by a thread of their own:
// stale words of finished frames on a stack (the boot task's lies in the zeroed data, which
// is scanned) would keep them referenced.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "memory/leaks/leak_objects.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/kvirt_range.h"
#include "memory/objects/sized_alloc.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "sched/waits/completion.h"
#include "services/symbol_table.h"

namespace kern {

namespace {

void* kept_block;
uptr dropped_block_hidden, dropped_area_hidden;  // inverted: the scan must not see them

__attribute__((noinline)) void leak_case_drop_block() {
    void* p = sized_alloc(200, alloc_kernel);
    if (p) memset(p, 0x3c, 200);
    dropped_block_hidden = ~uptr(p);
}

__attribute__((noinline)) void leak_case_drop_area() {
    void* p = kvirt_alloc(3 * 4096);
    if (p) memset(p, 0x5d, 3 * 4096);
    dropped_area_hidden = ~uptr(p);
}

completion_record dropped = COMPLETION_INIT(dropped);

// A hole before the dropped area, freed and purged once the area is placed: a live range just
// below would name the area's first address as its own end (and at the window's first address
// the allocator's search cache and the core image's region table name it), which counts as a
// reference to a block whose scan asks for three.
void dropper(void*) {
    void* hole = kvirt_alloc(4096);
    leak_case_drop_block();
    leak_case_drop_area();
    kvirt_free(hole);
    kvirt_purge_lazy();
    completion_signal(&dropped);
}

bool chain_names(leakdet_object* o, const char* name) {
    for (u32 i = 0; i < o->trace_length && o->trace[i] != 0xffffffffu; i++) {
        char text[symbol_format_size];
        symbol_format_backtrace(text, o->trace[i]);
        if (strstr(text, name)) return true;
    }
    return false;
}

// The object's state: 1 reported and still a suspected leak, 0 not, -1 untracked.
int reported(uptr address) {
    leakdet_object* o = leakdet_object_find(address, false);
    if (!o) return -1;
    int r = (o->flags & leakdet_reported) && leakdet_is_leak(o);
    leakdet_object_put(o);
    return r;
}

}  // namespace

// Booted with the detector on, start-up's blocks (those of the early log too) are all
// referenced: scans with no minimum age report nothing.
KERN_IMAGE_TEST(leak_detector_finds_nothing_in_a_plain_boot) {
    if (!image_booted_with("leak_detector=on")) return;
    image_expect(__atomic_load_n(&leakdet_enabled, __ATOMIC_ACQUIRE));
    u32 age = leakdet_min_age_ticks;
    leakdet_min_age_ticks = 0;
    u32 reported = 0;
    mutex_acquire(&leakdet_scan_mutex);
    for (int i = 0; i < 3; i++) reported += leakdet_scan();
    mutex_release(&leakdet_scan_mutex);
    leakdet_min_age_ticks = age;
    image_expect_eq(reported, 0u);
}

KERN_IMAGE_TEST(leak_detector_reports_dropped_blocks_and_not_kept_ones) {
    bool on_from_boot = image_booted_with("leak_detector=on");
    if (!image_booted_with("test.rootmount") && !on_from_boot) return;
    if (!on_from_boot) image_expect_eq(leakdet_init(true), 0);
    bool stacks = leakdet_stack_scan;
    u32 age = leakdet_min_age_ticks;
    leakdet_stack_scan = false;
    leakdet_min_age_ticks = 0;
    kept_block = sized_alloc(64, alloc_kernel);
    memset(kept_block, 0x11, 64);
    image_expect(!is_err(system_thread_run(dropper, nullptr, "leak_drop", -1)));
    completion_wait(&dropped);
    uptr block = ~dropped_block_hidden, area = ~dropped_area_hidden;
    image_expect(block && area);
    mutex_acquire(&leakdet_scan_mutex);
    leakdet_scan();  // first sight of every block: checksums only
    leakdet_scan();
    mutex_release(&leakdet_scan_mutex);
    // The dropper may still be on its way out, its last words holding the addresses until its
    // stack is freed after a grace period: scan again (a tenth of a second apart, for up to ten
    // seconds: a loaded host stretches the grace period) until it is gone.
    for (int round = 0; round < 100 && (reported(block) != 1 || reported(area) != 1); round++) {
        sleep_timeout_uninterruptible(10);
        mutex_acquire(&leakdet_scan_mutex);
        leakdet_scan();
        mutex_release(&leakdet_scan_mutex);
    }
    image_expect_eq(reported(block), 1);
    image_expect_eq(reported(area), 1);
    image_expect_eq(reported(uptr(kept_block)), 0);
    if (leakdet_object* o = leakdet_object_find(block, false)) {
        image_expect(chain_names(o, "leak_case_drop_block"));
        leakdet_object_put(o);
    }
    if (leakdet_object* o = leakdet_object_find(area, false)) {
        image_expect(chain_names(o, "leak_case_drop_area"));
        leakdet_object_put(o);
    }
    // Cleared: not reported again.
    image_expect_eq(leakdet_command("clear", 5), 5);
    image_expect_eq(leakdet_command("scan", 4), 4);
    image_expect_eq(reported(block), 0);
    image_expect_eq(reported(area), 0);
    // Off again for the cases after this one, with every record gone (on from boot it stays).
    if (!on_from_boot) {
        __atomic_store_n(&leakdet_enabled, false, __ATOMIC_RELEASE);
        leakdet_cleanup();
        image_expect_eq(reported(block), -1);
    }
    object_free(reinterpret_cast<void*>(block));
    kvirt_free(reinterpret_cast<void*>(area));
    object_free(kept_block);
    kept_block = nullptr;
    leakdet_stack_scan = stacks;
    leakdet_min_age_ticks = age;
}

}  // namespace kern
