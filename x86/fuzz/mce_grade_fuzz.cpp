// Fuzz target for the machine-check grader: 8 bytes of bank status, one of global status, one
// of code segment, one of recovery support and one of tolerance. Every input must match a row
// with a message; a status the exception takes grades at least action optional, and no
// kernel-context error grades action required (only the return to user mode drains that).
#include <cstdint>
#include <cstring>

#include "x86/mce/mce.h"

using namespace kern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    machine_check_record m{};
    std::memcpy(&m.status, data, 8);
    m.global_status = data[8];
    m.code_segment = data[9];
    mce_recovery_capable = data[10] & 1;
    s32 tolerance = s32(s8(data[11]));
    const char* msg = nullptr;
    int sev = mce_severity_grade(&m, tolerance, &msg);
    if (!msg || sev < mce_sev_none || sev > mce_sev_panic) __builtin_trap();
    bool user = (m.code_segment & 3) == 3;
    if (!user && sev == mce_sev_action_required) __builtin_trap();
    if ((m.status & mci_status_val) && mce_exception_class(m.status) && sev < mce_sev_action_optional)
        __builtin_trap();
    return 0;
}
