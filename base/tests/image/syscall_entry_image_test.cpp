// A kernel-started process enters user mode running a program from user/ (placed in a fresh
// address space here: exec needs a file system) and calls through int 0x80 and through the
// shared object's fast entry; the kernel collects its exit code through wait.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "base/user_return.h"
#include "core/signals/signal_records.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "irq_time/timers/id_calls.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/space/remote_access.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "vfs/exec/elf_stack.h"
#include "x86/paging/fixmap.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread.h"
#include "x86/task/thread_copy.h"
#include "x86/vdso/vdso.h"

extern "C" const kern::u8 user_entry_probe_start[], user_entry_probe_end[];
extern "C" const kern::u8 user_fault_probe_start[], user_fault_probe_end[];
extern "C" const kern::u8 user_ldt_probe_start[], user_ldt_probe_end[];

namespace kern {
namespace {

// The few ELF records the placement below reads.
struct elf_header {
    u8 ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_program_header {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
constexpr u32 elf_load = 1;
constexpr uptr stack_top = 0xbf000000;
constexpr u32 stack_pages = 16;

struct program {
    const u8* image;
    u32 size;
};

// Every loadable segment, writable while it is filled, then the stack.
int program_place(address_space_record* s, const program& p, u32* entry) {
    if (p.size < sizeof(elf_header)) return -enoexec;
    elf_header h;
    memcpy(&h, p.image, sizeof h);
    if (memcmp(h.ident, "\x7f" "ELF", 4) || h.phentsize != sizeof(elf_program_header) ||
        h.phoff + u32(h.phnum) * sizeof(elf_program_header) > p.size)
        return -enoexec;
    rw_sem_write(&s->region_sem);
    int err = 0;
    for (u32 i = 0; i < h.phnum && !err; i++) {
        elf_program_header ph;
        memcpy(&ph, p.image + h.phoff + i * sizeof ph, sizeof ph);
        if (ph.type != elf_load || !ph.memsz) continue;
        uptr start = page_round_down(ph.vaddr), end = page_round_up(ph.vaddr + ph.memsz);
        long a = region_map_core(s, nullptr, start, u32(end - start), rf_read | rf_write | rf_exec,
                                 map_private | map_anonymous | map_fixed, 0);
        if (a != long(start)) err = -enomem;
    }
    long st = region_map_core(s, nullptr, stack_top - stack_pages * user_page, stack_pages * user_page,
                              rf_read | rf_write, map_private | map_anonymous | map_fixed | map_grows_down, 0);
    if (st < 0 && st >= -4095) err = int(st);
    rw_sem_release_write(&s->region_sem);
    for (u32 i = 0; i < h.phnum && !err; i++) {
        elf_program_header ph;
        memcpy(&ph, p.image + h.phoff + i * sizeof ph, sizeof ph);
        if (ph.type != elf_load || !ph.filesz) continue;
        if (ph.offset + ph.filesz > p.size ||
            copy_to_user_space(reinterpret_cast<void*>(uptr(ph.vaddr)), p.image + ph.offset, ph.filesz))
            err = -efault;
    }
    *entry = h.entry;
    return err;
}

// argc 1, argv {"probe"}, no environment, and the auxiliary vector, laid out as a loader
// lays them out (the ids are the kernel thread's: 0).
int stack_build(uptr vdso, u32 entry, u32* sp) {
    const char name[] = "probe";
    uptr strings = stack_top - 16, random = strings - 16;
    elf_aux_inputs in{};
    in.vdso_base = u32(vdso);
    in.phnum = 0;
    in.entry = entry;
    in.random = u32(random);
    in.exec_name = u32(strings);
    u32 aux[elf_aux_words];
    u32 n = elf_aux_vector_fill(aux, in);
    u32 argv[] = {u32(strings)};
    u32 words[elf_aux_words + 8];
    u32 count = elf_stack_words(words, 1, argv, 0, nullptr, aux, n);
    u32 at = elf_stack_pointer(u32(random), n, 1, 0);
    if (copy_to_user_space(reinterpret_cast<void*>(strings), name, sizeof name) ||
        copy_to_user_space(reinterpret_cast<void*>(uptr(at)), words, count * 4))
        return -efault;
    *sp = at;
    return 0;
}

// The child: a kernel thread until it adopts its own space, a user process from the return.
int user_process(void* arg) {
    const auto* p = static_cast<const program*>(arg);
    task_record* self = current_task();
    address_space_record* s = address_space_alloc();
    if (!s) return 101 << 8;
    address_space_adopt(s);
    address_space_drop(s);  // the adoption's hold: the task's own reference is the allocation's
    self->task_flags &= ~task_flag_kernel_thread;
    // A program starts with every action at its default (a kernel thread ignores them all).
    if (signal_handler_table* h = self->handler_table)
        for (auto& a : h->actions) a.handler = signal_handler_default;
    current_thread()->user_address_limit = user_space_end - 1;
    u32 entry = 0, sp = 0;
    if (program_place(s, *p, &entry)) return 102 << 8;
    if (vdso_map_for_exec(nullptr, 0) || !s->vdso_base) return 103 << 8;
    if (stack_build(s->vdso_base, entry, &sp)) return 104 << 8;
    register_frame frame = {};
    frame.orig_ax = ~0u;
    frame.flags = 0x202;
    user_thread_start(&frame, entry, sp);
    kern_user_mode_start(&frame);
}

struct run_result {
    int pid;
    s32 waited;
    u32 status;
    completion_record done;
};

struct run_request {
    program prog;
    run_result* result;
};

int parent_main(void* p) {
    auto* r = static_cast<run_request*>(p);
    current_thread()->user_address_limit = ~0u;
    signal_handler_table* h = current_task()->handler_table;
    if (h) h->actions[sig_chld - 1].handler = signal_handler_default;
    run_result* out = r->result;
    out->pid = kernel_thread_spawn(user_process, &r->prog, sig_chld);
    if (out->pid > 0) {
        do out->waited = wait4_call(out->pid, &out->status, 0, nullptr);
        while (out->waited == -erestart_sys);
    }
    completion_signal(&out->done);
    return 0;
}

u32 run_program(const program& prog, int* pid) {
    static run_result result;
    static run_request request;
    result = {};
    completion_init(&result.done);
    request = {prog, &result};
    task_record* t = system_thread_spawn(parent_main, &request, -1, "user_parent");
    image_expect(!is_err(t));
    if (is_err(t)) return ~0u;
    task_wake(t);
    completion_wait(&result.done);
    image_expect(result.pid > 0);
    image_expect_eq(result.waited, result.pid);
    *pid = result.pid;
    return result.status;
}

}  // namespace

KERN_IMAGE_TEST(user_program_calls_through_int80_and_the_fast_entry_and_exits_with_its_code) {
    program probe = {user_entry_probe_start, u32(user_entry_probe_end - user_entry_probe_start)};
    int pid = 0;
    // 42 in the code byte: every check of the program held; another code names the first failed.
    image_expect_eq(run_program(probe, &pid), 42u << 8);
}

}  // namespace kern

namespace kern {

// Mode 2 puts the shared object at the fixed address below the top in every program; the
// next program in mode 1 gets a placed one again and the fixed slot goes back to no access.
KERN_IMAGE_TEST(shared_object_at_the_fixed_address_serves_the_fast_entry_too) {
    program probe = {user_entry_probe_start, u32(user_entry_probe_end - user_entry_probe_start)};
    int pid = 0;
    vdso_mode = vdso_mode_compat;
    image_expect_eq(run_program(probe, &pid), 42u << 8);
    image_expect_eq(vdso_compat_state, 1u);
    image_expect_eq(fixmap_slot_read(vdso_fixmap_slot) & 0xfff, u64(0x25));
    vdso_mode = vdso_mode_placed;
    image_expect_eq(run_program(probe, &pid), 42u << 8);
    image_expect_eq(vdso_compat_state, 0u);
    image_expect_eq(fixmap_slot_read(vdso_fixmap_slot) & 1, u64(0));
}

// A selector whose segment went away while it sat in a register: the return to user mode
// resumes with it null (it used to stop the kernel at the pop).
KERN_IMAGE_TEST(user_program_returns_with_a_cleared_local_segment_selector_null) {
    program probe = {user_ldt_probe_start, u32(user_ldt_probe_end - user_ldt_probe_start)};
    int pid = 0;
    image_expect_eq(run_program(probe, &pid), 42u << 8);
}

KERN_IMAGE_TEST(user_program_touching_an_unmapped_page_ends_by_sigsegv) {
    program probe = {user_fault_probe_start, u32(user_fault_probe_end - user_fault_probe_start)};
    int pid = 0;
    // Killed by signal 11 with no core: the status is the bare signal number.
    image_expect_eq(run_program(probe, &pid), 11u);
}

}  // namespace kern

namespace kern {

// The gate serves kernel callers too (the helper programs' exec goes this way): a frame from
// kernel mode comes back unchanged but for the result.
KERN_IMAGE_TEST(int80_from_kernel_mode_dispatches_and_returns) {
    long pid, unknown;
    u32 ebx = 0x1234, esi = 0x5678;
    asm volatile("int $0x80" : "=a"(pid), "+b"(ebx), "+S"(esi) : "a"(20) : "memory");
    image_expect_eq(pid, getpid_call());
    image_expect_eq(ebx, 0x1234u);
    image_expect_eq(esi, 0x5678u);
    asm volatile("int $0x80" : "=a"(unknown) : "a"(349) : "memory");
    image_expect_eq(unknown, long(-enosys));
}

}  // namespace kern
