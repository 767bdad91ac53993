// select: three bitmaps of descriptors scanned in words of 32, every file's poll operation asked
// for its mask, and the caller put to sleep until a queue wakes it or the deadline passes.
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"
#include "vfs/files/descriptor_table.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Runs select over six kernel bitmaps, three of interest and three of results, cut from one buffer
// by select_sets_copy. select_core first has select_max_fd reject closed descriptors and narrow
// the range, then scans, sleeps and scans again until something is ready, time runs out, a signal
// is pending or queueing failed. It returns 0 for both a time-out and a signal, and
// select_sets_copy tells them apart. The read-side section protects just the look at the
// descriptor table, not the wait.
bool signal_pending_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

// Inside a read-side section.
descriptor_array* fd_array_now() { return __atomic_load_n(&current_task()->files->current, __ATOMIC_ACQUIRE); }

// -9 when a set names a descriptor that is not open, else the highest named one + 1.
int select_max_fd(int n, select_fd_sets* s) {
    int words = (n + 31) / 32;
    int max = 0;
    rcu_reader_enter();
    descriptor_array* a = fd_array_now();
    for (int w = words - 1; w >= 0; w--) {
        u32 all = s->in[w] | s->out[w] | s->ex[w];
        // Bits at n and above are ignored in the last word. For n = 35 there are two words and the
        // second keeps bits 0 to 2, mask 7. When n is a multiple of 32 the whole word counts, and
        // the computed mask would be 0, hence the test.
        if (w == words - 1 && (n & 31)) all &= (1u << (n & 31)) - 1;
        // Each step clears the lowest set bit, so the loop runs once per named descriptor.
        for (; all; all &= all - 1) {
            int fd = w * 32 + __builtin_ctz(all);
            // The size test comes first, so the open bitmap is not read past its end.
            if (u32(fd) >= a->size || !(a->open_bits[fd / 32] & (1u << (fd % 32)))) {
                rcu_reader_exit();
                return -9;
            }
            if (fd + 1 > max) max = fd + 1;
        }
    }
    rcu_reader_exit();
    return max;
}

}  // namespace

int select_core(int n, select_fd_sets* s, time_spec* deadline) {
    int max = select_max_fd(n, s);
    if (max < 0) return max;
    // From here on the scan stops at the highest named descriptor, not at the caller's n.
    n = max;
    poll_wait_record wait;
    bool timed_out;
    u64 slack = poll_wait_start(&wait, deadline, &timed_out);
    poll_table_record* table = &wait.table;
    s64 expiry = 0;
    bool expiry_set = false;
    int ready;
    for (;;) {
        ready = 0;
        for (int w = 0; w * 32 < n; w++) {
            u32 in = s->in[w], out = s->out[w], ex = s->ex[w];
            u32 all = in | out | ex;
            if (!all) continue;
            u32 res_in = 0, res_out = 0, res_ex = 0;
            for (int b = 0; b < 32 && w * 32 + b < n; b++) {
                u32 bit = 1u << b;
                if (!(all & bit)) continue;
                int needs_put;
                open_file* f = file_from_descriptor_light(w * 32 + b, &needs_put);
                // The descriptor was open when select_max_fd looked, but another thread may have
                // closed it since. It is then skipped without an error.
                if (!f) continue;
                u32 mask = poll_default_mask;
                if (f->ops && f->ops->poll) {
                    // The key lists the events worth a wake-up for this descriptor; the
                    // exceptional bit is included even if the descriptor is only in the other
                    // sets.
                    table->key = poll_exceptional_set | ((in & bit) ? poll_readable_set : 0) |
                                 ((out & bit) ? poll_writable_set : 0);
                    mask = f->ops->poll(f, table);
                }
                fd_put_light(f, needs_put);
                // The result counts set bits, not descriptors. poll_error belongs to both the
                // readable and the writable set, so a descriptor in both with an error adds 2;
                // poll_hangup is in the readable set alone.
                if ((in & bit) && (mask & poll_readable_set)) {
                    res_in |= bit;
                    ready++;
                    table->queue = nullptr;
                }
                if ((out & bit) && (mask & poll_writable_set)) {
                    res_out |= bit;
                    ready++;
                    table->queue = nullptr;
                }
                if ((ex & bit) && (mask & poll_exceptional_set)) {
                    res_ex |= bit;
                    ready++;
                    table->queue = nullptr;
                }
            }
            // Words without a ready bit are not written, so the caller has to clear the result
            // sets beforehand.
            if (res_in) s->res_in[w] = res_in;
            if (res_out) s->res_out[w] = res_out;
            if (res_ex) s->res_ex[w] = res_ex;
            voluntary_resched();
        }
        table->queue = nullptr;   // only the first pass queues
        if (ready || timed_out) break;
        // Leaves with ready at 0; the caller checks the signal again to tell this from a time-out.
        if (signal_pending_here()) break;
        if (wait.error) {
            ready = wait.error;
            break;
        }
        if (deadline && !expiry_set) {
            expiry = time_spec_to_ns(*deadline);
            expiry_set = true;
        }
        // After a time-out one last scan still runs, and the loop ends behind it.
        timed_out = poll_sleep(&wait, task_interruptible, deadline ? &expiry : nullptr, slack) == 0;
    }
    poll_wait_entries_free(&wait);
    return ready;
}

