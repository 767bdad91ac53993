// Free-form messages into the trace buffer: as text formatted at once (type 5), or as the
// format's address and the packed arguments, formatted when read (type 6). One scratch area
// per kind serves all CPUs; a CPU already inside a message writer writes nothing, which also
// stops recursion through the trace points the writer passes.
#include "base/hw.h"
#include "base/lib/binary_printf.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"

namespace kern {

constexpr u32 trace_binary_words_max = 1024;
constexpr u32 trace_text_max = 1024;

namespace {

u32 binary_scratch[trace_binary_words_max];
char text_scratch[trace_text_max];
spinlock binary_lock = SPINLOCK_INIT("trace_binary_scratch");
spinlock text_lock = SPINLOCK_INIT("trace_text_scratch");

// Raises preemption and the CPU's disabled count; true when this CPU
// was not inside a writer already.
bool writer_enter(trace_array* tr, int* cpu) {
    preempt_disable();
    *cpu = this_cpu_id();
    return __atomic_fetch_add(&tr->data[*cpu]->disabled, 1, __ATOMIC_ACQUIRE) == 0;
}

void writer_exit(trace_array* tr, int cpu) {
    __atomic_sub_fetch(&tr->data[cpu]->disabled, 1, __ATOMIC_RELEASE);
    preempt_enable();
}

}  // namespace

int tracebuf_vprintf_binary(uptr ip, const char* fmt, va_list ap) {
    if (trace_selftest_running || trace_disabled) return 0;
    trace_array* tr = &trace_global;
    int cpu;
    u32 words = 0;
    u32 preempt = u32(preempt_count());
    if (writer_enter(tr, &cpu)) {
        u32 flags = irq_save();
        spinlock_raw_acquire(&binary_lock);
        va_list copy;
        va_copy(copy, ap);
        words = binary_printf_pack(binary_scratch, trace_binary_words_max, fmt, copy);
        va_end(copy);
        if (words <= trace_binary_words_max) {
            u32 size = 20 + 4 * words;
            ring_event* e = trace_buffer_reserve(tr->ring, trace_type_binary, size, flags, preempt);
            if (e) {
                u8* p = static_cast<u8*>(ring_event_payload(e));
                u32 a = u32(ip), f = u32(uptr(fmt));
                memcpy(p + 12, &a, 4);
                memcpy(p + 16, &f, 4);
                memcpy(p + 20, binary_scratch, 4 * words);
                ring_commit(tr->ring, e);
                trace_stack_record_opt(tr->ring, flags, 6, preempt);
            }
        } else {
            words = 0;   // too many arguments: nothing is reserved
        }
        spinlock_raw_release(&binary_lock);
        irq_restore(flags);
    }
    writer_exit(tr, cpu);
    return int(words);
}

int tracebuf_vprintf_text(trace_array* tr, uptr ip, const char* fmt, va_list ap) {
    if (trace_selftest_running || trace_disabled || !tr->ring) return 0;
    int cpu;
    int length = 0;
    u32 preempt = u32(preempt_count());
    if (writer_enter(tr, &cpu)) {
        u32 flags = irq_save();
        spinlock_raw_acquire(&text_lock);
        va_list copy;
        va_copy(copy, ap);
        length = vsnprintf(text_scratch, sizeof text_scratch, fmt, copy);
        va_end(copy);
        if (length < 0) length = 0;
        if (length > int(trace_text_max - 1)) length = int(trace_text_max - 1);
        ring_event* e = trace_buffer_reserve(tr->ring, trace_type_text, 17 + u32(length), flags, preempt);
        if (e) {
            u8* p = static_cast<u8*>(ring_event_payload(e));
            u32 a = u32(ip);
            memcpy(p + 12, &a, 4);
            memcpy(p + 16, text_scratch, u32(length));
            p[16 + length] = 0;
            ring_commit(tr->ring, e);
            trace_stack_record_opt(tr->ring, flags, 6, preempt);
        } else {
            length = 0;
        }
        spinlock_raw_release(&text_lock);
        irq_restore(flags);
    }
    writer_exit(tr, cpu);
    return length;
}

int trace_vprintk_global(uptr ip, const char* fmt, va_list ap) { return tracebuf_vprintf_text(&trace_global, ip, fmt, ap); }

int trace_array_printk(trace_array* tr, uptr ip, const char* fmt, ...) {
    if (!(trace_option_word & trace_opt_printk)) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = tracebuf_vprintf_text(tr, ip, fmt, ap);
    va_end(ap);
    return n;
}

int trace_message_binary_va(uptr ip, const char* fmt, va_list ap) {
    if (!fmt || !(trace_option_word & trace_opt_printk)) return 0;
    return tracebuf_vprintf_binary(ip, fmt, ap);
}

int tracebuf_printf_binary(uptr ip, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = trace_message_binary_va(ip, fmt, ap);
    va_end(ap);
    return n;
}

int trace_message_text(uptr ip, const char* fmt, ...) {
    if (!(trace_option_word & trace_opt_printk)) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = tracebuf_vprintf_text(&trace_global, ip, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace kern
