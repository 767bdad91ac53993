// Record types and their output functions. Fixed ids 1-14 belong to the core and the tracers;
// trace events get ids from 15 up, and once 65535 has been handed out the lowest free id at
// or above 15 is reused (the dynamic list is kept in ascending order for that search).
#include "trace/trace_output.h"

#include "base/lib/binary_printf.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "core/log/warn.h"
#include "core/process/process_id.h"
#include "core/process/task_address_space.h"
#include "memory/space/mmap.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_text.h"

namespace kern {

u32 trace_event_next_type = trace_event_fixed_max + 1;

namespace {

rw_semaphore_record trace_event_type_lock;
bool lock_ready;
trace_event_type* type_table[trace_event_type_buckets];
list_node type_list = {&type_list, &type_list};

void lock_init() {
    if (!lock_ready) {
        rw_sem_init(&trace_event_type_lock);
        lock_ready = true;
    }
}

trace_event_type* next_of(trace_event_type* t) { return static_cast<trace_event_type*>(t->hash_next); }

trace_event_type* find_locked(u32 id) {
    for (trace_event_type* t = type_table[id & (trace_event_type_buckets - 1)]; t; t = next_of(t))
        if (t->type == id) return t;
    return nullptr;
}

const trace_event_output_ops nop_ops = {trace_output_nop, trace_output_nop, trace_output_nop, trace_output_nop};

}  // namespace

void trace_event_types_read_lock() {
    lock_init();
    rw_sem_read(&trace_event_type_lock);
}
void trace_event_types_read_unlock() { rw_sem_release_read(&trace_event_type_lock); }

trace_event_type* trace_event_type_find(u32 id) { return find_locked(id); }

int trace_output_nop(trace_iterator* iter, u32) {
    return tracetext_printf(&iter->seq, "type: %d\n", iter->ent ? iter->ent->type : 0) ? trace_line_handled
                                                                                        : trace_line_partial;
}

u32 trace_event_type_register(trace_event_type* type) {
    lock_init();
    rw_sem_write(&trace_event_type_lock);
    u32 result = 0;
    if (!type || !type->functions) {
        warn_file_line(__FILE__, __LINE__);
        goto out;
    }
    if (!type->type) {
        list_node* before = &type_list;
        if (trace_event_next_type <= trace_event_type_max) {
            u32 id = trace_event_next_type++;
            if (find_locked(id)) {
                warn_file_line(__FILE__, __LINE__);
                goto out;
            }
            type->type = id;
        } else {
            // The first gap from 15 up in the ascending list.
            u32 want = trace_event_fixed_max + 1;
            list_node* n = type_list.next;
            for (; n != &type_list; n = n->next) {
                auto* t = container_of(n, trace_event_type, link);
                if (t->type != want) break;
                want++;
            }
            if (want > trace_event_type_max) goto out;
            type->type = want;
            before = n;
        }
        list_add_tail(&type->link, before);
    } else {
        if (type->type > trace_event_fixed_max || find_locked(type->type)) goto out;
        list_init(&type->link);
    }
    {
        // Missing output functions print the type number: a copy with the gaps filled.
        auto* ops = static_cast<const trace_event_output_ops*>(type->functions);
        if (!ops->text || !ops->raw || !ops->hex || !ops->binary) {
            static trace_event_output_ops filled[64];
            static u32 used;
            if (used < 64) {
                trace_event_output_ops* f = &filled[used++];
                *f = *ops;
                if (!f->text) f->text = trace_output_nop;
                if (!f->raw) f->raw = trace_output_nop;
                if (!f->hex) f->hex = trace_output_nop;
                if (!f->binary) f->binary = trace_output_nop;
                type->functions = f;
            } else {
                type->functions = &nop_ops;
            }
        }
    }
    {
        trace_event_type** head = &type_table[type->type & (trace_event_type_buckets - 1)];
        type->hash_next = *head;
        type->hash_pprev = reinterpret_cast<void**>(head);
        if (*head) (*head)->hash_pprev = &type->hash_next;
        *head = type;
    }
    result = type->type;
out:
    rw_sem_release_write(&trace_event_type_lock);
    return result;
}

int trace_event_type_unregister_locked(trace_event_type* type) {
    if (type->hash_pprev) {
        *type->hash_pprev = type->hash_next;
        if (type->hash_next) next_of(type)->hash_pprev = type->hash_pprev;
        type->hash_next = nullptr;
        type->hash_pprev = nullptr;
    }
    if (type->link.next) list_del_init(&type->link);
    return 0;
}

int trace_event_type_unregister(trace_event_type* type) {
    lock_init();
    rw_sem_write(&trace_event_type_lock);
    trace_event_type_unregister_locked(type);
    rw_sem_release_write(&trace_event_type_lock);
    return 0;
}

// State letters: 0 running, otherwise the lowest set bit's index plus one.
char trace_state_letter(u32 state) {
    static const char letters[] = "RSDTtZXxKW";
    u32 index = state ? u32(__builtin_ctz(state)) + 1 : 0;
    return index < 10 ? letters[index] : '?';
}

// Context prefixes.

int trace_print_lat_flags(tracetext_buffer* b, u8 flags, u8 preempt) {
    char irqs = (flags & trace_flag_irqs_off) ? 'd' : (flags & trace_flag_irqs_unknown) ? 'X' : '.';
    char resched = (flags & trace_flag_need_resched) ? 'N' : '.';
    bool hard = flags & trace_flag_in_interrupt, soft = flags & trace_flag_in_soft_interrupt;
    char ctx = hard && soft ? 'H' : hard ? 'h' : soft ? 's' : '.';
    if (!tracetext_printf(b, "%c%c%c", irqs, resched, ctx)) return 0;
    return preempt ? tracetext_printf(b, "%x", preempt) : tracetext_putc(b, '.');
}

int trace_print_context(trace_iterator* iter) {
    tracetext_buffer* b = &iter->seq;
    trace_record_header* h = iter->ent;
    char comm[16];
    command_name_find(h->pid, comm);
    u64 us = (iter->ts + 500) / 1000;
    unsigned long secs = (unsigned long)(us / 1000000), usecs = (unsigned long)(us % 1000000);
    if (!tracetext_printf(b, "%16s-%-5d ", comm, h->pid)) return 0;
    if (iter->options & trace_opt_record_tgid) {
        s32 tgid = saved_tgid_find(h->pid);
        if (tgid > 0 ? !tracetext_printf(b, "(%5d) ", tgid) : !tracetext_puts(b, "(-----) ")) return 0;
    }
    if (!tracetext_printf(b, "[%03d] ", iter->cpu)) return 0;
    if (iter->options & trace_opt_irq_info) {
        if (!trace_print_lat_flags(b, h->flags, h->preempt_count) || !tracetext_putc(b, ' ')) return 0;
    }
    return tracetext_printf(b, "%5lu.%06lu: ", secs, usecs);
}

namespace {

// The time of the record after the current one (the current one when none follows).
u64 next_record_ts(trace_iterator* iter) {
    int cpu;
    u64 ts;
    u32 lost;
    // The listing's advance already took the current record from its CPU.
    if (iter->cpu < 0 || iter->ring_iters[iter->cpu]) {
        if (!trace_earliest_entry_find(iter, &cpu, &ts, &lost)) return iter->ts;
        return ts;
    }
    // A consuming reader (the pipe, the dump) prints before it consumes: its CPU's next is
    // the event behind the current one, the other CPUs' are at their fronts.
    trace_ring* ring = iter->tr->ring;
    bool found = ring && ring_peek_next_ts(ring, iter->cpu, &ts);
    for (int c = 0; ring && c < trace_cpus && iter->cpu_file == trace_all_cpus; c++) {
        if (c == iter->cpu || !(trace_cpu_mask & (1u << c)) || c >= ring->cpu_count || !ring->buffers[c]) continue;
        u64 t;
        if (ring_peek(ring, c, &t, nullptr) && (!found || t < ts)) {
            ts = t;
            found = true;
        }
    }
    return found ? ts : iter->ts;
}

}  // namespace

int trace_print_lat_context(trace_iterator* iter) {
    tracetext_buffer* b = &iter->seq;
    trace_record_header* h = iter->ent;
    u64 next_ts = next_record_ts(iter);
    u64 rel = iter->ts - iter->tr->start_time;
    u64 gap = next_ts > iter->ts ? next_ts - iter->ts : 0;
    unsigned long rel_us = (unsigned long)(rel / 1000);
    char comm[16];
    command_name_find(h->pid, comm);
    if (iter->options & trace_opt_verbose) {
        unsigned long gap_us = (unsigned long)(gap / 1000);
        return tracetext_printf(b, "%16s %5d %3d %d %08x %08lx [%08llx] %lu.%03lums (+%lu.%03lums): ", comm, h->pid,
                                iter->cpu, h->flags, h->preempt_count, (unsigned long)iter->idx,
                                (unsigned long long)iter->ts, rel_us / 1000, rel_us % 1000, gap_us / 1000,
                                gap_us % 1000);
    }
    if (!tracetext_printf(b, "%8.8s-%-5d %3d", comm, h->pid, iter->cpu)) return 0;
    if (!trace_print_lat_flags(b, h->flags, h->preempt_count)) return 0;
    char mark = gap > 100000 ? '!' : gap > 1000 ? '+' : ' ';
    return tracetext_printf(b, " %4luus%c: ", rel_us, mark);
}

// The core records' printers.

namespace {

template <typename T>
T field(const trace_iterator* iter, u32 offset) {
    T v{};
    if (offset + sizeof(T) <= iter->ent_size) memcpy(&v, reinterpret_cast<const u8*>(iter->ent) + offset, sizeof(T));
    return v;
}

void type_check(const trace_iterator* iter, u16 expected, int line) {
    if (iter->ent->type != expected) warn_file_line(__FILE__, line);
}

int done(int ok) { return ok ? trace_line_handled : trace_line_partial; }

int hex_field(tracetext_buffer* b, u32 v, u32 n) { return tracetext_putmem_hex(b, &v, n); }

// Function (type 1).
int fn_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_function, __LINE__);
    tracetext_buffer* b = &iter->seq;
    u32 ip = field<u32>(iter, 12), parent = field<u32>(iter, 16);
    if (!trace_print_ip_sym(b, ip, flags)) return 0;
    if ((flags & trace_opt_print_parent) && parent) {
        if (!tracetext_puts(b, " <-") || !trace_print_ip_sym(b, parent, flags)) return 0;
    }
    return done(tracetext_putc(b, '\n'));
}
int fn_raw(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function, __LINE__);
    return done(tracetext_printf(&iter->seq, "%x %x\n", field<u32>(iter, 12), field<u32>(iter, 16)));
}
int fn_hex(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function, __LINE__);
    return done(hex_field(&iter->seq, field<u32>(iter, 12), 4) && hex_field(&iter->seq, field<u32>(iter, 16), 4));
}
int fn_bin(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function, __LINE__);
    u32 v[2] = {field<u32>(iter, 12), field<u32>(iter, 16)};
    return done(tracetext_putmem(&iter->seq, v, 8));
}

