// Fuzz target: the open call's attribute check on a whole record from user memory, with the
// process id, CPU and open flags the input also gives. Every refusal is one of the check's
// error numbers; a record refused as too large has 80 written back; an accepted record has no
// reserved bit set and, with branch records, a branch kind and a privilege level.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "memory/host/testing/fuzz_world.h"
#include "trace/perf/pmc.h"

namespace {

using namespace kern;

// The "user" memory the record is read from: the running thread's limit ends inside it, so
// long records reach past it.
alignas(4096) uint8_t user_memory[8192];

bool world_build() {
    thread_record* t = fuzz_world_build();
    if (!t) return false;
    t->user_address_limit = u32(uptr(user_memory) + sizeof(user_memory) - 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    if (size < 13) return 0;
    int32_t pid, cpu;
    uint32_t flags;
    memcpy(&pid, data, 4);
    memcpy(&cpu, data + 4, 4);
    memcpy(&flags, data + 8, 4);
    // Paranoia -1 to 1: the capability test needs credentials this world does not have.
    event_paranoia = int(data[12] % 3) - 1;
    // The top bit puts the record 64 bytes below the thread's limit: a longer one faults.
    uint8_t* rec = user_memory + ((data[12] & 0x80) ? sizeof(user_memory) - 64 : 64);
    data += 13;
    size -= 13;
    size_t room = size_t(user_memory + sizeof(user_memory) - rec);
    memset(user_memory, 0, sizeof(user_memory));
    memcpy(rec, data, size < room ? size : room);

    pmc_attributes a;
    int rc = event_attr_fetch(&a, rec);
    if (rc == -7) {
        uint32_t back;
        memcpy(&back, rec + 4, 4);
        if (back != 80) __builtin_trap();
        return 0;
    }
    if (rc && rc != -14) __builtin_trap();
    if (rc) return 0;
    if (a.record_size < 64 || a.record_size > 4096) __builtin_trap();
    rc = event_attr_check(&a, pid, cpu, flags);
    if (rc != 0 && rc != -22 && rc != -13) __builtin_trap();
    if (rc) return 0;
    if ((a.flags >> 21) || (a.sample_content >> 12) || (a.read_layout >> 4) || (flags >> 3)) __builtin_trap();
    if (a.sample_content & sample_branches) {
        if (!(a.branch_filter & branch_kinds) || !(a.branch_filter & branch_privileges) || (a.branch_filter >> 7))
            __builtin_trap();
    }
    if ((flags & open_control_group) && (pid == -1 || cpu == -1)) __builtin_trap();
    return 0;
}