long select_sets_copy(int n, u32* in, u32* out, u32* ex, time_spec* deadline) {
    if (n < 0) return -22;
    rcu_reader_enter();
    u32 size = fd_array_now()->size;
    rcu_reader_exit();
    // No descriptor at or above the table size can be open, so a huge n is cut down and cannot
    // inflate the buffer. Sets beyond that size are neither read nor written.
    if (u32(n) > size) n = int(size);
    u32 set_bytes = u32((n + 31) / 32) * 4;
    u32 stack_buffer[64];
    u32* bits = stack_buffer;
    // Six sets have to fit in 256 bytes. Up to n = 320 each set takes at most 40 bytes, 240
    // together; from 321 on it is 44 and 264, and the heap is used.
    if (6 * set_bytes > sizeof(stack_buffer)) {
        bits = static_cast<u32*>(sized_alloc(6 * set_bytes, alloc_kernel));
        if (!bits) return -12;
    }
    u32 words = set_bytes / 4;
    select_fd_sets s{bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};
    long r = 0;
    u32* user[3] = {in, out, ex};
    u32* kernel[3] = {s.in, s.out, s.ex};
    for (int i = 0; i < 3 && !r; i++) {
        if (!user[i]) {
            for (u32 w = 0; w < words; w++) kernel[i][w] = 0;
        } else if (copy_from_user_space(kernel[i], user[i], set_bytes)) {
            r = -14;
        }
    }
    if (!r) {
        // The three result sets lie next to each other in the buffer, so running past res_in
        // clears res_out and res_ex as well.
        for (u32 w = 0; w < 3 * words; w++) s.res_in[w] = 0;
        r = select_core(n, &s, deadline);
        if (r == 0 && signal_pending_here()) {
            r = -514;
        } else if (r >= 0) {
            // Results replace the caller's own sets, which on a time-out means they are zeroed.
            // After an error or a signal the user's sets keep their contents.
            u32* result[3] = {s.res_in, s.res_out, s.res_ex};
            for (int i = 0; i < 3; i++)
                if (user[i] && copy_to_user_space(user[i], result[i], set_bytes)) r = -14;
        }
    }
    if (bits != stack_buffer) object_free(bits);
    return r;
}

long select_call(int n, u32* in, u32* out, u32* ex, void* user_time) {
    time_spec deadline{0, 0};
    time_spec* d = nullptr;
    if (user_time) {
        s32 t[2];
        if (copy_from_user_space(t, user_time, sizeof(t))) return -14;
        // In 64 bits: a large second count plus carried microseconds must not wrap.
        s64 seconds = s64(t[0]) + t[1] / 1'000'000;
        // Whole seconds in the microsecond field are carried over: 1 second and 2,500,000
        // microseconds become 3 seconds and 500,000,000 nanoseconds.
        s64 nanoseconds = s64(t[1] % 1'000'000) * 1000;
        if (int e = poll_deadline_from_timeout(&deadline, seconds, nanoseconds)) return e;
        d = &deadline;
    }
    long r = select_sets_copy(n, in, out, ex, d);
    return d ? poll_timeout_restore_user(d, user_time, true, r) : r;
}

long select_old_call(u32* user_block) {
    // This form passes one pointer to five 32-bit words: n, the three set addresses and the
    // time-out address.
    u32 b[5];
    if (copy_from_user_space(b, user_block, sizeof(b))) return -14;
    auto p = [](u32 v) { return reinterpret_cast<u32*>(uptr(v)); };
    return select_call(int(b[0]), p(b[1]), p(b[2]), p(b[3]), reinterpret_cast<void*>(uptr(b[4])));
}

}  // namespace kern
