// A task's status text, its one-line stat record, its memory counts, its argument area and
// its command name, as single-record texts of the process and thread directories.
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_address_space.h"
#include "core/process/task_list.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/remote_access.h"
#include "pseudofs/pifs_task.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "services/delay_accounting.h"
#include "services/placement_set.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"
#include "x86/task/tls.h"

namespace kern {

namespace {

// Produces single-record texts about a task. Open hands the inode to the text layer; when the text
// is made, the inode is resolved to a referenced task and the show function kept in the inode is
// called, so show functions borrow the task and do not put it. Memory figures are copied out under
// a short reference to the address space, and a task without one still gets a valid text. The
// command name is read and written under task_pointer_lock, and only threads of the same process
// may change it.
constexpr u32 page_bytes = 4096;

// Bridges the text layer and the show functions. The task reference spans the whole call, and a
// task that has gone gives -esrch rather than an empty text.
int pifs_task_show_c(text_iterator* it, void*) {
    auto* inode = static_cast<inode_record*>(it->private_data);
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -esrch;
    // The inode stores the show function as a plain pointer, so whatever is put there must have
    // exactly the pifs_show_fn signature.
    auto show = reinterpret_cast<pifs_show_fn>(const_cast<void*>(pifs_inode_of(inode)->op));
    int r = show(it, pifs_sb_namespace(inode->sb), pifs_inode_of(inode)->id_ref, task);
    task_record_put(task);
    return r;
}

int pifs_single_open_a(inode_record* inode, open_file* file) { return text_single_open(file, pifs_task_show_c, inode); }

// The exit phase is tested before the run state, because an exiting task still has a run state
// that would hide it. The state bits are then tested in order, so the first match decides when
// several are set, and a state with no known bit falls back to R.
char state_letter(const task_record* t) {
    if (t->exit_phase & exit_phase_dead)
        return 'X';
    if (t->exit_phase & exit_phase_zombie)
        return 'Z';
    s32 s = t->run_state;
    if (s == task_state_running)
        return 'R';
    if (s & task_state_interruptible)
        return 'S';
    if (s & task_state_uninterruptible)
        return 'D';
    if (s & task_state_stopped)
        return 'T';
    if (s & task_state_traced)
        return 't';
    return 'R';
}

// The default covers X, so a letter added to state_letter needs its own case here or it will read
// as dead.
const char* state_name(char letter) {
    switch (letter) {
    case 'R': return "R (running)";
    case 'S': return "S (sleeping)";
    case 'D': return "D (disk sleep)";
    case 'T': return "T (stopped)";
    case 't': return "t (tracing stop)";
    case 'Z': return "Z (zombie)";
    default: return "X (dead)";
    }
}

// The task's parent as its process number in ns (0 without a live parent).
s32 parent_number(const task_record* t, const id_namespace* ns) {
    s32 n = 0;
    rwlock_read_acquire(&task_list_lock);
    // Uses the natural parent, so a tracer that has taken over as parent is not reported. A task
    // that is its own parent gives 0, as does a dead one.
    if (t->natural_parent && t->natural_parent != t && !(t->exit_phase & exit_phase_dead))
        n = task_process_number_ns(t->natural_parent, ns);
    rwlock_read_release(&task_list_lock);
    return n;
}

// Bit i stands for signal i + 1: an ignored signal 2 sets 0x2. Handler value 1 means ignore, 0 the
// default action, which appears in neither mask, and other values are handler addresses. A task
// without a handler table gives two empty masks.
void sig_ign_catch(task_record* t, u64* ignored, u64* caught) {
    *ignored = *caught = 0;
    signal_handler_table* h = t->handler_table;
    if (!h)
        return;
    for (u32 i = 0; i < 64; i++) {
        u32 handler = h->actions[i].handler;
        if (handler == 1)
            *ignored |= u64(1) << i;
        else if (handler)
            *caught |= u64(1) << i;
    }
}

// Counts are in pages, except code_kb, which is in kB; callers have to convert accordingly.
struct mem_figures {
    u32 total, resident, file, anon, shared, code_kb, exec, stack, data, locked, hw_total, hw_resident, tables, reserved;
};

// Copies the figures while holding the space, so the caller needs no reference afterwards. False
// means the task has no user address space, and the figures are left as they were.
bool mem_of(task_record* t, mem_figures* f) {
    address_space_record* s = task_address_space_get(t);
    if (!s)
        return false;
    f->total = s->total_pages;
    // The resident counters are signed and can be seen below zero, so they are floored before they
    // become unsigned; -1 would otherwise turn into about four billion pages.
    f->file = u32(s->resident[0] > 0 ? s->resident[0] : 0);
    f->anon = u32(s->resident[1] > 0 ? s->resident[1] : 0);
    f->resident = f->file + f->anon;
    f->shared = s->shared_pages;
    uptr code_start = s->code_start & ~uptr(page_bytes - 1);
    // Rounds outward to whole pages: code from 0x08048000 to 0x0804a123 ends at 0x0804b000 and
    // counts as 12 kB.
    uptr code_end = (s->code_end + page_bytes - 1) & ~uptr(page_bytes - 1);
    f->code_kb = code_end > code_start ? u32((code_end - code_start) >> 10) : 0;
    f->exec = s->exec_pages;
    f->stack = s->stack_pages;
    // Computed in 64-bit signed form so that shared and stack pages exceeding the total give 0 and
    // do not wrap.
    s64 data = s64(s->total_pages) - s64(s->shared_pages) - s64(s->stack_pages);
    f->data = data > 0 ? u32(data) : 0;
    f->locked = s->locked_pages;
    // The stored peak can lag behind the current size, so the larger of the two is reported and
    // the peak is not shown below the present value.
    f->hw_total = s->hiwater_total > s->total_pages ? s->hiwater_total : s->total_pages;
    f->hw_resident = s->hiwater_resident > f->resident ? s->hiwater_resident : f->resident;
    f->tables = u32(s->table_pages > 0 ? s->table_pages : 0);
    f->reserved = s->reserved_pages;
    address_space_put(s);
    return true;
}

// A signed kB difference that cannot go below 0 (libraries, data).
u32 clamp_kb(s64 kb) { return kb > 0 ? u32(kb) : 0; }

}  // namespace

// Gives code outside this file a way to the opener, which has internal linkage.
int pifs_task_text_open(inode_record* inode, open_file* file) { return pifs_single_open_a(inode, file); }

const file_ops pifs_single_text_ops = {
    .seek = text_seek, .read = text_read, .open = pifs_single_open_a, .release = text_single_release};

namespace {

// Writes v in decimal at p and returns the end; 32-bit values avoid the 64-bit division.
char* decimal_put(char* p, s64 v) {
    // Negating in unsigned arithmetic keeps the lowest value defined: -9223372036854775808 becomes
    // 9223372036854775808, which a signed negation could not hold.
    u64 m = v < 0 ? u64(0) - u64(v) : u64(v);
    if (v < 0)
        *p++ = '-';
    char digits[20];
    int n = 0;
    if (m <= 0xffffffffu) {
        u32 w = u32(m);
        // Testing after the digit is stored makes 0 print as one digit instead of nothing.
        do {
            digits[n++] = char('0' + w % 10);
            w /= 10;
        } while (w);
    } else {
        do {
            digits[n++] = char('0' + m % 10);
            m /= 10;
        } while (m);
    }
    // Digits were collected lowest first, so they are written out in reverse.
    while (n)
        *p++ = digits[--n];
    return p;
}

}  // namespace

int pifs_placement_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    return placement_task_path_show(it, t->id_number);
}