// Context switch (2) and wake-up (3).
struct switch_fields {
    u32 prev_pid, next_pid, next_cpu;
    u8 prev_prio, prev_state, next_prio, next_state;
};
switch_fields switch_read(trace_iterator* iter) {
    return {field<u32>(iter, 12), field<u32>(iter, 16), field<u32>(iter, 20), field<u8>(iter, 24),
            field<u8>(iter, 25),  field<u8>(iter, 26),  field<u8>(iter, 27)};
}
int switch_text(trace_iterator* iter, const char* delim, u16 type) {
    type_check(iter, type, __LINE__);
    switch_fields f = switch_read(iter);
    char comm[16];
    command_name_find(s32(f.next_pid), comm);
    return done(tracetext_printf(&iter->seq, " %5d:%3d:%c %s [%03d] %5d:%3d:%c %s\n", f.prev_pid, f.prev_prio,
                                 trace_state_letter(f.prev_state), delim, f.next_cpu, f.next_pid, f.next_prio,
                                 trace_state_letter(f.next_state), comm));
}
int ctx_text(trace_iterator* iter, u32) { return switch_text(iter, "==>", trace_type_context_switch); }
int wake_text(trace_iterator* iter, u32) { return switch_text(iter, "  +", trace_type_wakeup); }
int switch_raw(trace_iterator* iter, u16 type, bool wake) {
    type_check(iter, type, __LINE__);
    switch_fields f = switch_read(iter);
    char prev = wake ? '+' : trace_state_letter(f.prev_state);
    return done(tracetext_printf(&iter->seq, "%d %d %c %d %d %d %c\n", f.prev_pid, f.prev_prio, prev, f.next_cpu,
                                 f.next_pid, f.next_prio, trace_state_letter(f.next_state)));
}
int ctx_raw(trace_iterator* iter, u32) { return switch_raw(iter, trace_type_context_switch, false); }
int wake_raw(trace_iterator* iter, u32) { return switch_raw(iter, trace_type_wakeup, true); }
int switch_hex(trace_iterator* iter, u16 type, bool wake) {
    type_check(iter, type, __LINE__);
    switch_fields f = switch_read(iter);
    tracetext_buffer* b = &iter->seq;
    // The next state letter goes out as a 32-bit value: widened first, never read as 4 bytes
    // from a single character.
    u32 next_letter = u32(u8(trace_state_letter(f.next_state)));
    return done(hex_field(b, f.prev_pid, 4) && hex_field(b, f.prev_prio, 1) &&
                hex_field(b, u8(wake ? '+' : trace_state_letter(f.prev_state)), 1) && hex_field(b, f.next_cpu, 4) &&
                hex_field(b, f.next_pid, 4) && hex_field(b, f.next_prio, 1) && hex_field(b, next_letter, 4));
}
int ctx_hex(trace_iterator* iter, u32) { return switch_hex(iter, trace_type_context_switch, false); }
int wake_hex(trace_iterator* iter, u32) { return switch_hex(iter, trace_type_wakeup, true); }
int switch_bin(trace_iterator* iter, u32) {
    switch_fields f = switch_read(iter);
    tracetext_buffer* b = &iter->seq;
    return done(tracetext_putmem(b, &f.prev_pid, 4) && tracetext_putmem(b, &f.prev_prio, 1) &&
                tracetext_putmem(b, &f.prev_state, 1) && tracetext_putmem(b, &f.next_pid, 4) &&
                tracetext_putmem(b, &f.next_prio, 1) && tracetext_putmem(b, &f.next_state, 1));
}

