// The fatal report of a kernel fault: registers, raw stack and code bytes, and the call trace
// through a stack walker that crosses from the interrupt stacks back to the thread stack.
#include "base/assertion.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/kernel/extable_search.h"
#include "core/process/task_record.h"
#include "x86/entry/register_sets.h"
#include "core/log/taint.h"
#include "core/log/warn.h"
#include "services/new_kernel_image.h"
#include "services/module.h"
#include "services/symbol_table.h"
#include "x86/task/thread.h"
#include "x86/entry/traps.h"

namespace kern {

u32 stack_words_to_print = 24;
u32 code_bytes_to_print = 64;
bool (*fatal_report_test_hook)(register_frame* f, const char* text);
bool (*double_fault_test_hook)(u32 tss);
namespace {
// "name+0xoff/0xsize" for an address a symbol covers.
bool symbol_text_of(u32 addr, char* buf, u32 size) {
    u32 sym_size, offset;
    if (!symbol_size_offset(addr, &sym_size, &offset)) return false;
    char text[symbol_format_size];
    symbol_format_with_offset(text, addr);
    strlcpy(buf, text, size);
    return true;
}
}  // namespace
bool (*symbol_text_lookup)(u32 addr, char* buf, u32 size) = symbol_text_of;
const char* (*firmware_ident_text)(u32 index);
const char* system_release_text;
const char* system_version_text;

namespace {

constexpr u32 kernel_base = 0xc0000000;
constexpr const char* default_level = "";
u32 fatal_report_count;

#if KERN_IMAGE
int read_kernel_byte(u32 addr, u8* out) {
    if (addr < kernel_base) return -efault;
    return user_load_1_raw(reinterpret_cast<const void*>(uptr(addr)), out) ? -efault : 0;
}
#endif

u32 kernel_sp_of(register_frame* f) { return frame_from_user(f) ? f->sp : frame_kernel_stack_pointer(f); }

u16 current_ss() {
#if KERN_IMAGE
    u16 ss;
    asm volatile("movw %%ss, %0" : "=r"(ss));
    return ss;
#else
    return 0x68;
#endif
}
u16 current_gs() {
#if KERN_IMAGE
    u16 gs;
    asm volatile("movw %%gs, %0" : "=r"(gs));
    return gs;
#else
    return 0;
#endif
}

// Every word a report reads goes through the non-faulting load: an unreadable one ends what
// was being read.
bool word_read(u32 addr, u32* out) { return user_load_4_raw(reinterpret_cast<const void*>(uptr(addr)), out) == 0; }

// sp lies inside an 8 KB stack, above its thread record; in the image, in kernel memory that
// can be read.
bool stack_pointer_usable(u32 sp) {
    u32 base = sp & ~(kernel_stack_size - 1);
    if (sp < base + sizeof(thread_record)) return false;
#if KERN_IMAGE
    u32 w;
    if (base < kernel_base || !word_read(base, &w) || !word_read(base + kernel_stack_size - 4, &w)) return false;
#endif
    return true;
}

u32 debug_register(int n) {
#if KERN_IMAGE
    u32 v = 0;
    switch (n) {
        case 0: asm volatile("movl %%dr0, %0" : "=r"(v)); break;
        case 1: asm volatile("movl %%dr1, %0" : "=r"(v)); break;
        case 2: asm volatile("movl %%dr2, %0" : "=r"(v)); break;
        case 3: asm volatile("movl %%dr3, %0" : "=r"(v)); break;
        case 6: asm volatile("movl %%dr6, %0" : "=r"(v)); break;
        case 7: asm volatile("movl %%dr7, %0" : "=r"(v)); break;
    }
    return v;
#else
    (void)n;
    return 0;
#endif
}

const char* text_or_empty(const char* t) { return t ? t : "-"; }

// The printing walk operations.
struct print_data {
    const char* level;
};
// The log takes a message's level from the start of its format: put it there.
void log_at(const char* level, const char* text) {
    char fmt[8];
    snprintf(fmt, sizeof fmt, "%s%%s", level);
    log_printf(fmt, text);
}
void print_address(void* data, u32 addr, int reliable) {
    char name[symbol_format_size];
    symbol_format_backtrace(name, addr);
    char line[symbol_format_size + 24];
    snprintf(line, sizeof line, " [<%08x>] %s%s\n", addr, reliable ? "" : "? ", name);
    log_at(static_cast<print_data*>(data)->level, line);
}
int print_stack(void* data, const char* name) {
    char line[40];
    snprintf(line, sizeof line, " <%s>\n", name);
    log_at(static_cast<print_data*>(data)->level, line);
    return 0;
}
const stack_walk_ops print_ops = {print_address, print_stack, context_stack_walk_frames};

}  // namespace

u32 code_bytes_format(u32 ip, u32 count, byte_reader_fn read, char* buf, u32 size) {
    buf[0] = 0;
    if (count == 0 || size == 0) return 0;
    u32 before = count * 43 / 64;
    u32 start = ip - before;
    u8 probe;
    u32 n = count;
    if (ip < kernel_base + before || read(start, &probe) < 0) {
        start = ip;
        n = count - before + 1;
    }
    u32 len = 0, shown = 0;
    buf[0] = 0;
    for (u32 i = 0; i < n && len + 8 < size; i++) {
        u32 a = start + i;
        u8 b;
        if (a < kernel_base || read(a, &b) < 0) {
            len += u32(snprintf(buf + len, size - len, " Bad ip value."));
            break;
        }
        len += u32(snprintf(buf + len, size - len, a == ip ? "<%02x> " : "%02x ", b));
        shown++;
    }
    return shown;
}

// The word at addr is a return address into code when it lies in kernel or module text.
u32 context_stack_walk(thread_record* t, u32 sp, u32 bp, const stack_walk_ops* ops, void* data, u32 end, int*) {
    u32 base = u32(reinterpret_cast<uptr>(t));
    u32 low = end ? end - kernel_stack_size : base + sizeof(thread_record);
    u32 high = end ? end : base + kernel_stack_size - 4;
    for (u32 a = sp & ~3u; a >= low && a < high; a += 4) {
        u32 word;
        if (!word_read(a, &word)) break;
        if (!address_in_any_code(word)) continue;
        bool reliable = a == bp + 4;
        ops->address(data, word, reliable);
        if (reliable && !word_read(bp, &bp)) break;
    }
    return bp;
}

// Follows the frame-pointer chain while each frame lies inside this stack and moves up it.
// Returns the frame pointer that leaves the stack (the interrupted context's, when the walk
// crosses from an interrupt stack), for the next stack's walk.
u32 context_stack_walk_frames(thread_record* t, u32, u32 bp, const stack_walk_ops* ops, void* data, u32 end, int*) {
    u32 base = u32(reinterpret_cast<uptr>(t));
    u32 low = end ? end - kernel_stack_size : base + sizeof(thread_record);
    u32 high = end ? end : base + kernel_stack_size;
    while (bp >= low && bp < high && high - bp >= 8 && !(bp & 3)) {
        u32 ret, next;
        if (!word_read(bp + 4, &ret) || !address_in_any_code(ret)) break;
        ops->address(data, ret, 1);
        if (!word_read(bp, &next) || next <= bp) break;
        bp = next;
    }
    return bp;
}

// Crosses from an interrupt stack to the one it interrupted through the stack's
// interrupted_stack_ptr, but only to another stack that passes the same checks.
void stack_frames_walk(task_record* t, register_frame* f, u32 sp, u32 bp, const stack_walk_ops* ops, void* data) {
    task_record* cur = current_task();
    if (!t) t = cur;
    u32 local = 0;
    if (!sp) sp = (t && t != cur) ? t->arch.saved_stack_pointer : u32(reinterpret_cast<uptr>(&local));
    if (!bp) {
        if (f) bp = f->bp;
        else if (t == cur) bp = u32(reinterpret_cast<uptr>(__builtin_frame_address(0)));
        else if (t && !word_read(t->arch.saved_stack_pointer, &bp)) bp = 0;
    }
    int depth = 0;
    for (int hops = 0; hops < 4 && stack_pointer_usable(sp); hops++) {
        thread_record* tr = thread_of_stack(sp);
        bp = ops->walk(tr, sp, bp, ops, data, 0, &depth);
        u32 next;
        if (!word_read(u32(reinterpret_cast<uptr>(&tr->interrupted_stack_ptr)), &next) || !next) break;
        if (thread_of_stack(next) == tr || !stack_pointer_usable(next)) break;
        if (ops->stack(data, "interrupt stack") < 0) break;
        sp = next;
    }
}

void call_trace_show_with_level(task_record* t, register_frame* f, u32 sp, u32 bp, const char* level) {
    log_at(level, "Call trace:\n");
    print_data d = {level};
    stack_frames_walk(t, f, sp, bp, &print_ops, &d);
}

void stack_show_with_level(task_record* t, register_frame* f, u32 sp, u32 bp, const char* level) {
    u32 local = 0;
    if (!sp) sp = t ? t->arch.saved_stack_pointer : u32(reinterpret_cast<uptr>(&local));
    char line[96];
    u32 len = 0;
    for (u32 i = 0; i < stack_words_to_print; i++) {
        u32 a = sp + 4 * i;
        if (((a + 3) & 0x1ffc) == 0) break;  // the end of the 8 KB stack
        u32 w;
        if (user_load_4_raw(reinterpret_cast<const void*>(uptr(a)), &w)) break;
        len += u32(snprintf(line + len, sizeof(line) - len, " %08x", w));
        if (i % 8 == 7) {
            snprintf(line + len, sizeof(line) - len, "\n");
            log_at(level, line);
            len = 0;
        }
    }
    if (len) {
        snprintf(line + len, sizeof(line) - len, "\n");
        log_at(level, line);
    }
    call_trace_show_with_level(t, f, sp, bp, level);
}

void task_stack_show(task_record* t, u32 sp) { stack_show_with_level(t, nullptr, sp, 0, default_level); }

void registers_header_show() {
    task_record* t = current_task();
    const char* version = text_or_empty(system_version_text);
    int version_word = 0;
    while (version[version_word] && version[version_word] != ' ') version_word++;
    log_printf(KERN_EMERG "task %d (%.16s) %s, %s %.*s\n", t ? t->id_number : 0,
               t ? t->command_name : "none", taint_text(), text_or_empty(system_release_text), version_word, version);
    auto ident = [](u32 i) { return firmware_ident_text ? firmware_ident_text(i) : nullptr; };
    const char* product_version = ident(10);
    log_printf(KERN_EMERG "firmware: %s %s%s%s\n", text_or_empty(ident(4)), text_or_empty(ident(5)),
               product_version ? " " : "", product_version ? product_version : "");
}

void registers_show(register_frame* f, bool all) {
    bool user = frame_from_user(f);
    u32 sp = user ? f->sp : kernel_sp_of(f);
    u16 ss = user ? u16(f->ss) : current_ss();
    registers_header_show();
    char symbol[96];
    if (!symbol_text_lookup || !symbol_text_lookup(f->ip, symbol, sizeof symbol))
        snprintf(symbol, sizeof symbol, "%08x", f->ip);
    log_printf(KERN_EMERG "ip %04x:%08x flags %08x CPU %d\n", f->cs & 0xffff, f->ip, f->flags,
               int(current_thread() ? current_thread()->cpu_number : 0));
    log_printf(KERN_EMERG "ip is at %s\n", symbol);
    log_printf(KERN_EMERG "ax %08x bx %08x cx %08x dx %08x\n", f->ax, f->bx, f->cx, f->dx);
    log_printf(KERN_EMERG "si %08x di %08x bp %08x sp %08x\n", f->si, f->di, f->bp, sp);
    log_printf(KERN_EMERG "ds %04x es %04x fs %04x gs %04x ss %04x\n", f->ds & 0xffff, f->es & 0xffff,
               f->fs & 0xffff, current_gs(), ss);
    if (!all) return;
    u32 cr4 = cpuid(0).eax >= 1 && (cpuid(1).edx & 0x8) ? cr4_read() : 0;
    log_printf(KERN_EMERG "cr0 %08x cr2 %08x cr3 %08x cr4 %08x\n", cr0_read(), cr2_read(), cr3_read(), cr4);
    log_printf(KERN_EMERG "dr0 %08x dr1 %08x dr2 %08x dr3 %08x\n", debug_register(0), debug_register(1),
               debug_register(2), debug_register(3));
    log_printf(KERN_EMERG "dr6 %08x dr7 %08x\n", debug_register(6), debug_register(7));
}

void fatal_registers_show(register_frame* f) {
    bool kernel = !frame_from_user(f);
    module_list_print();
    registers_show(f, kernel);
    task_record* t = current_task();
    log_printf(KERN_EMERG "process %.16s (pid %d, thread %p task %p sp %08x)\n", t ? t->command_name : "none",
               t ? t->id_number : 0, static_cast<void*>(current_thread()), static_cast<void*>(t),
               t ? t->arch.saved_stack_pointer : 0);
    if (!kernel) return;
#if KERN_IMAGE
    // (The host build runs on its own stacks and has no kernel text to show.)
    log_printf(KERN_EMERG "Stack:\n");
    stack_show_with_level(nullptr, f, kernel_sp_of(f), 0, KERN_EMERG);
    char line[4 * 130];
    code_bytes_format(f->ip, code_bytes_to_print, read_kernel_byte, line, sizeof(line));
    log_printf(KERN_EMERG "Code: %s\n", line);
#endif
}

void registers_and_trace_show(register_frame* f) {
    fatal_registers_show(f);
#if KERN_IMAGE
    call_trace_show_with_level(nullptr, f, kernel_sp_of(f), 0, default_level);
#endif
}

int bug_address_valid(u32 addr) {
    if (addr < kernel_base) return 0;
    u16 v;
    if (user_load_2_raw(reinterpret_cast<const void*>(uptr(addr)), &v)) return 0;
    return v == 0x0b0f;
}

namespace {

// Where a fault inside a report resumes: the end of the report running on this CPU.
struct report_resume_point {
    u32 bx, si, di, bp, sp, ip;
};
KERN_PERCPU(report_resume_point*, fatal_report_resume);

}  // namespace

extern "C" KERN_ASMLINKAGE __attribute__((returns_twice)) int kern_report_resume_save(report_resume_point* p);
extern "C" [[noreturn]] KERN_ASMLINKAGE void kern_report_resume_jump(report_resume_point* p);

// save: 0 now, 1 when jump() comes back to it.
asm(R"(
    .text
    .globl kern_report_resume_save
    .type kern_report_resume_save, @function
kern_report_resume_save:
    movl 4(%esp), %eax
    movl %ebx, 0(%eax)
    movl %esi, 4(%eax)
    movl %edi, 8(%eax)
    movl %ebp, 12(%eax)
    leal 4(%esp), %ecx
    movl %ecx, 16(%eax)
    movl (%esp), %ecx
    movl %ecx, 20(%eax)
    xorl %eax, %eax
    ret
    .size kern_report_resume_save, . - kern_report_resume_save
    .globl kern_report_resume_jump
    .type kern_report_resume_jump, @function
kern_report_resume_jump:
    movl 4(%esp), %eax
    movl 0(%eax), %ebx
    movl 4(%eax), %esi
    movl 8(%eax), %edi
    movl 12(%eax), %ebp
    movl 16(%eax), %esp
    movl 20(%eax), %edx
    movl $1, %eax
    jmp *%edx
    .size kern_report_resume_jump, . - kern_report_resume_jump
)");

// A kernel fault: an assertion site that is only a warning carries on after its instruction;
// anything else gets the report, then the test hook or the halt. A fault inside the report
// (say, a bad pointer met on the way) ends the report there instead of reporting itself.
// (Once processes exist, a fault that ends here in user mode ends the task instead.)
void fatal_error_report(const char* text, register_frame* f, u32 error) {
    u32 flags = irq_save();
    report_resume_point*& resume = this_cpu(fatal_report_resume);
    if (resume) {
        log_printf(KERN_EMERG "%s inside the fatal report: the report ends here\n", text);
#if KERN_IMAGE
        kern_report_resume_jump(resume);
#else
        irq_restore(flags);
        return;  // (the host build has no faults: a nested call stands for one)
#endif
    }
    report_resume_point here;
    volatile bool begun = false, warning_only = false;
    resume = &here;
    if (kern_report_resume_save(&here) == 0) {
        if (!frame_from_user(f) && bug_address_valid(f->ip)) warning_only = bug_table_report(f) == assertion_warning;
        if (!warning_only) {
            crash_report_begin();
            begun = true;
            u32 n = __atomic_add_fetch(&fatal_report_count, 1, __ATOMIC_RELAXED);
            log_printf(KERN_EMERG "%s: %04x [#%u]\n", text, error & 0xffff, n);
            fatal_registers_show(f);
            fatal_event_notify(fatal_event_die, text, f, error, 0, 0);
        }
    }
    resume = nullptr;
    if (warning_only) {
        f->ip += 2;  // past the invalid-opcode instruction
        irq_restore(flags);
        return;
    }
    if (begun) crash_report_end();
    if (fatal_report_test_hook && fatal_report_test_hook(f, text)) {
        irq_restore(flags);
        return;
    }
    // A loaded crash kernel gets the machine with this frame's registers.
    if (__atomic_load_n(&loaded_crash_kernel, __ATOMIC_ACQUIRE) && crash_should_enter(current_task())) crash_enter(f);
    panic_halt("fatal exception: %s", text);
}

void double_fault_report() {
    descriptor_pointer gdt;
    gdt_store(gdt);
    log_printf(KERN_EMERG "double fault: descriptor table %08x limit %04x\n", gdt.base, gdt.limit);
    auto in_direct_map = [](u32 a) { return a > kernel_base && a < kernel_base + 0x38000000u; };
    u32 tss = 0;
    if (in_direct_map(gdt.base)) {
        const u8* e = reinterpret_cast<const u8*>(uptr(gdt.base)) + 16 * 8;
        tss = e[2] | (e[3] << 8) | (u32(e[4]) << 16) | (u32(e[7]) << 24);
        log_printf(KERN_EMERG "TSS %08x\n", tss);
        if (in_direct_map(tss)) {
            auto w = [tss](u32 off) { return *reinterpret_cast<const u32*>(uptr(tss + off)); };
            log_printf(KERN_EMERG "ip %08x sp %08x ax %08x bx %08x cx %08x dx %08x si %08x di %08x\n",
                       w(0x20), w(0x38), w(0x28), w(0x34), w(0x2c), w(0x30), w(0x40), w(0x44));
        } else {
            tss = 0;
        }
    }
    if (double_fault_test_hook && double_fault_test_hook(tss)) return;
    for (;;) cpu_relax();
}

}  // namespace kern
