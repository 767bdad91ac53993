// One descriptor table shared by four CPUs: two grow it by opening descriptors while two look
// descriptors up without locks; every file found must be the one installed at its number.
#include "base/delay.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "vfs/tests/image/cpu_jobs.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

// Two growers stay below the default open-files limit of 1024 and take the array through
// 32, 256, 512 and 1024 slots.
constexpr u32 per_grower = 480;
descriptor_table* shared;
volatile u32 lookers_started, growers_done;
volatile u32 done[max_cpus];
volatile u32 looks[max_cpus];   // lookups made so far, by each looker
u32 found[max_cpus], wrong[max_cpus], failed[max_cpus];
bool raced[max_cpus];           // a grower saw every looker look while it grew

// A CPU may get no time for a long while on a loaded host, so every wait is for a flag.
using cpu_jobs::wait_for;

bool install_one() {
    int fd = fd_alloc(0, 0);
    if (fd < 0) return false;
    open_file* f = file_object_alloc();
    if (!f) {
        fd_number_release(u32(fd));
        return false;
    }
    f->private_data = reinterpret_cast<void*>(uptr(fd));
    fd_slot_install(u32(fd), f);
    return true;
}

void grow(int cpu) {
    // Growth races the lookups only once both lookers run; and halfway through, this grower
    // waits until each looker has looked again, so lookups during growth surely happen.
    bool all_started = wait_for(&lookers_started, 2);
    u32 seen[max_cpus];
    for (int r = 2; r < 4; r++) seen[r] = __atomic_load_n(&looks[r], __ATOMIC_ACQUIRE);
    bool overlap = all_started;
    for (u32 i = 0; i < per_grower; i++) {
        if (i == per_grower / 2)
            for (int r = 2; r < 4; r++) overlap &= wait_for(&looks[r], seen[r] + 1);
        if (!install_one()) failed[cpu]++;
    }
    raced[cpu] = overlap;
    __atomic_fetch_add(&growers_done, 1u, __ATOMIC_ACQ_REL);
}

bool look_one(int cpu, u32 fd) {
    open_file* f = file_from_descriptor(fd);
    __atomic_store_n(&looks[cpu], looks[cpu] + 1, __ATOMIC_RELEASE);
    if (!f) return false;
    found[cpu]++;
    if (f->private_data != reinterpret_cast<void*>(uptr(fd))) wrong[cpu]++;
    file_put(f);
    return true;
}

void look(int cpu) {
    u32 seed = 12345u + u32(cpu);
    __atomic_fetch_add(&lookers_started, 1u, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&growers_done, __ATOMIC_ACQUIRE) < 2) {
        seed = seed * 1103515245u + 12345u;
        look_one(cpu, (seed >> 8) % (2 * per_grower + 64));
    }
    // A last pass once the table is complete.
    for (u32 fd = 0; fd < 2 * per_grower; fd++) look_one(cpu, fd);
}

void work(int cpu) {
    task_record* t = current_task();
    descriptor_table* own = t->files;
    t->files = shared;
    if (cpu < 2) grow(cpu);
    else look(cpu);
    t->files = own;
}

int job(void* arg) {
    int cpu = int(reinterpret_cast<uptr>(arg));
    work(cpu);
    __atomic_store_n(&done[cpu], 1u, __ATOMIC_RELEASE);
    return 0;
}

}  // namespace

KERN_IMAGE_TEST(fd_table_grows_under_lock_free_lookups) {
    shared = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
    image_expect(shared != nullptr);
    if (!shared) return;
    fd_table_init(shared);
    growers_done = 0;
    lookers_started = 0;
    int self = this_cpu_id();
    task_record* threads[max_cpus] = {};
    int roles[max_cpus];
    int next_role = 1;
    cpu_bits online = cpu_online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        done[cpu] = 0;
        looks[cpu] = 0;
        found[cpu] = wrong[cpu] = failed[cpu] = 0;
        raced[cpu] = false;
        if (cpu == self || !(online & (1u << cpu))) continue;
        roles[cpu] = next_role++;
        task_record* t = system_thread_spawn(job, reinterpret_cast<void*>(uptr(roles[cpu])), -1, "%s", "fd job");
        if (is_err(t)) continue;
        system_thread_pin_cpu(t, cpu);
        task_record_get(t);
        threads[cpu] = t;
    }
    image_expect_eq(next_role, 4);
    for (task_record* t : threads)
        if (t) task_wake(t);
    work(0);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!threads[cpu]) continue;
        int role = roles[cpu];
        image_expect(wait_for(&done[role], 1));
        if (done[role]) system_thread_halt(threads[cpu]);
        task_record_put(threads[cpu]);
    }
    u32 total_found = 0;
    for (int r = 0; r < 4; r++) {
        image_expect_eq(wrong[r], 0u);
        image_expect_eq(failed[r], 0u);
        total_found += found[r];
    }
    image_expect(total_found > 0);
    image_expect(raced[0] && raced[1]);
    // Every number below the total was handed out once.
    image_expect_eq(shared->current->size, 1024u);
    for (u32 fd = 0; fd < 2 * per_grower; fd++) {
        open_file* f = shared->current->files[fd];
        image_expect(f && f->private_data == reinterpret_cast<void*>(uptr(fd)));
    }
    files_table_put(shared);
    rcu_wait_all_callbacks();
}

}  // namespace kern