// Kernel stack (4).
int stack_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_kernel_stack, __LINE__);
    tracetext_buffer* b = &iter->seq;
    if (!tracetext_puts(b, "<stack trace>\n")) return 0;
    for (u32 off = 16; off + 4 <= iter->ent_size; off += 4) {
        u32 a = field<u32>(iter, off);
        if (a == 0xffffffffu) break;
        if (!a) continue;
        if (!tracetext_puts(b, " => ") || !trace_print_ip_sym(b, a, flags) || !tracetext_putc(b, '\n')) return 0;
    }
    return trace_line_handled;
}

// Text message (5).
const char* message_text(trace_iterator* iter, u32* length) {
    const char* s = reinterpret_cast<const char*>(iter->ent) + 16;
    u32 room = iter->ent_size > 16 ? iter->ent_size - 16 : 0;
    *length = u32(strnlen(s, room));
    return s;
}
int print_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_text, __LINE__);
    tracetext_buffer* b = &iter->seq;
    u32 n;
    const char* s = message_text(iter, &n);
    if (!trace_print_ip_sym(b, field<u32>(iter, 12), flags) || !tracetext_puts(b, ": ")) return 0;
    return done(tracetext_putmem(b, s, n) || n == 0);
}
int print_raw(trace_iterator* iter, u32) {
    type_check(iter, trace_type_text, __LINE__);
    u32 n;
    const char* s = message_text(iter, &n);
    return done(tracetext_printf(&iter->seq, "# %x %.*s", field<u32>(iter, 12), int(n), s));
}

