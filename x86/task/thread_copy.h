#pragma once
// The processor half of creating and ending threads: the record and kernel-stack copy at
// fork, the child's first frame, kernel threads from a hand-made frame, and the release of a
// thread's I/O bitmap and stack.
#include "base/types.h"

namespace kern {

struct task_record;
struct thread_record;
struct register_frame;

void thread_prepare_copy(task_record* parent);
int task_record_duplicate_arch(task_record* child, task_record* parent);
int thread_copy_for_child(u32 clone_flags, uptr stack_start, u32 stack_size, task_record* child,
                          register_frame* frame);
void thread_stack_free(thread_record* stack);
void thread_exit_arch();
void thread_release_arch(task_record* dead);

// For the program loader: what a task loses at exec, the new program's first frame (the FPU
// area goes), a randomised 16-byte-aligned stack top and a randomised program-break start.
struct address_space_record;
void thread_flush_on_exec();
void user_thread_start(register_frame* frame, u32 ip, u32 sp);
u32 stack_top_align_random(u32 sp);
uptr heap_start_randomize(address_space_record* space);

// Program execution (call 11) issued from kernel context through int 0x80.
long kernel_program_exec(const char* path, const char* const* argv, const char* const* envp);

int fork_call(register_frame* frame);
int vfork_call(register_frame* frame);
int clone_call(u32 flags, uptr new_stack, u32 parent_tid, u32 child_tid, register_frame* frame);
int kernel_thread_spawn(int (*fn)(void*), void* arg, u32 clone_flags);

// Base-layer stubs a new task first runs: the fork return (to the frame at stack + 0x1fb4)
// and the kernel-thread start (si called with di, exit with the result).
extern "C" void kern_fork_return_stub();
extern "C" void kern_kernel_thread_stub();

}  // namespace kern
