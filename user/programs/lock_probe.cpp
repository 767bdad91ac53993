// User locks from user space: `lock_probe join` joins threads through their child-tid words,
// `exec` a shared-memory child whose exec clears its word, `contend` has four threads share
// one mutex and one condition (no lost wake-up), `robust` has a lock's owner end while a
// waiter sleeps on it, `timeout` checks the timed waits, `file` has two processes meet on a
// word of a file page each maps on its own, `chain` reads the priorities a FIFO waiter lends
// through a chain of two PI locks. Exit code 42 when every check held,
// else the line of the first that failed.
#include "user/include/probe_check.h"
#include "user/include/signal.h"
#include "user/include/syscall.h"

namespace {

using namespace user;

bool same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

struct timespec_words {
    long seconds, nanoseconds;
};

long lock_call(volatile int* word, long command, long value, long timeout = 0, volatile int* word2 = nullptr,
               long value3 = 0) {
    return syscall_call(sys_user_lock, long(word), command, value, timeout, long(word2), value3);
}

// Sleeps until the word, set by the clone, is cleared by the thread's end (or exec).
void join(volatile int* tid_word) {
    for (;;) {
        int v = __atomic_load_n(tid_word, __ATOMIC_ACQUIRE);
        if (!v) return;
        lock_call(tid_word, lock_wait, v);   // the kernel's clear and wake use the shared key
    }
}

constexpr int thread_count = 4;
alignas(16) char stacks[thread_count][16384];

// join ----------------------------------------------------------------------------------
volatile int tid_words[thread_count];
volatile int seen_own_tid[thread_count];

void note_tid(void* arg) {
    long i = long(arg);
    seen_own_tid[i] = tid_words[i] == syscall_call(sys_gettid);
    for (int k = 0; k < int(i) * 10; k++) syscall_call(sys_sched_yield);
}

int join_case() {
    for (int round = 0; round < 20; round++) {
        long tids[thread_count];
        for (int i = 0; i < thread_count; i++) {
            tid_words[i] = -1;
            seen_own_tid[i] = 0;
            tids[i] = thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                                       stacks[i] + sizeof stacks[i], note_tid, reinterpret_cast<void*>(long(i)),
                                       &tid_words[i]);
            CHECK(tids[i] > 0);
        }
        for (int i = 0; i < thread_count; i++) {
            join(&tid_words[i]);
            CHECK(tid_words[i] == 0);
            CHECK(seen_own_tid[i]);
        }
    }
    return probe_exit_code();
}

// exec ----------------------------------------------------------------------------------
volatile int exec_word;

void exec_quiet(void*) {
    const char* const argv[] = {"lock_probe", "quiet", nullptr};
    const char* const envp[] = {nullptr};
    syscall_call(sys_execve, long("/bin/lock_probe"), long(argv), long(envp));
    exit_process(99);
}

int exec_case() {
    exec_word = -1;
    long child = thread_spawn_tid(clone_vm | clone_child_set_tid | clone_child_clear_tid | 17,
                                  stacks[0] + sizeof stacks[0], exec_quiet, nullptr, &exec_word);
    CHECK(child > 0);
    if (child <= 0) return probe_exit_code();
    join(&exec_word);   // the exec leaves this space: the word is cleared and this woken
    CHECK(exec_word == 0);
    u32 status = 0;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);
    CHECK(status == 0);
    return probe_exit_code();
}

// contend -------------------------------------------------------------------------------
// A mutex word: 0 free, 1 taken, 2 taken with sleepers.
volatile int mutex_word;
volatile int cond_word;
volatile int items, produced, consumed, counter;
volatile int contend_tids[thread_count];
constexpr int rounds = 3000;
constexpr int per_producer = 400;