// Binary message (6).
int bprint_body(trace_iterator* iter) {
    const char* fmt = reinterpret_cast<const char*>(uptr(field<u32>(iter, 16)));
    if (!fmt) return 1;
#if KERN_IMAGE
    // Formats live in the kernel (the image or kept copies): a damaged record's word is not
    // followed into user space.
    if (uptr(fmt) < kernel_linear_base) return tracetext_puts(&iter->seq, "<bad format>\n");
#endif
    u32 words = iter->ent_size > 20 ? (iter->ent_size - 20) / 4 : 0;
    const u32* args = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(iter->ent) + 20);
    char text[1024];
    binary_printf_format(text, sizeof text, fmt, args, words);
    return tracetext_puts(&iter->seq, text) || !text[0];
}
int bprint_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_binary, __LINE__);
    tracetext_buffer* b = &iter->seq;
    if (!trace_print_ip_sym(b, field<u32>(iter, 12), flags) || !tracetext_puts(b, ": ")) return 0;
    return done(bprint_body(iter));
}
int bprint_raw(trace_iterator* iter, u32) {
    type_check(iter, trace_type_binary, __LINE__);
    if (!tracetext_printf(&iter->seq, ": %x : ", field<u32>(iter, 12))) return 0;
    return done(bprint_body(iter));
}