int pifs_task_status(text_iterator* it, id_namespace* ns, process_id_record*, task_record* t) {
    char name[task_name_size + 1];
    // The name is copied under the lock that the writer takes, so it cannot be seen half changed.
    // The extra byte ends the string even if the field is full.
    spinlock_acquire(&t->task_pointer_lock);
    memcpy(name, t->command_name, task_name_size);
    spinlock_release(&t->task_pointer_lock);
    name[task_name_size] = 0;
    text_puts(it, "Name:\t");
    // Escaping newline and backslash keeps the name on its own line for programs that parse the
    // text by lines.
    text_put_escaped(it, name, "\\\n");
    text_putc(it, '\n');

    // The credentials pointer may be used only inside this read section. What is needed later is
    // copied out before it ends.
    rcu_reader_enter();
    const credentials* c = t->real_credentials;
    s32 tracer = 0;
    // Parent and natural parent differ while the task is being traced, and the current parent is
    // then the tracer.
    if (t->parent != t->natural_parent && t->parent)
        tracer = task_process_number_ns(t->parent, ns);
    text_printf(it, "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n", state_name(state_letter(t)),
                task_process_number_ns(t, ns), task_number_ns(t, id_link_task, ns), parent_number(t, ns), tracer);
    text_printf(it, "Uid:\t%u\t%u\t%u\t%u\nGid:\t%u\t%u\t%u\t%u\n", c->real_uid, c->effective_uid, c->saved_uid,
                c->fs_uid, c->real_gid, c->effective_gid, c->saved_gid, c->fs_gid);
    u32 fd_size = 0;
    if (t->files && t->files->current)
        fd_size = t->files->current->size;
    text_printf(it, "FDSize:\t%u\nGroups:\t", fd_size);
    if (c->groups)
        for (s32 i = 0; i < c->groups->id_count; i++)
            text_printf(it, "%u ", group_at(c->groups, i));
    text_putc(it, '\n');
    // Copied by value because these lines are printed after the read section has closed.
    capability_set caps[4] = {c->cap_inheritable, c->cap_permitted, c->cap_effective, c->cap_bounding};
    rcu_reader_exit();

    mem_figures f{};
    // Without an address space the whole memory block is left out, not printed as zeros.
    if (mem_of(t, &f)) {
        // Pages are 4 kB, hence the factor 4; reserved pages are taken off the current size but
        // not off the peak.
        text_printf(it, "VmPeak:\t%8u kB\nVmSize:\t%8u kB\nVmLck:\t%8u kB\nVmPin:\t%8u kB\n", f.hw_total * 4,
                    (f.total - f.reserved) * 4, f.locked * 4, 0u);
        text_printf(it, "VmHWM:\t%8u kB\nVmRSS:\t%8u kB\nVmData:\t%8u kB\nVmStk:\t%8u kB\n", f.hw_resident * 4,
                    f.resident * 4, f.data * 4, f.stack * 4);
        // Library size is executable pages less the program's own code: 500 pages and 200 kB of
        // code give 1800 kB. Code is already in kB and is not multiplied.
        text_printf(it, "VmExe:\t%8u kB\nVmLib:\t%8u kB\nVmPTE:\t%8u kB\nVmSwap:\t%8u kB\n", f.code_kb,
                    clamp_kb(s64(f.exec) * 4 - s64(f.code_kb)), f.tables * 4, 0u);
    }

    // Queued signals are counted per user, against the process's pending-signal limit.
    u32 threads = 0, queued = 0, queue_limit = 0;
    u64 own = t->pending.signals.bits, shared = 0, blocked = t->blocked.bits, ignored, caught;
    // Without a signal record the thread count, shared signals and limit keep their zeros, and the
    // lines are still printed.
    if (t->signal_record) {
        threads = u32(t->signal_record->thread_count);
        shared = t->signal_record->shared_pending.signals.bits;
        queue_limit = t->signal_record->limits[resource_limit_pending_signals].current;
    }
    rcu_reader_enter();
    // Loads the credentials afresh, since the pointer from the first read section is no longer
    // valid here.
    if (const credentials* rc = __atomic_load_n(&t->real_credentials, __ATOMIC_ACQUIRE); rc && rc->user)
        queued = u32(__atomic_load_n(&rc->user->pending_signals, __ATOMIC_RELAXED));
    rcu_reader_exit();
    sig_ign_catch(t, &ignored, &caught);
    text_printf(it, "Threads:\t%u\nSigQ:\t%u/%u\n", threads, queued, queue_limit);
    text_printf(it, "SigPnd:\t%016llx\nShdPnd:\t%016llx\nSigBlk:\t%016llx\nSigIgn:\t%016llx\nSigCgt:\t%016llx\n",
                (unsigned long long)own, (unsigned long long)shared, (unsigned long long)blocked,
                (unsigned long long)ignored, (unsigned long long)caught);
    static const char* const cap_labels[4] = {"CapInh", "CapPrm", "CapEff", "CapBnd"};
    // The high word goes first, so the two 32-bit halves read as one 16-digit number.
    for (int i = 0; i < 4; i++)
        text_printf(it, "%s:\t%08x%08x\n", cap_labels[i], caps[i].word[1], caps[i].word[0]);
    // One word holds the mask, so max_cpus must not exceed the bits of an unsigned long; more
    // processors need a larger array and a matching index in the loop.
    unsigned long mask[1] = {0};
    for (u32 cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_mask_test(int(cpu), &t->allowed_cpus))
            mask[0] |= 1ul << cpu;
    text_puts(it, "Cpus_allowed:\t");
    text_bitmap_hex(it, mask, max_cpus);
    text_puts(it, "\nCpus_allowed_list:\t");
    text_bitmap_list(it, mask, max_cpus);
    text_puts(it, "\n");
    placement_status_print(it, t);
    text_printf(it, "voluntary_ctxt_switches:\t%u\nnonvoluntary_ctxt_switches:\t%u\n", t->voluntary_switches,
                t->involuntary_switches);
    return 0;
}