void mutex_lock(volatile int* m) {
    int c = 0;
    if (__atomic_compare_exchange_n(m, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    if (c != 2) c = __atomic_exchange_n(m, 2, __ATOMIC_ACQUIRE);
    while (c != 0) {
        lock_call(m, lock_wait | lock_private, 2);
        c = __atomic_exchange_n(m, 2, __ATOMIC_ACQUIRE);
    }
}

void mutex_unlock(volatile int* m) {
    if (__atomic_exchange_n(m, 0, __ATOMIC_RELEASE) == 2) lock_call(m, lock_wake | lock_private, 1);
}

// Waits on the condition with the mutex held; a signal between the unlock and the sleep
// changes the sequence word, so the sleep returns at once.
void cond_wait(volatile int* c, volatile int* m) {
    int seq = __atomic_load_n(c, __ATOMIC_ACQUIRE);
    mutex_unlock(m);
    lock_call(c, lock_wait | lock_private, seq);
    mutex_lock(m);
}

void cond_broadcast(volatile int* c, volatile int* m) {
    __atomic_fetch_add(c, 1, __ATOMIC_RELEASE);
    // Wake one, move the rest onto the mutex: they take it one at a time.
    int seq = __atomic_load_n(c, __ATOMIC_ACQUIRE);
    lock_call(c, lock_cmp_requeue | lock_private, 1, 0x7fffffff, m, seq);
    // The moved sleepers need the mutex to say it has waiters.
    int one = 1;
    __atomic_compare_exchange_n(m, &one, 2, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void cond_signal(volatile int* c) {
    __atomic_fetch_add(c, 1, __ATOMIC_RELEASE);
    lock_call(c, lock_wake | lock_private, 1);
}

void contender(void* arg) {
    long i = long(arg);
    for (int r = 0; r < rounds; r++) {
        mutex_lock(&mutex_word);
        counter = counter + 1;
        mutex_unlock(&mutex_word);
    }
    if (i < 2) {
        for (int r = 0; r < per_producer; r++) {
            mutex_lock(&mutex_word);
            items = items + 1;
            produced = produced + 1;
            if (r & 1)
                cond_signal(&cond_word);
            else
                cond_broadcast(&cond_word, &mutex_word);
            mutex_unlock(&mutex_word);
        }
    } else {
        for (int r = 0; r < per_producer; r++) {
            mutex_lock(&mutex_word);
            while (items == 0) cond_wait(&cond_word, &mutex_word);
            items = items - 1;
            consumed = consumed + 1;
            mutex_unlock(&mutex_word);
        }
    }
}

int contend_case() {
    for (int i = 0; i < thread_count; i++) {
        contend_tids[i] = -1;
        long t = thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                                  stacks[i] + sizeof stacks[i], contender, reinterpret_cast<void*>(long(i)),
                                  &contend_tids[i]);
        CHECK(t > 0);
    }
    for (int i = 0; i < thread_count; i++) join(&contend_tids[i]);
    CHECK(counter == thread_count * rounds);
    CHECK(produced == 2 * per_producer);
    CHECK(consumed == 2 * per_producer);
    CHECK(items == 0);
    CHECK(mutex_word == 0);
    // Wake with an operation: add 1 to the second word, wake there when it was 0.
    volatile int a = 0, b = 0;
    CHECK(lock_call(&a, lock_wake_op | lock_private, 1, 1, &b, (1L << 28) | (0L << 24) | (1L << 12) | 0) == 0);
    CHECK(b == 1);
    CHECK(lock_call(&a, lock_wake_op | lock_private, 1, 1, &b, (7L << 28)) == -err_nosys);
    return probe_exit_code();
}

// robust --------------------------------------------------------------------------------
struct robust_entry {
    u32 next;
    volatile int lock;
};
struct robust_head {
    u32 first;
    long offset;
    u32 pending;
};
robust_entry owned;
robust_head head_of_owner;
volatile int owner_tid_word, waiter_tid_word, owner_ready, waiter_saw;

void robust_owner(void*) {
    head_of_owner.first = u32(long(&owned));
    head_of_owner.offset = 4;
    head_of_owner.pending = 0;
    owned.next = u32(long(&head_of_owner));
    CHECK(syscall_call(sys_set_robust_list, long(&head_of_owner), 12) == 0);
    CHECK(syscall_call(sys_set_robust_list, long(&head_of_owner), 8) == -err_inval);
    u32 h = 0, len = 0;
    CHECK(syscall_call(sys_get_robust_list, 0, long(&h), long(&len)) == 0);
    CHECK(h == u32(long(&head_of_owner)) && len == 12);
    owned.lock = int(syscall_call(sys_gettid));
    owner_ready = 1;
    // Let the waiter go to sleep on the word, then end holding the lock.
    for (int k = 0; k < 200; k++) syscall_call(sys_sched_yield);
}

void robust_waiter(void*) {
    while (!owner_ready) syscall_call(sys_sched_yield);
    for (;;) {
        int v = owned.lock;
        if (v & int(lock_owner_died)) break;
        int want = v | int(lock_waiters);
        if (v != want && !__atomic_compare_exchange_n(&owned.lock, &v, want, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            continue;
        lock_call(&owned.lock, lock_wait, want);   // shared: the exit's wake uses the shared key
    }
    waiter_saw = owned.lock;
}

int robust_case() {
    owner_tid_word = -1;
    waiter_tid_word = -1;
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[0] + sizeof stacks[0],
                           robust_owner, nullptr, &owner_tid_word) > 0);
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[1] + sizeof stacks[1],
                           robust_waiter, nullptr, &waiter_tid_word) > 0);
    join(&owner_tid_word);
    join(&waiter_tid_word);
    // Owner field cleared, owner-died set; the waiters bit as the waiter left it.
    CHECK((owned.lock & ~int(lock_waiters)) == int(lock_owner_died));
    CHECK((waiter_saw & int(lock_owner_died)) != 0);
    return probe_exit_code();
}

// A robust PI lock whose owner ends while a waiter is blocked in the kernel on it: the
// waiter takes it over with owner-died set.
robust_entry pi_owned;
robust_head pi_head;
volatile int pi_owner_tid_word, pi_waiter_tid_word, pi_owner_ready, pi_waiter_word_after, pi_waiter_result = 1;

void robust_pi_owner(void*) {
    pi_head.first = u32(long(&pi_owned)) | 1;   // bit 0: a priority-inheriting lock
    pi_head.offset = 4;
    pi_head.pending = 0;
    pi_owned.next = u32(long(&pi_head));
    CHECK(syscall_call(sys_set_robust_list, long(&pi_head), 12) == 0);
    CHECK(lock_call(&pi_owned.lock, lock_lock_pi | lock_private, 0) == 0);
    pi_owner_ready = 1;
    timespec_words t = {0, 100'000'000};
    syscall_call(sys_nanosleep, long(&t), 0);   // the waiter blocks on the lock meanwhile
}

void robust_pi_waiter(void*) {
    while (!pi_owner_ready) syscall_call(sys_sched_yield);
    pi_waiter_result = int(lock_call(&pi_owned.lock, lock_lock_pi | lock_private, 0));
    pi_waiter_word_after = pi_owned.lock;
    CHECK(lock_call(&pi_owned.lock, lock_unlock_pi | lock_private, 0) == 0);
}

int robust_pi_case() {
    pi_owner_tid_word = -1;
    pi_waiter_tid_word = -1;
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[0] + sizeof stacks[0],
                           robust_pi_owner, nullptr, &pi_owner_tid_word) > 0);
    long w = thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                              stacks[1] + sizeof stacks[1], robust_pi_waiter, nullptr, &pi_waiter_tid_word);
    CHECK(w > 0);
    join(&pi_owner_tid_word);
    join(&pi_waiter_tid_word);
    CHECK(pi_waiter_result == 0);
    CHECK((pi_waiter_word_after & int(lock_owner_died)) != 0);
    CHECK((pi_waiter_word_after & int(~(lock_owner_died | lock_waiters))) == int(w));
    CHECK(pi_owned.lock == 0);   // unlocked, owner-died cleared with the owner
    return probe_exit_code();
}