// Function return (10) and entry with depth (11).
int ret_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_function_return, __LINE__);
    tracetext_buffer* b = &iter->seq;
    return done(tracetext_puts(b, "<-- ") && trace_print_ip_sym(b, field<u32>(iter, 12), flags) &&
                tracetext_putc(b, '\n'));
}
int ret_raw(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function_return, __LINE__);
    return done(tracetext_printf(&iter->seq, "%x %llu %llu %u %d\n", field<u32>(iter, 12),
                                 (unsigned long long)field<u64>(iter, 16), (unsigned long long)field<u64>(iter, 24),
                                 field<u32>(iter, 32), field<s32>(iter, 36)));
}
int ret_hex(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function_return, __LINE__);
    tracetext_buffer* b = &iter->seq;
    u64 call = field<u64>(iter, 16), ret = field<u64>(iter, 24);
    return done(hex_field(b, field<u32>(iter, 12), 4) && tracetext_putmem_hex(b, &call, 8) &&
                tracetext_putmem_hex(b, &ret, 8) && hex_field(b, field<u32>(iter, 32), 4) &&
                hex_field(b, field<u32>(iter, 36), 4));
}
int ret_bin(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function_return, __LINE__);
    if (iter->ent_size < 40) return trace_line_handled;
    return done(tracetext_putmem(&iter->seq, reinterpret_cast<const u8*>(iter->ent) + 12, 28));
}
int entry_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_function_entry, __LINE__);
    tracetext_buffer* b = &iter->seq;
    return done(tracetext_puts(b, "--> ") && trace_print_ip_sym(b, field<u32>(iter, 12), flags) &&
                tracetext_putc(b, '\n'));
}
int entry_raw(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function_entry, __LINE__);
    return done(tracetext_printf(&iter->seq, "%x %d\n", field<u32>(iter, 12), field<s32>(iter, 16)));
}
int entry_hex(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function_entry, __LINE__);
    return done(hex_field(&iter->seq, field<u32>(iter, 12), 4) && hex_field(&iter->seq, field<u32>(iter, 16), 4));
}
int entry_bin(trace_iterator* iter, u32) {
    type_check(iter, trace_type_function_entry, __LINE__);
    u32 v[2] = {field<u32>(iter, 12), field<u32>(iter, 16)};
    return done(tracetext_putmem(&iter->seq, v, 8));
}

// User stack (12).
int user_stack_text(trace_iterator* iter, u32 flags) {
    type_check(iter, trace_type_user_stack, __LINE__);
    tracetext_buffer* b = &iter->seq;
    // With the object-file option, the files mapped where the addresses lie in the space of the
    // task the record names (plain addresses once it is gone). Readers only: the dump clears
    // the option, as the region lock may sleep.
    address_space_record* space = nullptr;
    s32 tgid = field<s32>(iter, 12);
    if ((iter->options & trace_opt_sym_userobj) && tgid > 0) {
        rcu_reader_enter();
        if (task_record* t = task_by_number(tgid)) space = task_address_space_get(t);
        rcu_reader_exit();
    }
    int result = trace_line_handled;
    if (!tracetext_puts(b, "<user stack trace>\n")) result = 0;
    for (u32 i = 0; i < 8 && result; i++) {
        u32 a = field<u32>(iter, 16 + 4 * i);
        if (a == 0xffffffffu) break;
        if (!tracetext_puts(b, " => ") || !(a ? trace_print_user_address(b, space, a, flags) : tracetext_puts(b, "??")) ||
            !tracetext_putc(b, '\n'))
            result = 0;
    }
    if (space) address_space_put(space);
    return result;
}