namespace {

// Serves both stat files: whole selects totals for the process and its number, otherwise the
// figures are those of the one thread. Addresses, registers and the wait channel depend on the
// trace check, but the line keeps its field count either way.
int pifs_task_stat(text_iterator* it, id_namespace* ns, task_record* t, bool whole) {
    bool permitted = pifs_may_trace(t);
    char name[task_name_size + 1];
    spinlock_acquire(&t->task_pointer_lock);
    memcpy(name, t->command_name, task_name_size);
    spinlock_release(&t->task_pointer_lock);
    name[task_name_size] = 0;

    s32 pgrp = 0, session = 0, threads = 1;
    u32 min_flt = t->minor_faults, maj_flt = t->major_faults, cmin = 0, cmaj = 0;
    u32 utime = t->user_time, stime = t->system_time, cutime = 0, cstime = 0, gtime = t->guest_time, cgtime = 0;
    rcu_reader_enter();
    // A task already detached from its identity records has no link to follow, so group and
    // session stay 0.
    if (t->id_links[id_link_task].id) {
        pgrp = id_record_number_ns(task_id_record(t, id_link_group), ns);
        session = id_record_number_ns(task_id_record(t, id_link_session), ns);
    }
    rcu_reader_exit();
    if (process_signal_record* sig = t->signal_record) {
        threads = sig->thread_count;
        cmin = sig->children_minor_faults;
        cmaj = sig->children_major_faults;
        cutime = sig->children_user_time;
        cstime = sig->children_system_time;
        cgtime = sig->children_guest_time;
        // Replaces the thread's own figures with the signal record's totals, then adds each thread
        // in the ring, t included: 5 faults in the record and threads with 3 and 4 give 12. The
        // list lock keeps the ring steady.
        if (whole) {
            min_flt = sig->minor_faults;
            maj_flt = sig->major_faults;
            utime = sig->user_time;
            stime = sig->system_time;
            gtime = sig->guest_time;
            rwlock_read_acquire(&task_list_lock);
            task_record* th = t;
            do {
                min_flt += th->minor_faults;
                maj_flt += th->major_faults;
                utime += th->user_time;
                stime += th->system_time;
                gtime += th->guest_time;
                th = thread_group_next(th);
            } while (th != t);
            rwlock_read_release(&task_list_lock);
        }
    }
    s32 number = whole ? task_process_number_ns(t, ns) : task_number_ns(t, id_link_task, ns);
    // The start time is kept as two 32-bit halves, low half first.
    u64 start_ns = u64(t->boot_start_time[0]) | (u64(t->boot_start_time[1]) << 32);
    // Nanoseconds become hundredths of a second: a start 12.34 s after boot gives 1234.
    u64 start_ticks = start_ns / 10000000u;

    u32 vsize = 0, rss = 0;
    uptr code_start = 0, code_end = 0, stack_start = 0, data_start = 0, data_end = 0, brk_start = 0;
    address_space_record* s = task_address_space_get(t);
    if (s) {
        // Size goes out in bytes, while the resident figure below stays in pages.
        vsize = s->total_pages << 12;
        rss = u32((s->resident[0] > 0 ? s->resident[0] : 0) + (s->resident[1] > 0 ? s->resident[1] : 0));
        if (permitted) {
            code_start = s->code_start;
            code_end = s->code_end;
            stack_start = s->stack_start;
            data_start = s->data_start;
            data_end = s->data_end;
            brk_start = s->break_start;
        }
        // From here on s serves only as a sign that a space existed; it must not be dereferenced
        // after this put.
        address_space_put(s);
    }
    // A reader without the right gets 1 for both code bounds, while the other addresses keep their
    // initial 0.
    if (!permitted)
        code_start = code_end = 1;
    if (!s && permitted)
        code_start = code_end = 0;
    u32 sp = 0, ip = 0;
    // The saved user registers are looked up only for a task that still has a space and has not
    // reached the zombie or dead phase; otherwise both values are 0.
    if (permitted && s && !(t->exit_phase & (exit_phase_zombie | exit_phase_dead))) {
        if (register_frame* frame = task_user_frame(t)) {
            sp = frame->sp;
            ip = frame->ip;
        }
    }
    u64 ignored, caught;
    sig_ign_catch(t, &ignored, &caught);
    u32 resident_limit = t->signal_record ? t->signal_record->limits[resource_limit_resident].current : resource_unlimited;
    u32 wait_channel = permitted ? task_wait_channel(t) : 0;
    // Shifts the internal scale, so a priority of 120 prints as 20 and one below 100 prints as
    // negative.
    s32 priority = t->priority - 100;
    // Tools read this record for every process they list: its numbers are written digit by
    // digit rather than through the format parser.
    const s64 fields[] = {
        parent_number(t, ns), pgrp, session, 0, -1, t->task_flags,
        min_flt, cmin, maj_flt, cmaj, utime, stime, cutime, cstime,
        priority, task_nice(t), threads, 0, s64(start_ticks), vsize, rss, resident_limit,
        u32(code_start), u32(code_end), u32(stack_start), sp, ip,
        u32(t->pending.signals.bits), u32(t->blocked.bits), u32(ignored), u32(caught),
        wait_channel, 0, 0, s32(t->exit_notify_signal), u32(t->stack ? task_cpu(t) : 0), u32(t->realtime_priority),
        u32(t->sched_policy), s64(delay_blkio_ticks(t)), gtime, cgtime,
        u32(data_start), u32(data_end), u32(brk_start),
    };
    // Ties the list to the buffer size below: adding a field fails to compile until both counts
    // are changed.
    static_assert(sizeof(fields) / sizeof(fields[0]) == 44);
    // Each field needs at most 21 bytes, a space and 20 characters. The 64 spare bytes cover the
    // leading number, the parentheses, the state letter and the newline.
    char line[64 + task_name_size + 44 * 21];
    char* p = decimal_put(line, number);
    *p++ = ' ';
    *p++ = '(';
    // The name is written as it stands and may hold spaces or parentheses, so a parser should look
    // for the last closing parenthesis.
    for (const char* c = name; *c; c++)
        *p++ = *c;
    *p++ = ')';
    *p++ = ' ';
    *p++ = state_letter(t);
    for (s64 v : fields) {
        *p++ = ' ';
        p = decimal_put(p, v);
    }
    *p++ = '\n';
    text_write_bytes(it, line, u32(p - line));
    return 0;
}

}  // namespace

