// Deferred jobs on soft-interrupt vectors 0 and 6, and the remote lists of queued items.
//
// Each CPU keeps two singly linked lists; the tail pointer holds the address of the last link
// field (of the head while the list is empty), so appending is two stores:
//
//   head -> [job] -> [job] -> null
//                      ^ tail = &job.next
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/soft_interrupt.h"
#include "sched/core/run_queue.h"
#include "x86/entry/irq_stat.h"

namespace kern {

namespace {

struct job_list {
    deferred_job* head;
    deferred_job** tail;
};
KERN_PERCPU(job_list, normal_jobs);
KERN_PERCPU(job_list, high_jobs);

bool bit_set(deferred_job* j, u32 bit) {
    return __atomic_fetch_or(&j->state, 1u << bit, __ATOMIC_SEQ_CST) & (1u << bit);
}
bool bit_clear(deferred_job* j, u32 bit) {
    return __atomic_fetch_and(&j->state, ~(1u << bit), __ATOMIC_SEQ_CST) & (1u << bit);
}
bool bit_test(const deferred_job* j, u32 bit) {
    return __atomic_load_n(&j->state, __ATOMIC_SEQ_CST) & (1u << bit);
}

// A state that must not occur: stop here (the invalid-opcode trap's report shows where).
[[noreturn]] void job_bug() { __builtin_trap(); }

void list_append(job_list* l, deferred_job* j) {
    if (!l->tail) l->tail = &l->head;  // the template leaves a never-used list zeroed
    j->next = nullptr;
    *l->tail = j;
    l->tail = &j->next;
}

void queue_on(job_list* percpu_list, deferred_job* j, u32 vector, bool wake) {
    irq_guard g;
    list_append(this_cpu_ptr(percpu_list), j);
    if (wake) deferred_raise_and_wake(vector);
    else deferred_raise_irqs_off(vector);
}

void run_list(job_list* percpu_list, u32 vector) {
    irq_disable();
    job_list* l = this_cpu_ptr(percpu_list);
    deferred_job* j = l->head;
    l->head = nullptr;
    l->tail = &l->head;
    irq_enable();
    while (j) {
        deferred_job* next = j->next;
        if (bit_set(j, deferred_job_running_bit)) {
            queue_on(percpu_list, j, vector, false);  // runs on another CPU right now
        } else if (__atomic_load_n(&j->disable_count, __ATOMIC_SEQ_CST)) {
            bit_clear(j, deferred_job_running_bit);
            queue_on(percpu_list, j, vector, false);
        } else {
            if (!bit_clear(j, deferred_job_scheduled_bit)) job_bug();
            j->function(j->data);
            bit_clear(j, deferred_job_running_bit);
        }
        j = next;
    }
}

}  // namespace

void deferred_job_queue(deferred_job* job) { queue_on(&normal_jobs, job, deferred_vec_jobs, true); }
void deferred_job_queue_high(deferred_job* job) { queue_on(&high_jobs, job, deferred_vec_high_jobs, true); }

void deferred_job_queue_high_first(deferred_job* job) {
    if (irqs_enabled()) job_bug();
    job_list* l = this_cpu_ptr(&high_jobs);
    if (!l->tail) l->tail = &l->head;
    job->next = l->head;
    if (!l->head) l->tail = &job->next;
    l->head = job;
    deferred_raise_irqs_off(deferred_vec_high_jobs);
}

void deferred_job_run_normal(deferred_vector_entry*) { run_list(&normal_jobs, deferred_vec_jobs); }
void deferred_job_run_high(deferred_vector_entry*) { run_list(&high_jobs, deferred_vec_high_jobs); }

void deferred_job_vectors_install() {
    deferred_vector_set(deferred_vec_high_jobs, deferred_job_run_high);
    deferred_vector_set(deferred_vec_jobs, deferred_job_run_normal);
}

#if KERN_HOST
namespace {
// A host program has no start-up to run: without this, the first job any code queues (a block
// request's completion, say) would find its vector without a handler and wait for ever.
__attribute__((constructor)) void host_job_vectors() { deferred_job_vectors_install(); }
}  // namespace
#endif

void deferred_job_kill_wait(deferred_job* job) {
    if (in_interrupt()) log_printf(KERN_ERR "deferred job %p killed from interrupt context\n", static_cast<void*>(job));
    // Holding the scheduled bit ourselves keeps anyone else from queueing it again.
    while (bit_set(job, deferred_job_scheduled_bit)) {
        do yield_cpu();
        while (bit_test(job, deferred_job_scheduled_bit));
    }
    while (bit_test(job, deferred_job_running_bit)) cpu_relax();
    bit_clear(job, deferred_job_scheduled_bit);
}

void deferred_job_remove_dead_cpu(deferred_job* job, int cpu) {
    if (cpu_is_online(cpu) || bit_test(job, deferred_job_running_bit)) job_bug();
    if (!bit_test(job, deferred_job_scheduled_bit)) return;
    job_list* l = per_cpu_ptr(&normal_jobs, cpu);
    deferred_job** link = &l->head;
    while (*link && *link != job) link = &(*link)->next;
    if (!*link) job_bug();
    *link = job->next;
    if (l->tail == &job->next) l->tail = link;
}

// Remote items.
KERN_PERCPU(list_node, deferred_remote_lists[deferred_vector_count]);
int (*deferred_remote_cross_call)(int cpu, deferred_remote_item* item);

void deferred_remote_queue_local(deferred_remote_item* item, u32 vector) {
    list_node* head = &this_cpu_ptr(&deferred_remote_lists[0])[vector];
    if (!head->next) list_init(head);
    list_add_tail(&item->call.link, head);
    if (head->next == &item->call.link) {
        deferred_raise_irqs_off(vector);
        if (!in_interrupt()) deferred_thread_wake();
    }
}

void deferred_remote_receive(void* p) {
    auto* item = static_cast<deferred_remote_item*>(p);
    irq_guard g;
    deferred_remote_queue_local(item, item->vector);
}

int deferred_remote_send(deferred_remote_item* item, int cpu, int this_cpu_nr, u32 vector) {
    if (cpu == this_cpu_nr || !cpu_is_online(cpu)) {
        deferred_remote_queue_local(item, vector);
        return 0;
    }
    item->call.func = deferred_remote_receive;
    item->call.data = item;
    item->call.flags = 0;
    item->vector = u16(vector);
    if (!deferred_remote_cross_call) return -enodev;  // no way to reach that CPU yet
    return deferred_remote_cross_call(cpu, item);
}

int deferred_remote_raise(deferred_remote_item* item, int cpu, u32 vector) {
    irq_guard g;
    return deferred_remote_send(item, cpu, this_cpu_id(), vector);
}

// A dead CPU's queued jobs, remote items and pending vectors become this CPU's, in their order.
void deferred_work_adopt(int dead) {
    if (dead == this_cpu_id() || cpu_is_online(dead)) job_bug();
    irq_guard g;
    auto splice = [](job_list* from, job_list* to) {
        if (!from->head) return false;
        if (!to->tail) to->tail = &to->head;
        *to->tail = from->head;
        to->tail = from->tail;
        from->head = nullptr;
        from->tail = &from->head;
        return true;
    };
    if (splice(per_cpu_ptr(&normal_jobs, dead), this_cpu_ptr(&normal_jobs))) deferred_raise_irqs_off(deferred_vec_jobs);
    if (splice(per_cpu_ptr(&high_jobs, dead), this_cpu_ptr(&high_jobs))) deferred_raise_irqs_off(deferred_vec_high_jobs);
    for (u32 v = 0; v < deferred_vector_count; v++) {
        list_node* from = &per_cpu_ptr(&deferred_remote_lists[0], dead)[v];
        list_node* to = &this_cpu_ptr(&deferred_remote_lists[0])[v];
        if (!from->next || list_empty(from)) continue;
        if (!to->next) list_init(to);
        list_splice_tail_init(from, to);
        deferred_raise_irqs_off(v);
    }
    u32& pending = per_cpu(irq_stat, dead).deferred_irq_pending_mask;
    for (u32 v = 0, p = pending; p; v++, p >>= 1)
        if (p & 1) deferred_raise_irqs_off(v);
    pending = 0;
}

}  // namespace kern
