// Fuzz target for the emulation of an episode's general-protection fault. The input is the
// kernel's block (registers, bitmaps, extended word), the virtual flags and CPU type, a list
// of faulting pages, and the rest is laid over the program's low memory from address 0 (the
// vector table and, wherever cs:ip and ss:sp point, code and stack). Whatever the bytes, the
// emulation ends, gives vm86_resume or a result code, touches no user byte past the reach of
// segment:offset, and leaves the frame's IOPL, NT, IF and VM bits as the caller had them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/host/user_fault.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/task/vm86.h"

using namespace kern;

namespace {

std::vector<u8>* low;
u32 fault_pages;  // bit p: the 64 KB block p of low memory faults
bool outside;

bool low_fault(const void* a) {
    uptr p = uptr(a), base = uptr(low->data());
    if (p < base || p - base >= vm86_reach) {
        outside = true;
        return true;
    }
    return fault_pages & (1u << ((p - base) >> 16));
}

void ignore_force(int, const signal_info_record*, task_record*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t head = sizeof(vm86_block) + 12;
    if (size < head) return 0;
    static std::vector<u8> memory(vm86_reach);
    static task_record task{};
    low = &memory;
    std::fill(memory.begin(), memory.end(), 0);
    std::memcpy(memory.data(), data + head, std::min(size - head, memory.size()));

    vm86_kernel_block b{};
    register_frame caller{};
    std::memcpy(&b.copy, data, sizeof(vm86_block));
    u32 virt, type;
    std::memcpy(&virt, data + sizeof(vm86_block), 4);
    std::memcpy(&type, data + sizeof(vm86_block) + 4, 4);
    std::memcpy(&fault_pages, data + sizeof(vm86_block) + 8, 4);
    fault_pages &= ~1u;  // keep the vector table readable most of the time
    const u32 guarded = 0x3000 | 0x4000 | 0x200;
    b.copy.regs.flags = (b.copy.regs.flags & ~guarded) | vm86_vm;
    const u32 caller_bits = b.copy.regs.flags & (guarded | vm86_vm);
    b.vm86_caller_frame = &caller;

    this_cpu(running_task) = &task;
    task.arch.vm86_virtual_flags = virt;
    task.arch.vm86_flag_mask = vm86_cpu_flag_mask(type);
    current_thread()->user_address_limit = 0xffffffff;
    vm86_host_low_memory = memory.data();
    host_user_fault = low_fault;
    signal_force_observer = ignore_force;
    outside = false;

    int r = vm86_gp_fault(&b, 0);
    bool ok = r == vm86_resume || r == 1 || r == 3 || r == 4 || (r & 0xff) == 2 || (r & 0xff) == 6;
    if (!ok || r > 0xffff || outside) __builtin_trap();
    if ((b.copy.regs.flags & (guarded | vm86_vm)) != caller_bits) __builtin_trap();

    thread_flag_clear(current_thread(), tif_irq_return);
    host_user_fault = nullptr;
    signal_force_observer = nullptr;
    vm86_host_low_memory = nullptr;
    this_cpu(running_task) = nullptr;
    return 0;
}
