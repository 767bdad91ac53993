#pragma once
// Reader/writer semaphores. The count's low 16 bits count active holders; a writer or queued
// waiters add the waiting bias -0x10000:
//
//   0            free
//   1..0xffff    readers only
//   0xffff0001   one writer (bias + 1 active)
//   < 0          otherwise: a writer holds it or tasks wait
#include "base/lib/list.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct rw_semaphore_record {
    s32 count;
    spinlock wait_lock;
    list_node waiters;
};

constexpr s32 rwsem_active_bias = 1;
constexpr s32 rwsem_waiting_bias = -0x10000;
constexpr s32 rwsem_active_mask = 0xffff;
constexpr s32 rwsem_write_bias = rwsem_waiting_bias + rwsem_active_bias;

#define RW_SEMAPHORE_INIT(s_name)                                                          \
    ::kern::rw_semaphore_record {                                                          \
        .count = 0, .wait_lock = SPINLOCK_INIT(#s_name),                                   \
        .waiters = {&(s_name).waiters, &(s_name).waiters}                                  \
    }

void rw_sem_init(rw_semaphore_record* sem);
int rw_sem_try_read(rw_semaphore_record* sem);   // 1 taken, 0 not
int rw_sem_try_write(rw_semaphore_record* sem);  // 1 taken, 0 not
void rw_sem_read(rw_semaphore_record* sem);      // sleeps until read access is granted
void rw_sem_write(rw_semaphore_record* sem);     // sleeps until write access is granted
void rw_sem_release_read(rw_semaphore_record* sem);
void rw_sem_release_write(rw_semaphore_record* sem);
void rw_sem_downgrade(rw_semaphore_record* sem);
// Wakes the readers queued in front of the first queued writer (after a downgrade).
void rwsem_wake_readers(rw_semaphore_record* sem);

}  // namespace kern
