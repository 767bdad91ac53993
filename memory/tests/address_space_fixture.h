#pragma once
// Address spaces on the fake node: a space with real PAE tables in the linear window, and a
// small software walker that reads an address's entry back the way the processor would.
#include <gtest/gtest.h>

#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/host/testing/fake_node.h"
#include "memory/space/mmap.h"
#include "memory/space/pagetable.h"
#include "memory/ramstore/ramstore.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace kern {

// The 4 KB entry of `address`, or 0 when a table on the way is missing.
inline u64 walk_entry(address_space_record* s, uptr address) {
    u64 top = s->top_table[address >> 30];
    if (!(top & 1)) return 0;
    auto* mid = static_cast<u64*>(phys_to_virt(uptr(top & pte_frame_mask)));
    u64 m = mid[(address >> 21) & 511];
    if (!(m & 1)) return 0;
    auto* last = static_cast<u64*>(phys_to_virt(uptr(m & pte_frame_mask)));
    return last[(address >> 12) & 511];
}

// The byte at `address` as the walker finds it (the page is in the window).
inline u8* walk_byte(address_space_record* s, uptr address) {
    u64 e = walk_entry(s, address);
    if (!(e & 1)) return nullptr;
    return static_cast<u8*>(phys_to_virt(uptr(e & pte_frame_mask))) + (address & 0xfff);
}

class address_space_test : public fake_slab_test {
protected:
    address_space_record* space = nullptr;
    // The calls run as a root task: their capability tests read the running task's credentials.
    task_record root_task{};
    void SetUp() override {
        fake_slab_test::SetUp();
        root_task.real_credentials = root_task.active_credentials = &initial_credentials;
        this_cpu(running_task) = &root_task;
        ASSERT_EQ(zero_page_init(), 0);
        // Shared anonymous regions are files of the internal in-memory instance, mounted
        // afresh on this test's allocator.
        anonymous_devices_init();
        mount_tables_init();
        ramstore_internal_forget();
        space = address_space_alloc();
        ASSERT_NE(space, nullptr);
    }
    void TearDown() override {
        if (space) address_space_put(space);
        rcu_callbacks_run();
        radix_preload_drain();
        ramstore_internal_release();
        this_cpu(running_task) = nullptr;
    }
    uptr map_anon(uptr address, u32 length, u32 prot, u32 flags = map_private | map_anonymous) {
        long a = region_map_core(space, nullptr, address, length, prot, flags, 0);
        EXPECT_LE(uptr(a), 0xfffff000u) << "map at " << std::hex << address << " gave " << a;
        return uptr(a);
    }
    u32 fault(uptr address, bool write, address_space_record* s = nullptr) {
        s = s ? s : space;
        region_record* r = region_find_or_grow(s, address);
        if (!r || r->start > address) return 0xdead;
        return fault_entry(s, r, address, write ? fault_flag_write : 0);
    }
};

}  // namespace kern
