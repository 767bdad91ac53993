// Loading new kernels: the load call's checks as one table (normal and crash kinds), a refused
// crash load that keeps the old crash kernel, entry lists built from an allocator that hands out
// pages other segments are headed for (moved by a model of the relocation walk), the crash
// entry, the reservation option and its shrinking.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "base/lib/string.h"
#include "base/preempt.h"
#include "core/kernel/reboot.h"
#include "core/tests/identity_fixture.h"
#include "memory/pages/page_alloc.h"
#include "sched/waits/mutex.h"
#include "services/crash_notes.h"
#include "services/crash_reserve.h"
#include "services/module_signature.h"
#include "services/new_kernel_image.h"
#include "x86/cpu/replacement_kernel.h"
#include "x86/cpu/tests/relocation_walk_model.h"
#include "x86/entry/register_frame.h"

namespace kern {
namespace {

constexpr long eaddrnotavail = 99;
constexpr u32 flag_crash = image_flag_crash;

// Pages from a script first (frames the test holds), then from the allocator. Scripted frames
// go back to the test, not to the allocator.
struct scripted_pages {
    std::map<int, u32> at;        // allocation number -> frame handed out
    std::vector<u32> held;        // frames the test owns
    u32 outstanding = 0;          // pages handed out and not yet freed
    int fail_at = -1;             // this allocation (from 0) fails
    int count = 0;
};
scripted_pages script;

page_record* scripted_alloc(unsigned order) {
    int n = script.count++;
    if (n == script.fail_at) return nullptr;
    page_record* p;
    if (order == 0 && script.at.count(n)) {
        p = pfn_to_page(script.at[n]);
    } else {
        p = pages_alloc(alloc_kernel, order);
        if (!p) return nullptr;
    }
    script.outstanding += 1u << order;
    return p;
}

void scripted_free(page_record* p, unsigned order) {
    script.outstanding -= 1u << order;
    for (u32 f : script.held)
        if (f == page_to_pfn(p)) return;
    pages_free_block(p, order);
}

const image_page_source scripted_source = {scripted_alloc, scripted_free};

class new_kernel_image : public identity_test {
protected:
    void SetUp() override {
        identity_test::SetUp();
        script = {};
        image_pages = &scripted_source;
        // The reservation: 64 pages the allocator no longer hands out.
        reserved_block = pages_alloc(alloc_kernel, 6);
        ASSERT_NE(reserved_block, nullptr);
        reserved = u32(page_to_pfn(reserved_block)) << 12;
        crash_reserved_range = {reserved, reserved + 64 * 4096 - 1};
    }
    void TearDown() override {
        image_load_syscall(0, 0, nullptr, 0);
        image_load_syscall(0, 0, nullptr, flag_crash);
        EXPECT_EQ(script.outstanding, 0u);
        image_pages = &image_pages_default;
        if (returned) {
            for (u32 i = 0; i < 64 - returned; i++) {
                reserved_block[i].ref_count = 1;
                pages_free_block(reserved_block + i, 0);
            }
        } else {
            pages_free_block(reserved_block, 6);
        }
        crash_reserved_range = {};
        signature_enforce = 0;
        identity_test::TearDown();
    }
    // Segments in user memory.
    image_segment* user_segments(std::initializer_list<image_segment> list) {
        auto* s = reinterpret_cast<image_segment*>(user_good);
        u32 i = 0;
        for (const image_segment& seg : list) s[i++] = seg;
        return s;
    }
    page_record* reserved_block = nullptr;
    u32 reserved = 0;
    u32 returned = 0;  // reserved pages a shrink gave back
};

TEST_F(new_kernel_image, the_load_checks_as_one_table) {
    const u32 r = reserved;
    struct row {
        const char* what;
        std::vector<image_segment> segs;
        u32 flags;
        long want;
    } rows[] = {
        {"touching destinations", {{nullptr, 0, r, 0x1000}, {nullptr, 0, r + 0x1000, 0x2000}}, 0, 0},
        {"touching, crash kind", {{nullptr, 0, r, 0x1000}, {nullptr, 0, r + 0x1000, 0x2000}}, flag_crash, 0},
        {"one page of overlap", {{nullptr, 0, r, 0x2000}, {nullptr, 0, r + 0x1000, 0x1000}}, 0, -einval},
        {"one byte over the next start", {{nullptr, 0, r, 0x1001}, {nullptr, 0, r + 0x1000, 0x1000}}, 0, -eaddrnotavail},
        {"unaligned start", {{nullptr, 0, r + 0x10, 0x1000}}, 0, -eaddrnotavail},
        {"end wraps past 4 GB", {{nullptr, 0, 0xfffff000, 0x2000}}, 0, -eaddrnotavail},
        {"end at 4 GB", {{nullptr, 0, 0xfffff000, 0x1000}}, 0, -eaddrnotavail},
        {"below the reservation", {{nullptr, 0, r - 0x1000, 0x1000}}, flag_crash, -eaddrnotavail},
        {"past the reservation", {{nullptr, 0, r + 63 * 0x1000, 0x2000}}, flag_crash, -eaddrnotavail},
        {"buffer above memory size", {{user_good, 0x1001, r, 0x1000}}, 0, -einval},
        {"reserved flag bit", {{nullptr, 0, r, 0x1000}}, 0x2, -einval},
        {"another architecture", {{nullptr, 0, r, 0x1000}}, 62u << 16, -einval},
        {"this architecture", {{nullptr, 0, r, 0x1000}}, 3u << 16, 0},
        {"more than half of memory", {{nullptr, 0, 0x40000000, 0x10000000}}, 0, -enomem},
        {"seventeen segments", std::vector<image_segment>(17, image_segment{nullptr, 0, r, 0}), 0, -einval},
    };
    for (const row& c : rows) {
        auto* s = reinterpret_cast<image_segment*>(user_good + 0x10000);
        for (u32 i = 0; i < c.segs.size(); i++) s[i] = c.segs[i];
        EXPECT_EQ(image_load_syscall(r, u32(c.segs.size()), s, c.flags), c.want) << c.what;
        kernel_image_record* installed = (c.flags & flag_crash) ? loaded_crash_kernel : loaded_new_kernel;
        EXPECT_EQ(installed != nullptr, c.want == 0) << c.what;
        image_load_syscall(0, 0, nullptr, c.flags & flag_crash);
    }
    // A segment array that faults, and a crash entry outside the reservation.
    EXPECT_EQ(image_load_syscall(r, 2, reinterpret_cast<image_segment*>(user_bad - 16), 0), -efault);
    image_segment* one = user_segments({{nullptr, 0, r, 0x1000}});
    EXPECT_EQ(image_load_syscall(r - 1, 1, one, flag_crash), -eaddrnotavail);
    EXPECT_EQ(loaded_new_kernel, nullptr);
    EXPECT_EQ(loaded_crash_kernel, nullptr);
}

TEST_F(new_kernel_image, refusals_before_anything_changes) {
    image_segment* s = user_segments({{nullptr, 0, reserved, 0x1000}});
    ASSERT_EQ(image_load_syscall(reserved, 1, s, flag_crash), 0);
    kernel_image_record* old = loaded_crash_kernel;
    ASSERT_NE(old, nullptr);
    // A refused crash load leaves the crash kernel that was there: the entry and the segment
    // checks come before the old image goes.
    EXPECT_EQ(image_load_syscall(reserved - 4096, 1, s, flag_crash), -eaddrnotavail);
    EXPECT_EQ(loaded_crash_kernel, old);
    image_segment* outside = user_segments({{nullptr, 0, reserved - 0x1000, 0x1000}});
    EXPECT_EQ(image_load_syscall(reserved, 1, outside, flag_crash), -eaddrnotavail);
    EXPECT_EQ(loaded_crash_kernel, old);
    // Busy: the call does not wait for the mutex.
    mutex_acquire(&image_mutex);
    EXPECT_EQ(image_load_syscall(reserved, 0, nullptr, flag_crash), -ebusy);
    mutex_release(&image_mutex);
    // Module enforcement covers kernels too; and the capability.
    signature_enforce = 1;
    EXPECT_EQ(image_load_syscall(reserved, 0, nullptr, flag_crash), -eperm);
    signature_enforce = 0;
    become(1000, 1000, false);
    EXPECT_EQ(image_load_syscall(reserved, 0, nullptr, flag_crash), -eperm);
    become(0, 0, true);
    EXPECT_EQ(loaded_crash_kernel, old);
    // 0 segments unloads.
    EXPECT_EQ(image_load_syscall(0, 0, nullptr, flag_crash), 0);
    EXPECT_EQ(loaded_crash_kernel, nullptr);
}

TEST_F(new_kernel_image, a_crash_image_is_copied_into_the_reservation_with_zeros_after_its_buffer) {
    u8* buf = user_good + 0x20000;
    for (u32 i = 0; i < 0x1800; i++) buf[i] = u8(i * 7 + 1);
    u8* target = static_cast<u8*>(phys_to_virt(reserved + 0x3000));
    memset(target, 0xee, 0x2000);
    image_segment* s = user_segments({{buf, 0x1800, reserved + 0x3000, 0x2000}});
    ASSERT_EQ(image_load_syscall(reserved + 0x3000, 1, s, flag_crash), 0);
    EXPECT_EQ(memcmp(target, buf, 0x1800), 0);
    for (u32 i = 0x1800; i < 0x2000; i++) ASSERT_EQ(target[i], 0) << i;
    // The control page: the reservation's first page clear of the segment.
    EXPECT_EQ(page_to_pfn(loaded_crash_kernel->control_code_page) << 12, reserved);
}

// The relocation walk over the list an image was built with, on the test's memory: frames of
// the linear window are real, others are pages of a map.
struct machine_memory {
    std::map<u32, std::vector<u8>> far;
    u8* operator()(u32 phys) {
        if (phys < linear_window_size()) return static_cast<u8*>(phys_to_virt(phys));
        auto& v = far[phys];
        v.resize(4096);
        return v.data();
    }
};

TEST_F(new_kernel_image, entry_lists_survive_pages_that_other_segments_are_headed_for) {
    // Two segments of two pages whose destinations are frames the test holds. Allocations 0-6
    // are the control, swap and table pages, 7 the first list page. For the first segment's
    // first page the allocator hands out the second segment's first destination (kept until
    // that segment asks for it); for the second segment's last page, the first segment's
    // destination, whose source is already listed (it takes that source's bytes and place).
    page_record* a = pages_alloc(alloc_kernel, 1);
    page_record* b = pages_alloc(alloc_kernel, 1);
    ASSERT_TRUE(a && b);
    u32 fa = page_to_pfn(a), fb = page_to_pfn(b);
    script.held = {fa, fa + 1, fb, fb + 1};
    script.at = {{8, fb}, {11, fa}};
    u8* buf = user_good + 0x20000;
    for (u32 i = 0; i < 0x4000; i++) buf[i] = u8(i ^ (i >> 8));
    image_segment* s = user_segments({{buf, 0x2000, fa << 12, 0x2000}, {buf + 0x2000, 0x1800, fb << 12, 0x2000}});
    ASSERT_EQ(image_load_syscall(fa << 12, 2, s, 0), 0);
    kernel_image_record* image = loaded_new_kernel;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(script.count, 12);
    std::vector<u32> sources;
    for (u32* e = &image->head; !(*e & image_entry_done);) {
        if (*e & image_entry_indirection) {
            e = static_cast<u32*>(phys_to_virt(*e & ~0xfffu));
            continue;
        }
        if (*e & image_entry_source) sources.push_back(*e >> 12);
        e++;
    }
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[0], fa);  // took its bytes from the page first chosen
    EXPECT_EQ(sources[2], fb);  // its own destination, kept for it
    // Every other source lies outside every destination.
    for (u32 f : {sources[1], sources[3]})
        EXPECT_TRUE(f != fa && f != fa + 1 && f != fb && f != fb + 1) << f;
    machine_memory mem;
    EXPECT_EQ(relocation_walk_model(image->head, u32(page_to_pfn(image->swap_page)) << 12, std::ref(mem)), 4u);
    EXPECT_EQ(memcmp(mem(fa << 12), buf, 0x2000), 0);
    EXPECT_EQ(memcmp(mem(fb << 12), buf + 0x2000, 0x1800), 0);
    for (u32 i = 0x1800; i < 0x2000; i++) ASSERT_EQ(mem(fb << 12)[i], 0) << i;
    EXPECT_EQ(image_load_syscall(0, 0, nullptr, 0), 0);
    pages_free_block(a, 1);
    pages_free_block(b, 1);
}

TEST_F(new_kernel_image, long_lists_continue_in_further_pages) {
    // 1100 pages far above the window: more entries than one page holds.
    u8* buf = user_good + 0x20000;
    for (u32 i = 0; i < 0x3000; i++) buf[i] = u8(i * 13);
    image_segment* s = user_segments({{buf, 0x3000, 0x40000000, 1100 * 4096}, {buf, 0x10, 0x50000000, 0x1000}});
    ASSERT_EQ(image_load_syscall(0x40000000, 2, s, 0), 0);
    kernel_image_record* image = loaded_new_kernel;
    u32 links = 0;
    for (u32* e = &image->head; !(*e & image_entry_done);) {
        if (*e & image_entry_indirection) {
            links++;
            e = static_cast<u32*>(phys_to_virt(*e & ~0xfffu));
        } else {
            e++;
        }
    }
    EXPECT_EQ(links, 2u);
    machine_memory mem;
    EXPECT_EQ(relocation_walk_model(image->head, u32(page_to_pfn(image->swap_page)) << 12, std::ref(mem)), 1101u);
    EXPECT_EQ(memcmp(mem(0x40000000), buf, 4096), 0);
    EXPECT_EQ(memcmp(mem(0x40002000), buf + 0x2000, 4096), 0);
    EXPECT_EQ(mem(0x40003000)[0], 0);
    EXPECT_EQ(memcmp(mem(0x50000000), buf, 0x10), 0);
    EXPECT_EQ(mem(0x50000000)[0x10], 0);
}

TEST_F(new_kernel_image, a_missing_page_fails_the_load_and_leaks_nothing) {
    u8* buf = user_good + 0x20000;
    image_segment* s = user_segments({{buf, 0x3000, 0x40000000, 0x8000}});
    for (int fail : {0, 1, 3, 8, 12}) {
        script.count = 0;
        script.fail_at = fail;
        EXPECT_EQ(image_load_syscall(0x40000000, 1, s, 0), -enomem) << fail;
        EXPECT_EQ(loaded_new_kernel, nullptr);
        EXPECT_EQ(script.outstanding, 0u) << fail;
    }
    // A buffer that faults half way.
    script.fail_at = -1;
    image_segment* faulting = user_segments({{user_bad - 0x1000, 0x2000, 0x40000000, 0x2000}});
    EXPECT_EQ(image_load_syscall(0x40000000, 1, faulting, 0), -efault);
    EXPECT_EQ(script.outstanding, 0u);
}

// The crash entry, with the machine shut-down and the jump replaced.
register_frame seen_regs;
kernel_image_record* jumped;
void record_crash_shutdown(register_frame* f) { seen_regs = *f; }
void record_jump(kernel_image_record* image) { jumped = image; }
const machine_ops_table crash_recording_ops = {.crash_shutdown = record_crash_shutdown};

TEST_F(new_kernel_image, the_crash_entry_shuts_down_with_the_frame_and_jumps) {
    const machine_ops_table* saved_ops = machine_ops;
    machine_ops = &crash_recording_ops;
    void (*saved_jump)(kernel_image_record*) = crash_jump;
    crash_jump = record_jump;
    jumped = nullptr;
    register_frame f = {};
    f.ip = 0xc1234567;
    f.cs = 0x60;  // a kernel frame: the stack went on just past it
    crash_enter(&f);
    EXPECT_EQ(jumped, nullptr);  // nothing loaded
    image_segment* s = user_segments({{nullptr, 0, reserved, 0x1000}});
    ASSERT_EQ(image_load_syscall(reserved, 1, s, flag_crash), 0);
    mutex_acquire(&image_mutex);
    crash_enter(&f);
    EXPECT_EQ(jumped, nullptr);  // the image is being changed
    mutex_release(&image_mutex);
    u32 info_before = crash_info_text_size();
    crash_enter(&f);
    EXPECT_EQ(jumped, loaded_crash_kernel);
    EXPECT_EQ(seen_regs.ip, 0xc1234567u);
    EXPECT_EQ(seen_regs.sp, u32(uptr(&f.sp)));
    EXPECT_FALSE(mutex_is_held(&image_mutex));  // a jump that came back lets go
    EXPECT_GT(crash_info_text_size(), info_before);  // the time
    EXPECT_TRUE(std::string(crash_info_text(), crash_info_text_size()).find("CRASHTIME=") != std::string::npos);
    // A panic comes without a frame: the registers are captured where the entry runs.
    jumped = nullptr;
    crash_enter(nullptr);
    EXPECT_EQ(jumped, loaded_crash_kernel);
    crash_jump = saved_jump;
    machine_ops = saved_ops;
}

TEST(crash_reserve, the_boot_option) {
    boot_memory_map map = {};
    map.count = 2;
    map.ranges[0] = {0, 0x9f000, firmware_map_usable};
    map.ranges[1] = {0x100000, 0x10000000, firmware_map_usable};
    const frame_hold busy[] = {{0x1200, 0x1800}};  // the image and its records
    struct row {
        const char* line;
        int want;
        u64 start, end;
    } rows[] = {
        {"console=ttyS0", -enoent, 0, 0},
        {"crash_reserve=16M@64M", 0, 0x4000000, 0x4ffffff},
        {"crash_reserve=0x1000@0x100000", 0, 0x100000, 0x100fff},
        {"crash_reserve=16M@250M", -einval, 0, 0},         // past the end of RAM
        {"crash_reserve=1M@0x9f000", -einval, 0, 0},       // over the hole below 1 MB
        {"crash_reserve=16M@16M", -einval, 0, 0},          // over the kernel
        {"crash_reserve=16M@0x4000800", -einval, 0, 0},    // unaligned
        {"crash_reserve=16M", -einval, 0, 0},
        {"crash_reserve=16M@64Mx", -einval, 0, 0},
        {"crash_reserve=0@64M", -einval, 0, 0},
        {"crash_reserve=2G@0xf0000000", -einval, 0, 0},    // wraps, beyond low memory
    };
    for (const row& r : rows) {
        crash_range got = {};
        EXPECT_EQ(crash_reserve_parse(r.line, strlen(r.line), &map, busy, 1, 0x38000000, &got), r.want) << r.line;
        EXPECT_EQ(got.start, r.start) << r.line;
        EXPECT_EQ(got.end, r.end) << r.line;
    }
    map.ranges[1].end = 0x40000000;
    crash_range got = {};
    EXPECT_EQ(crash_reserve_parse("crash_reserve=16M@0x38000000", 28, &map, busy, 1, 0x38000000, &got), -einval);
}

TEST_F(new_kernel_image, shrinking_the_reservation) {
    EXPECT_EQ(crash_reserve_size_get(), 64u * 4096);
    EXPECT_EQ(crash_reserve_shrink(64 * 4096), 0);   // the same size: nothing changes
    EXPECT_EQ(crash_reserve_shrink(65 * 4096), -einval);
    image_segment* s = user_segments({{nullptr, 0, reserved, 0x1000}});
    ASSERT_EQ(image_load_syscall(reserved, 1, s, flag_crash), 0);
    EXPECT_EQ(crash_reserve_shrink(4096), -enoent);
    ASSERT_EQ(image_load_syscall(0, 0, nullptr, flag_crash), 0);
    // The pages past the new end go back to the allocator; the first 16 stay reserved.
    for (u32 i = 0; i < 64; i++) page_flag_set(pfn_to_page(page_to_pfn(reserved_block) + i), pg_reserved);
    u32 before = free_pages_everywhere();
    EXPECT_EQ(crash_reserve_shrink(16 * 4096 - 100), 0);
    EXPECT_EQ(crash_reserve_size_get(), 16u * 4096);
    EXPECT_EQ(free_pages_everywhere(), before + 48);
    for (u32 i = 0; i < 16; i++) page_flag_clear(pfn_to_page(page_to_pfn(reserved_block) + i), pg_reserved);
    returned = 48;
}

}  // namespace
}  // namespace kern