// timeout -------------------------------------------------------------------------------
int timeout_case() {
    volatile int w = 3;
    timespec_words rel = {0, 30'000'000};
    CHECK(lock_call(&w, lock_wait | lock_private, 3, long(&rel)) == -err_timedout);
    CHECK(lock_call(&w, lock_wait | lock_private, 4, long(&rel)) == -err_again);
    timespec_words bad = {0, 1'000'000'000};
    CHECK(lock_call(&w, lock_wait | lock_private, 3, long(&bad)) == -err_inval);
    timespec_words neg = {0, -5};
    CHECK(lock_call(&w, lock_wait | lock_private, 3, long(&neg)) == -err_inval);
    // An absolute monotonic time already past: at once.
    timespec_words past = {0, 1};
    CHECK(lock_call(&w, lock_wait_bitset | lock_private, 3, long(&past), nullptr, 1) == -err_timedout);
    CHECK(lock_call(&w, lock_wait_bitset | lock_private | lock_realtime, 3, long(&past), nullptr, 1) == -err_timedout);
    CHECK(lock_call(&w, lock_wait | lock_private | lock_realtime, 3) == -err_nosys);
    CHECK(lock_call(&w, 2 | lock_private, 1) == -err_nosys);
    CHECK(lock_call(reinterpret_cast<volatile int*>(long(&w) + 1), lock_wake | lock_private, 1) == -err_inval);
    CHECK(lock_call(reinterpret_cast<volatile int*>(0xc0000000), lock_wake | lock_private, 1) == -err_fault);
    CHECK(lock_call(reinterpret_cast<volatile int*>(0xc0000000), lock_wake, 1) == -err_fault);
    return probe_exit_code();
}

// pi ------------------------------------------------------------------------------------
volatile int pi_word;
volatile int pi_tids[thread_count];
volatile int pi_counter;
constexpr int pi_rounds = 400;

void pi_lock(volatile int* w) {
    int tid = int(syscall_call(sys_gettid));
    int zero = 0;
    if (__atomic_compare_exchange_n(w, &zero, tid, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    long r;
    while ((r = lock_call(w, lock_lock_pi | lock_private, 0)) != 0) CHECK(r == -err_intr || r == 0);
}

void pi_unlock(volatile int* w) {
    int tid = int(syscall_call(sys_gettid));
    if (__atomic_compare_exchange_n(w, &tid, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return;
    CHECK(lock_call(w, lock_unlock_pi | lock_private, 0) == 0);
}

void pi_contender(void*) {
    for (int r = 0; r < pi_rounds; r++) {
        pi_lock(&pi_word);
        int tid = int(syscall_call(sys_gettid));
        CHECK((pi_word & int(~lock_waiters)) == tid);
        pi_counter = pi_counter + 1;
        if (r % 16 == 0) syscall_call(sys_sched_yield);
        pi_unlock(&pi_word);
    }
}

long now_ms() {
    timespec_words t;
    syscall_call(sys_clock_gettime, 1, long(&t));
    return t.seconds * 1000 + t.nanoseconds / 1'000'000;
}

void run_on_cpu_at(u32 mask, int policy, int prio) {
    CHECK(syscall_call(sys_sched_setaffinity, 0, 4, long(&mask)) == 0);
    if (policy) {
        long param = prio;
        CHECK(syscall_call(sys_sched_setscheduler, 0, policy, long(&param)) == 0);
    }
}

// The owner (a normal task) holds the lock; a FIFO-50 spinner then takes the owner's CPU,
// and a FIFO-90 waiter on another CPU blocks on the lock. Boosted to 90, the owner preempts the
// spinner and hands the lock over long before the spinner ends; unboosted, it would wait.
volatile int boost_word, waiter_ready, waiter_blocking, spin_done, waiter_saw_spin_done = -1, go_spin;
volatile int spinner_tid_word, waiter_tid_word2;

void spinner(void*) {
    run_on_cpu_at(1, 1, 50);
    long until = now_ms() + 800;   // under the real-time share of a period: never throttled
    go_spin = 1;
    while (now_ms() < until) {
    }
    spin_done = 1;
}

void boost_waiter(void*) {
    // On CPU 1: the boost must reach the owner on CPU 0 from here.
    run_on_cpu_at(2, 1, 90);
    waiter_ready = 1;
    while (!go_spin) {
    }
    long until = now_ms() + 20;   // the spinner runs; the owner is starved
    while (now_ms() < until) {
    }
    CHECK(spin_done == 0);
    waiter_blocking = 1;
    CHECK(lock_call(&boost_word, lock_lock_pi | lock_private, 0) == 0);
    waiter_saw_spin_done = spin_done;
    CHECK((boost_word & int(~lock_waiters)) == int(syscall_call(sys_gettid)));
    CHECK(lock_call(&boost_word, lock_unlock_pi | lock_private, 0) == 0);
}

int pi_case() {
    volatile int w = 0;
    int tid = int(syscall_call(sys_gettid));
    CHECK(lock_call(&w, lock_lock_pi | lock_private, 0) == 0);
    CHECK(w == tid);
    CHECK(lock_call(&w, lock_lock_pi | lock_private, 0) == -err_deadlk);
    CHECK(lock_call(&w, lock_trylock_pi | lock_private, 0) == -err_deadlk);
    CHECK(lock_call(&w, lock_unlock_pi | lock_private, 0) == 0);
    CHECK(w == 0);
    CHECK(lock_call(&w, lock_unlock_pi | lock_private, 0) == -err_perm);
    w = tid + 1000000;   // names a thread that does not exist
    CHECK(lock_call(&w, lock_lock_pi | lock_private, 0) == -err_srch);
    w = int(lock_waiters | lock_owner_died);   // the owner died: taken over, owner-died kept
    CHECK(lock_call(&w, lock_lock_pi | lock_private, 0) == 0);
    CHECK(w == int(lock_waiters | lock_owner_died) + tid);
    CHECK(lock_call(&w, lock_unlock_pi | lock_private, 0) == 0);
    CHECK(w == 0);
    CHECK(lock_call(reinterpret_cast<volatile int*>(long(&w) + 2), lock_lock_pi | lock_private, 0) == -err_inval);
    CHECK(lock_call(&w, lock_cmp_requeue_pi | lock_private, 2, 1, &pi_word, 0) == -err_inval);
    CHECK(lock_call(&w, lock_wait_requeue_pi | lock_private, 0, 0, &w) == -err_inval);
    // Four threads contend one PI lock.
    for (int i = 0; i < thread_count; i++) {
        pi_tids[i] = -1;
        CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                               stacks[i] + sizeof stacks[i], pi_contender, nullptr, &pi_tids[i]) > 0);
    }
    for (int i = 0; i < thread_count; i++) join(&pi_tids[i]);
    CHECK(pi_counter == thread_count * pi_rounds);
    CHECK(pi_word == 0);
    return probe_exit_code();
}

// A condition whose sleepers are requeued onto a PI mutex: each returns owning it.
volatile int pc_mutex, pc_cond, pc_waiting, pc_done, pc_plain;
volatile int pc_tids[thread_count];

void pc_waiter(void*) {
    pi_lock(&pc_mutex);
    int seq = pc_cond;
    __atomic_fetch_add(&pc_waiting, 1, __ATOMIC_ACQ_REL);
    pi_unlock(&pc_mutex);
    long r = lock_call(&pc_cond, lock_wait_requeue_pi | lock_private, seq, 0, &pc_mutex);
    if (r == 0) {
        CHECK((pc_mutex & int(~lock_waiters)) == int(syscall_call(sys_gettid)));
    } else {
        CHECK(r == -err_again);   // woken before the requeue: take the mutex as usual
        pi_lock(&pc_mutex);
    }
    pc_done = pc_done + 1;
    pi_unlock(&pc_mutex);
}

void plain_waiter(void*) {
    while (pc_plain == 0) lock_call(&pc_plain, lock_wait | lock_private, 0);
}

int pi_cond_case() {
    for (int i = 0; i < 3; i++) {
        pc_tids[i] = -1;
        CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                               stacks[i] + sizeof stacks[i], pc_waiter, nullptr, &pc_tids[i]) > 0);
    }
    while (pc_waiting < 3) syscall_call(sys_sched_yield);
    for (int k = 0; k < 50; k++) syscall_call(sys_sched_yield);   // let them go to sleep
    pi_lock(&pc_mutex);
    int seq = __atomic_add_fetch(&pc_cond, 1, __ATOMIC_ACQ_REL);
    CHECK(lock_call(&pc_cond, lock_cmp_requeue_pi | lock_private, 2, 8, &pc_mutex, seq) == -err_inval);
    long n = lock_call(&pc_cond, lock_cmp_requeue_pi | lock_private, 1, 8, &pc_mutex, seq);
    CHECK(n >= 0 && n <= 3);
    pi_unlock(&pc_mutex);
    for (int i = 0; i < 3; i++) join(&pc_tids[i]);
    CHECK(pc_done == 3);
    CHECK(pc_mutex == 0);
    // A plain waiter is not made the owner of a PI lock: -22 and the lock stays free.
    volatile int plain_tid = -1;
    volatile int other = 0;
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[3] + sizeof stacks[3],
                           plain_waiter, nullptr, &plain_tid) > 0);
    for (int k = 0; k < 50; k++) syscall_call(sys_sched_yield);
    long r = lock_call(&pc_plain, lock_cmp_requeue_pi | lock_private, 1, 8, &other, 0);
    CHECK(r == -err_inval || r == 0);   // 0 only when the waiter was not asleep yet
    CHECK(other == 0);
    pc_plain = 1;
    lock_call(&pc_plain, lock_wake | lock_private, 1);
    join(&plain_tid);
    return probe_exit_code();
}