const trace_event_output_ops fn_ops = {fn_text, fn_raw, fn_hex, fn_bin};
const trace_event_output_ops ctx_ops = {ctx_text, ctx_raw, ctx_hex, switch_bin};
const trace_event_output_ops wake_ops = {wake_text, wake_raw, wake_hex, switch_bin};
const trace_event_output_ops stack_ops = {stack_text, trace_output_nop, trace_output_nop, trace_output_nop};
const trace_event_output_ops print_ops = {print_text, print_raw, trace_output_nop, trace_output_nop};
const trace_event_output_ops bprint_ops = {bprint_text, bprint_raw, trace_output_nop, trace_output_nop};
const trace_event_output_ops ret_ops = {ret_text, ret_raw, ret_hex, ret_bin};
const trace_event_output_ops entry_ops = {entry_text, entry_raw, entry_hex, entry_bin};
const trace_event_output_ops user_stack_ops = {user_stack_text, trace_output_nop, trace_output_nop, trace_output_nop};

trace_event_type core_types[] = {
    {nullptr, nullptr, {}, trace_type_function, &fn_ops},
    {nullptr, nullptr, {}, trace_type_context_switch, &ctx_ops},
    {nullptr, nullptr, {}, trace_type_wakeup, &wake_ops},
    {nullptr, nullptr, {}, trace_type_kernel_stack, &stack_ops},
    {nullptr, nullptr, {}, trace_type_text, &print_ops},
    {nullptr, nullptr, {}, trace_type_binary, &bprint_ops},
    {nullptr, nullptr, {}, trace_type_function_return, &ret_ops},
    {nullptr, nullptr, {}, trace_type_function_entry, &entry_ops},
    {nullptr, nullptr, {}, trace_type_user_stack, &user_stack_ops},
};

}  // namespace

int trace_print_msg_only(trace_iterator* iter) {
    u32 n;
    const char* s = message_text(iter, &n);
    return done(tracetext_putmem(&iter->seq, s, n) || n == 0);
}

int trace_bprint_msg_only(trace_iterator* iter) { return done(bprint_body(iter)); }

int trace_output_core_register() {
    for (trace_event_type& t : core_types) {
        if (t.hash_pprev) continue;
        if (!trace_event_type_register(&t)) return -22;
    }
    return 0;
}

int ring_page_header_print(tracetext_buffer* b) {
    return tracetext_puts(b,
                          "\tfield: u64 time_stamp;\toffset:0;\tsize:8;\tsigned:0;\n"
                          "\tfield: u32 commit;\toffset:8;\tsize:4;\tsigned:0;\n"
                          "\tfield: u8 data;\toffset:12;\tsize:4084;\tsigned:0;\n");
}

int ring_event_header_print(tracetext_buffer* b) {
    return tracetext_printf(b,
                            "# event header: one 32-bit word\n"
                            "\tcode       : bits 0-4 (1-%d: payload words, 0: length in the next word)\n"
                            "\tdelta      : bits 5-31 (27 bits of time since the previous event)\n"
                            "\tpadding    : code %d\n"
                            "\ttime extend: code %d\n",
                            28, 29, 30);
}

#if !KERN_IMAGE
void trace_event_types_forget() {
    for (trace_event_type*& head : type_table) head = nullptr;
    list_init(&type_list);
    for (trace_event_type& t : core_types) {
        t.hash_next = nullptr;
        t.hash_pprev = nullptr;
    }
    trace_event_next_type = trace_event_fixed_max + 1;
}
#endif

}  // namespace kern
