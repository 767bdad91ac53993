// The assertion table: looked up by the invalid-opcode trap through the fatal report.
#include "base/assertion.h"

#include "base/log.h"
#include "core/log/taint.h"
#include "core/log/warn.h"
#include "x86/entry/register_frame.h"

#if KERN_IMAGE
// Turns the address of a trapped instruction into an assertion report. A linear walk over the site
// table finds the record for that address, and the record's flags choose between a warning report
// and an emergency log line. The verdict goes back to the caller, which has to act on it.
extern "C" const kern::assertion_site __start_assertion_table[];
extern "C" const kern::assertion_site __stop_assertion_table[];
#endif

namespace kern {

namespace {
const assertion_site* table_start;
const assertion_site* table_end;
}  // namespace

void assertion_table_set(const assertion_site* start, const assertion_site* end) {
    table_start = start;
    table_end = end;
}

const assertion_site* assertion_site_find(u32 ip) {
    const assertion_site* p = table_start;
    const assertion_site* end = table_end;
#if KERN_IMAGE
    // A null start stands for the linker's bounds of the section; outside the image it leaves the
    // loop no entries, so the lookup gives null.
    if (!p) {
        p = __start_assertion_table;
        end = __stop_assertion_table;
    }
#endif
    for (; p && p < end; p++)
        if (p->address == ip) return p;
    return nullptr;
}

assertion_verdict bug_table_report(register_frame* f) {
    // ud2 faults with the saved ip at the instruction itself, so an exact match is enough.
    const assertion_site* s = assertion_site_find(f->ip);
    if (!s) return assertion_none;
    if (s->flags & assertion_flag_warning) {
        warning_report_common(s->file, s->line, reinterpret_cast<void*>(uptr(f->ip)), taint_warning, nullptr);
        return assertion_warning;
    }
    log_printf(KERN_EMERG "assertion failed at %s:%u\n", s->file, u32(s->line));
    // Only logged here: stopping is left to the caller.
    return assertion_fatal;
}

#if KERN_HOST
void assertion_site_reached(const char* file, int line, u16 flags) {
    if (flags & assertion_flag_warning) {
        warning_report_common(file, line, __builtin_return_address(0), taint_warning, nullptr);
        return;
    }
    panic_halt("assertion failed at %s:%d", file, line);
}
#endif

}  // namespace kern