// A handled signal during a wait: with restart asked for, a wait without a time-out goes on
// unseen and a timed one keeps its absolute end; without it the wait ends with -4.
volatile int rs_word, rs_hits, rs_stage, rs_tid_word;
volatile long rs_first, rs_second, rs_third;

void rs_handler(int) { rs_hits = rs_hits + 1; }

void rs_sleeper(void*) {
    rs_stage = 1;
    rs_first = lock_call(&rs_word, lock_wait | lock_private, 0);
    rs_stage = 2;
    timespec_words t = {5, 0};
    rs_second = lock_call(&rs_word, lock_wait | lock_private, 0, long(&t));
    rs_stage = 3;
    rs_third = lock_call(&rs_word, lock_wait | lock_private, 0);
}

long install_handler(u32 flags) {
    signal_action a = {u32(uptr(&rs_handler)), flags, 0, 0};
    return syscall_call(sys_sigaction, sig_usr1, long(&a), 0, 8);
}

int restart_case() {
    CHECK(install_handler(sa_restart) == 0);
    rs_tid_word = -1;
    long pid = syscall_call(sys_getpid);
    long tid = thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                                stacks[0] + sizeof stacks[0], rs_sleeper, nullptr, &rs_tid_word);
    CHECK(tid > 0);
    if (failed_line) return probe_exit_code();
    auto settle = [] {
        timespec_words t = {0, 50'000'000};
        syscall_call(sys_nanosleep, long(&t), 0);
    };
    while (rs_stage != 1) syscall_call(sys_sched_yield);
    settle();
    CHECK(syscall_call(sys_tgkill, pid, tid, sig_usr1) == 0);
    settle();
    CHECK(rs_hits == 1);
    CHECK(rs_stage == 1);   // restarted: still waiting
    while (lock_call(&rs_word, lock_wake | lock_private, 1) == 0) syscall_call(sys_sched_yield);
    while (rs_stage != 2) syscall_call(sys_sched_yield);
    settle();
    CHECK(syscall_call(sys_tgkill, pid, tid, sig_usr1) == 0);
    while (rs_stage != 3) syscall_call(sys_sched_yield);
    CHECK(install_handler(0) == 0);
    settle();
    CHECK(syscall_call(sys_tgkill, pid, tid, sig_usr1) == 0);
    join(&rs_tid_word);
    CHECK(rs_first == 0);
    CHECK(rs_second == -err_intr);   // a timed wait is not restarted across a handler
    CHECK(rs_third == -err_intr);
    CHECK(rs_hits == 3);
    // Stopped and continued, a timed wait restarts to its first absolute end, not a full
    // time-out after the stop.
    long child = syscall_call(sys_fork);
    if (child == 0) {
        volatile int word = 0;
        timespec_words t = {0, 400'000'000};
        long start = now_ms();
        long r = lock_call(&word, lock_wait | lock_private, 0, long(&t));
        long elapsed = now_ms() - start;
        exit_process(r != -err_timedout ? 2 : elapsed < 380 ? 3 : elapsed >= 480 ? 4 : 0);
    }
    CHECK(child > 0);
    timespec_words t = {0, 100'000'000};
    syscall_call(sys_nanosleep, long(&t), 0);
    CHECK(syscall_call(sys_kill, child, 19) == 0);
    t.nanoseconds = 50'000'000;
    syscall_call(sys_nanosleep, long(&t), 0);
    CHECK(syscall_call(sys_kill, child, 18) == 0);
    u32 status = 1;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);
    CHECK(status == 0);
    return probe_exit_code();
}

