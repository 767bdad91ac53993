// Identities under all four CPUs at once: id numbers allocated and released together, and
// credentials read by three CPUs while their owner replaces them.
//
// The other CPUs run the work from the single-call IPI hook (interrupts off there); this CPU
// runs its part in the test's own task.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

void (*volatile remote_job)(int cpu);
volatile u32 remote_pending[max_cpus];
volatile u32 remote_done[max_cpus];

void remote_hook() {
    int cpu = this_cpu_id();
    auto fn = remote_job;
    if (!fn || !__atomic_exchange_n(&remote_pending[cpu], 0u, __ATOMIC_ACQ_REL)) return;
    fn(cpu);
    __atomic_store_n(&remote_done[cpu], 1u, __ATOMIC_RELEASE);
}

// Starts fn on every other online CPU; returns how many were started.
u32 start_on_others(void (*fn)(int cpu)) {
    int self = this_cpu_id();
    cpu_bits online = cpu_online_mask();
    call_function_single_queue_run = remote_hook;
    remote_job = fn;
    u32 started = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        remote_done[cpu] = 0;
        remote_pending[cpu] = cpu != self && (online & (1u << cpu));
    }
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (remote_pending[cpu]) {
            ipi_send_call_single(cpu);
            started++;
        }
    return started;
}

// Waits (bounded) for the CPUs started above; false when one did not finish.
bool wait_for_others(void (*saved_hook)()) {
    bool all = true;
    int self = this_cpu_id();
    cpu_bits online = cpu_online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (cpu == self || !(online & (1u << cpu))) continue;
        for (int i = 0; i < 20000 && !__atomic_load_n(&remote_done[cpu], __ATOMIC_ACQUIRE); i++) delay_us(500);
        all &= remote_done[cpu] != 0;
    }
    remote_job = nullptr;
    call_function_single_queue_run = saved_hook;
    return all;
}

volatile u32 arrived;
u32 participants;
// Every participant waits here until all have arrived `round` times (bounded, so a lost CPU
// fails the test instead of hanging it).
void arrive_and_wait(u32 round = 1) {
    __atomic_fetch_add(&arrived, 1u, __ATOMIC_ACQ_REL);
    for (u32 spins = 0; __atomic_load_n(&arrived, __ATOMIC_ACQUIRE) < round * participants && spins < (1u << 26);
         spins++)
        cpu_relax();
}

constexpr int ids_per_cpu = 2000;
s32 taken[max_cpus][ids_per_cpu];
u32 failures[max_cpus];

void alloc_and_release(int cpu) {
    arrive_and_wait();
    for (int i = 0; i < ids_per_cpu; i++) {
        taken[cpu][i] = id_number_alloc(&initial_id_namespace);
        if (taken[cpu][i] <= 0) failures[cpu]++;
    }
    arrive_and_wait(2);  // everyone holds all its numbers before anyone releases
    for (int i = 0; i < ids_per_cpu; i++)
        if (taken[cpu][i] > 0) id_bitmap_release(taken[cpu][i], &initial_id_namespace);
}

KERN_IMAGE_TEST(four_cpus_allocate_and_release_ids_and_the_free_count_returns) {
    s32 free_before = initial_id_namespace.bitmap.free_count;
    auto saved = call_function_single_queue_run;
    arrived = 0;
    participants = start_on_others(alloc_and_release) + 1;
    image_expect_eq(participants, 4u);
    alloc_and_release(this_cpu_id());
    image_expect(wait_for_others(saved));
    // Every number taken came back; kernel threads and reaped processes elsewhere may take or
    // free a few numbers meanwhile, so the count is judged within a small margin.
    s32 drift = initial_id_namespace.bitmap.free_count - free_before;
    image_expect(drift >= -8 && drift <= 8);
    u32 failed = 0;
    for (u32 f : failures) failed += f;
    image_expect_eq(failed, 0u);
    // No number was held by two CPUs at once: the lists are disjoint.
    static u8 owner[id_max_limit];
    u32 twice = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++)
        for (int i = 0; i < ids_per_cpu; i++) {
            s32 nr = taken[cpu][i];
            if (nr <= 0 || nr >= id_max_limit) continue;
            if (owner[nr] && owner[nr] != cpu + 1) twice++;
            owner[nr] = u8(cpu + 1);
        }
    image_expect_eq(twice, 0u);
}

task_record* volatile watched;
volatile u32 writer_done;
u32 bad_reads[max_cpus], reads[max_cpus];
constexpr u32 marker = 0x5a5a0000;

void read_credentials(int cpu) {
    arrive_and_wait();
    while (!__atomic_load_n(&writer_done, __ATOMIC_ACQUIRE)) {
        credentials* c = creds_of_task(watched);
        s32 uses = __atomic_load_n(&c->use_count, __ATOMIC_ACQUIRE);
        // A freed record would have lost its use or its marker (the allocator reuses its words).
        if (uses < 1 || uses > 64 || (c->saved_gid & 0xffff0000) != marker || c->user == nullptr) bad_reads[cpu]++;
        reads[cpu]++;
        creds_put(c);
    }
}

KERN_IMAGE_TEST(three_cpus_read_credentials_while_their_owner_replaces_them) {
    task_record* self = current_task();
    credentials* first = creds_prepare();
    first->saved_gid = marker;
    creds_commit(first);
    watched = self;
    writer_done = 0;
    arrived = 0;
    auto saved = call_function_single_queue_run;
    participants = start_on_others(read_credentials) + 1;
    arrive_and_wait();
    u32 commits = 0;
    for (u32 i = 1; i <= 3000; i++) {
        credentials* c = creds_prepare();
        if (!c) break;
        c->saved_gid = marker | (i & 0xffff);
        creds_commit(c);
        commits++;
    }
    __atomic_store_n(&writer_done, 1u, __ATOMIC_RELEASE);
    image_expect(wait_for_others(saved));
    image_expect_eq(commits, 3000u);
    u32 bad = 0, total = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        bad += bad_reads[cpu];
        total += reads[cpu];
    }
    image_expect_eq(bad, 0u);
    image_expect(total > 0);
    credentials* back = creds_prepare();
    back->saved_gid = 0;
    creds_commit(back);
}

}  // namespace
}  // namespace kern
