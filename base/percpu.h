#pragma once
// Per-CPU data. Variables defined with KERN_PERCPU live in the percpu_data section, which is
// the template; each CPU has a copy at template + percpu_offsets[cpu]. The running CPU's offset
// is read %fs-relative in the image (the per-CPU segment's base is that offset) and from the
// fake's current CPU in the host build.
#include "base/types.h"

namespace kern {

constexpr int max_cpus = 4;

extern uptr percpu_offsets[max_cpus];

#define KERN_PERCPU(type, name) __attribute__((section("percpu_data"))) type name

extern "C" char __start_percpu_data[];
extern "C" char __stop_percpu_data[];

// The slots every CPU has (the first words of the area, in this order).
extern KERN_PERCPU(struct task_record*, running_task);
extern KERN_PERCPU(u32, this_cpu_number);
extern KERN_PERCPU(uptr, cpu_area_offset);

#if KERN_IMAGE
inline uptr this_cpu_offset() {
    uptr off;
    asm volatile("movl %%fs:%1, %0" : "=r"(off) : "m"(cpu_area_offset));
    return off;
}
#else
// Inline (a thread-local load, like the image's one %fs load), so host benchmarks of per-CPU
// paths pay what the image pays.
extern thread_local constinit int host_cpu_number;
inline int host_current_cpu() { return host_cpu_number; }
inline uptr this_cpu_offset() { return percpu_offsets[host_current_cpu()]; }
#endif

template <typename T>
inline T* per_cpu_ptr(T* var, int cpu) {
    return reinterpret_cast<T*>(reinterpret_cast<uptr>(var) + percpu_offsets[cpu]);
}
template <typename T>
inline T* this_cpu_ptr(T* var) {
    return reinterpret_cast<T*>(reinterpret_cast<uptr>(var) + this_cpu_offset());
}
#define this_cpu(name) (*::kern::this_cpu_ptr(&(name)))

// The running CPU's copy of a word in one load, so that a task preempted and moved between
// finding the copy and reading it cannot read another CPU's.
template <typename T>
inline T this_cpu_read_word(const T& var) {
    static_assert(sizeof(T) == 4);
#if KERN_IMAGE
    T v;
    asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(var));
    return v;
#else
    return *this_cpu_ptr(&var);
#endif
}
#define per_cpu(name, cpu) (*::kern::per_cpu_ptr(&(name), (cpu)))

inline int this_cpu_id() { return static_cast<int>(this_cpu(this_cpu_number)); }

// Makes the per-CPU copies (the boot CPU keeps the template, offset 0); area storage is
// given by the caller because the page allocator may not exist yet.
void percpu_setup(int cpu, void* area);
inline uptr percpu_area_size() { return uptr(__stop_percpu_data - __start_percpu_data); }

}  // namespace kern