int boost_case() {
    run_on_cpu_at(1, 0, 0);
    int tid = int(syscall_call(sys_gettid));
    CHECK(lock_call(&boost_word, lock_lock_pi | lock_private, 0) == 0);
    CHECK(boost_word == tid);
    spinner_tid_word = -1;
    waiter_tid_word2 = -1;
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[0] + sizeof stacks[0],
                           boost_waiter, nullptr, &waiter_tid_word2) > 0);
    while (!waiter_ready) syscall_call(sys_sched_yield);   // on its own CPU before the spinner starts
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[1] + sizeof stacks[1],
                           spinner, nullptr, &spinner_tid_word) > 0);
    // Runs only while boosted (or once the spinner is done).
    while (!waiter_blocking || !(boost_word & int(lock_waiters))) {
    }
    CHECK(lock_call(&boost_word, lock_unlock_pi | lock_private, 0) == 0);
    join(&waiter_tid_word2);
    join(&spinner_tid_word);
    CHECK(waiter_saw_spin_done == 0);
    return probe_exit_code();
}

// chain ---------------------------------------------------------------------------------
// A FIFO-90 waiter at the end of a chain of two: it blocks on L1, held by B, which blocks on L2,
// held by A (this thread). Both owners run at the waiter's priority while it waits (read back
// from each thread's stat file: priority -91) and drop to their own (20) once they release.
constexpr long new_mount_ns = 0x20000, sys_unshare = 310;
volatile int chain_l1, chain_l2, chain_b_holds, chain_b_released, chain_b_may_end, chain_c_blocking, chain_c_got;
volatile int chain_b_tid, chain_c_tid;