int pifs_tid_stat(text_iterator* it, id_namespace* ns, process_id_record*, task_record* t) {
    return pifs_task_stat(it, ns, t, false);
}
int pifs_process_stat(text_iterator* it, id_namespace* ns, process_id_record*, task_record* t) {
    return pifs_task_stat(it, ns, t, true);
}

int pifs_task_memory_counts_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    mem_figures f{};
    // Keeps seven fields for a task without user memory, so parsers need no special case.
    if (!mem_of(t, &f)) {
        text_puts(it, "0 0 0 0 0 0 0\n");
        return 0;
    }
    // Code is held in kB and divided by 4 to match the page counts around it: 12 kB prints as 3.
    text_printf(it, "%u %u %u %u 0 %u 0\n", f.total, f.resident, f.file, f.code_kb / 4, f.data);
    return 0;
}

// The argument area, its zeros between arguments kept; a program that rewrote its area
// without a final zero may continue into the environment.
int pifs_task_arguments_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    address_space_record* s = task_address_space_get(t);
    if (!s)
        return 0;
    // The bounds are read once, so the length and the continuation below work from the same
    // values.
    uptr start = s->arg_start, end = s->arg_end, env_start = s->env_start, env_end = s->env_end;
    char* page = static_cast<char*>(sized_alloc(page_bytes, alloc_kernel));
    if (!page) {
        address_space_put(s);
        return -enomem;
    }
    // Reversed or empty bounds give length 0 and no output. Longer areas are cut to their first
    // 4096 bytes, the size of the buffer.
    u32 len = end > start ? u32(end - start) : 0;
    if (len > page_bytes)
        len = page_bytes;
    int got = len ? remote_memory_access_space(s, start, page, int(len), false) : 0;
    if (got > 0) {
        u32 n = u32(got);
        // A nonzero last byte shows that the area was rewritten. A full buffer is left alone,
        // since there is no room to continue.
        if (page[n - 1] != 0 && n < page_bytes) {
            u32 z = u32(strnlen(page, n));
            // A zero inside the rewritten area ends the new text there, and what follows it is
            // dropped.
            if (z < n) {
                n = z;
            } else {
                // With no zero at all the text runs on: ten argument bytes "worker: id" and an
                // environment starting with "le" and a zero print as "worker: idle". The read is
                // limited to the room left in the page.
                u32 more = env_end > env_start ? u32(env_end - env_start) : 0;
                if (more > page_bytes - n)
                    more = page_bytes - n;
                int g2 = more ? remote_memory_access_space(s, env_start, page + n, int(more), false) : 0;
                if (g2 > 0)
                    n += u32(strnlen(page + n, u32(g2)));
            }
        }
        text_write_bytes(it, page, n);
    }
    object_free(page);
    address_space_put(s);
    return 0;
}