// The priority field of a thread's stat file (the 18th; the name in parentheses may hold spaces).
long stat_priority(long tid) {
    char path[48] = "/tmp/lproc/self/task/";
    int n = 21;
    char digits[12];
    int d = 0;
    for (long v = tid; v; v /= 10) digits[d++] = char('0' + v % 10);
    while (d) path[n++] = digits[--d];
    const char* tail = "/stat";
    while (*tail) path[n++] = *tail++;
    path[n] = 0;
    long fd = syscall_call(sys_open, long(path), 0, 0);
    if (fd < 0) return 1000;
    char text[512];
    long got = syscall_call(sys_read, fd, long(text), sizeof text - 1);
    syscall_call(sys_close, fd);
    if (got <= 0) return 1000;
    text[got] = 0;
    int i = int(got) - 1;
    while (i > 0 && text[i] != ')') i--;
    int field = 2;   // ')' ends field 2
    for (i++; text[i] && field < 18; i++)
        if (text[i] == ' ') field++;
    bool negative = text[i] == '-';
    if (negative) i++;
    long v = 0;
    while (text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
    return negative ? -v : v;
}

void chain_b(void*) {
    run_on_cpu_at(1, 0, 0);
    CHECK(lock_call(&chain_l1, lock_lock_pi | lock_private, 0) == 0);
    chain_b_holds = 1;
    CHECK(lock_call(&chain_l2, lock_lock_pi | lock_private, 0) == 0);
    CHECK(lock_call(&chain_l2, lock_unlock_pi | lock_private, 0) == 0);
    CHECK(lock_call(&chain_l1, lock_unlock_pi | lock_private, 0) == 0);
    chain_b_released = 1;
    while (!chain_b_may_end) syscall_call(sys_sched_yield);
}

void chain_c(void*) {
    run_on_cpu_at(4, 1, 90);
    chain_c_blocking = 1;
    CHECK(lock_call(&chain_l1, lock_lock_pi | lock_private, 0) == 0);
    chain_c_got = 1;
    CHECK(lock_call(&chain_l1, lock_unlock_pi | lock_private, 0) == 0);
}

int chain_case() {
    CHECK(syscall_call(sys_unshare, new_mount_ns) == 0);
    CHECK(syscall_call(sys_mount, long("none"), long("/tmp"), long("ramstore"), 0, 0) == 0);
    CHECK(syscall_call(sys_mkdir, long("/tmp/lproc"), 0755) == 0);
    CHECK(syscall_call(sys_mount, long("proc"), long("/tmp/lproc"), long("proc"), 0, 0) == 0);
    if (failed_line) return probe_exit_code();
    run_on_cpu_at(1, 0, 0);
    long a = syscall_call(sys_gettid);
    CHECK(stat_priority(a) == 20);
    CHECK(lock_call(&chain_l2, lock_lock_pi | lock_private, 0) == 0);
    chain_b_tid = -1;
    chain_c_tid = -1;
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[0] + sizeof stacks[0],
                           chain_b, nullptr, &chain_b_tid) > 0);
    // B holds L1 and then blocks on L2 (the waiters bit appears in A's word).
    for (long until = now_ms() + 5000; !(chain_l2 & int(lock_waiters)) && now_ms() < until;) syscall_call(sys_sched_yield);
    CHECK(chain_b_holds && (chain_l2 & int(lock_waiters)));
    CHECK(stat_priority(a) == 20);   // a normal waiter lends nothing above a normal owner
    CHECK(thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid, stacks[1] + sizeof stacks[1],
                           chain_c, nullptr, &chain_c_tid) > 0);
    long b = chain_b_tid;
    for (long until = now_ms() + 5000; stat_priority(a) != -91 && now_ms() < until;) syscall_call(sys_sched_yield);
    CHECK(stat_priority(b) == -91);
    CHECK(stat_priority(a) == -91);
    CHECK(chain_c_got == 0);
    CHECK(lock_call(&chain_l2, lock_unlock_pi | lock_private, 0) == 0);
    CHECK(stat_priority(a) == 20);
    for (long until = now_ms() + 5000; !chain_b_released && now_ms() < until;) syscall_call(sys_sched_yield);
    CHECK(chain_b_released);
    CHECK(stat_priority(b) == 20);
    chain_b_may_end = 1;
    join(&chain_b_tid);
    join(&chain_c_tid);
    CHECK(chain_c_got == 1);
    return probe_exit_code();
}

// file ----------------------------------------------------------------------------------
// A word of /etc/map_sample (made by the image's build, read-only) mapped shared by two
// processes at addresses of their own: the key is the file's page, not either address.
constexpr u32 map_shared_flag = 0x1;

volatile int* map_sample_word(u32 hint) {
    long fd = syscall_call(sys_open, long("/etc/map_sample"), 0, 0);
    if (fd < 0) return nullptr;
    long a = syscall_call(sys_mmap, long(hint), 4096, long(prot_read), long(map_shared_flag), fd, 0);
    syscall_call(sys_close, fd);
    if (a < 0 && a > -4096) return nullptr;
    return reinterpret_cast<volatile int*>(a + 64);
}

int file_case() {
    long child = syscall_call(sys_fork);
    CHECK(child >= 0);
    if (child == 0) {
        volatile int* w = map_sample_word(0x50000000);
        if (!w) exit_process(2);
        // Woken by the parent (0); the word never changes, so -11 means no sleep happened.
        long r = lock_call(w, lock_wait, *w);
        exit_process(r == 0 ? 0 : 3);
    }
    volatile int* w = map_sample_word(0x60000000);
    CHECK(w != nullptr);
    if (!w) return probe_exit_code();
    // The child may not sleep yet: wake until one sleeper was found.
    long woken = 0;
    for (int i = 0; i < 100000 && woken == 0; i++) {
        woken = lock_call(w, lock_wake, 1);
        if (!woken) syscall_call(sys_sched_yield);
    }
    CHECK(woken == 1);
    u32 status = 1;
    CHECK(syscall_call(sys_wait4, child, long(&status), 0, 0) == child);
    CHECK(status == 0);
    // A private wake on the same word finds nobody: private keys are the address space's.
    CHECK(lock_call(w, lock_wake | lock_private, 1) == 0);
    return probe_exit_code();
}

}  // namespace

int main(int argc, char** argv, char**) {
    if (argc != 2) return 1;
    if (same(argv[1], "quiet")) return 0;
    if (same(argv[1], "join")) return join_case();
    if (same(argv[1], "exec")) return exec_case();
    if (same(argv[1], "contend")) return contend_case();
    if (same(argv[1], "robust")) return robust_case();
    if (same(argv[1], "robustpi")) return robust_pi_case();
    if (same(argv[1], "timeout")) return timeout_case();
    if (same(argv[1], "pi")) return pi_case();
    if (same(argv[1], "boost")) return boost_case();
    if (same(argv[1], "chain")) return chain_case();
    if (same(argv[1], "picond")) return pi_cond_case();
    if (same(argv[1], "restart")) return restart_case();
    if (same(argv[1], "file")) return file_case();
    return 1;
}