// Leaves the namespace and identity arguments unnamed and unused, which is why comm_open can pass
// null for both.
int pifs_task_text_a(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    char name[task_name_size + 1];
    spinlock_acquire(&t->task_pointer_lock);
    memcpy(name, t->command_name, task_name_size);
    spinlock_release(&t->task_pointer_lock);
    name[task_name_size] = 0;
    text_printf(it, "%s\n", name);
    return 0;
}

// Stores at most task_name_size - 1 bytes of the input; the rest is cut without an error.
long pifs_task_name_set(open_file* file, const char* user_buffer, u32 count, s64*) {
    // Zero-filled, and the last byte is not written by the copy, so the stored name is terminated
    // and carries no stale bytes.
    char name[task_name_size] = {};
    u32 n = count < task_name_size - 1 ? count : task_name_size - 1;
    if (copy_from_user_space(name, user_buffer, n))
        return -efault;
    task_record* t = pifs_file_task_get(file);
    if (!t)
        return -esrch;
    // Reports the full count even when the name was cut, so a writer does not send the remainder
    // as a second name.
    long r = long(count);
    // Threads sharing a leader belong to one process; a task of another process is refused with
    // -einval.
    if (t->leader_task == current_task()->leader_task) {
        // Drops the newline a shell's echo adds: "abc" and a newline is 4 bytes, and name[3]
        // becomes 0. The test of n keeps an empty write from indexing before the array.
        if (n && name[n - 1] == '\n')
            name[n - 1] = 0;
        spinlock_acquire(&t->task_pointer_lock);
        // Copies the whole field, so the tail of a longer old name is overwritten too.
        memcpy(t->command_name, name, task_name_size);
        spinlock_release(&t->task_pointer_lock);
    } else {
        r = -einval;
    }
    task_record_put(t);
    return r;
}

namespace {
int comm_open(inode_record* inode, open_file* file) {
    static_cast<void>(inode);
    // The lambda captures nothing, so it converts to a plain function pointer; the inode reaches
    // it through private_data. It calls the name text directly and does not go through the
    // function stored in the inode.
    return text_single_open(file, [](text_iterator* it, void*) -> int {
        auto* inode = static_cast<inode_record*>(it->private_data);
        task_record* t = pifs_inode_task_get(inode);
        if (!t)
            return -esrch;
        pifs_task_text_a(it, nullptr, nullptr, t);
        task_record_put(t);
        return 0;
    }, inode);
}
}  // namespace

const file_ops pifs_comm_file_ops = {
    .seek = text_seek, .read = text_read, .write = pifs_task_name_set, .open = comm_open, .release = text_single_release};

}  // namespace kern
