#pragma once
// Assertion sites. In the image each site is the invalid-opcode instruction (0f 0b) with an
// entry in the assertion_table section giving its file and line; the invalid-opcode trap looks
// the faulting ip up there. A fatal site ends in the fatal report; a warning site prints the
// warning report and carries on after the instruction.
//
//   KERN_ASSERT(list_empty(&q));               // fatal when false
//   if (KERN_ASSERT_WARN(n <= max)) n = max;   // warns when false, gives back "it failed"
#include "base/types.h"

namespace kern {

struct register_frame;

struct assertion_site {
    u32 address;
    const char* file;
    u16 line;
    u16 flags;
};
static_assert(sizeof(assertion_site) == 12);
constexpr u16 assertion_flag_warning = 1;

enum assertion_verdict : int { assertion_none = 0, assertion_warning = 1, assertion_fatal = 2 };

// The site at ip, or null.
const assertion_site* assertion_site_find(u32 ip);
// Reports the site at the frame's ip (a warning through the warning report, a fatal site
// with its file and line) and says which kind it was.
assertion_verdict bug_table_report(register_frame* f);
// Tests: the table to search (null start: the image's own section).
void assertion_table_set(const assertion_site* start, const assertion_site* end);
// The host build has no trap: a site calls this instead (a fatal one does not come back).
void assertion_site_reached(const char* file, int line, u16 flags);

}  // namespace kern

#if KERN_IMAGE
#define KERN_ASSERT_SITE_(flags)                                                            \
    asm volatile("1: ud2\n"                                                                 \
                 ".pushsection assertion_table, \"a\"\n"                                   \
                 ".balign 4\n"                                                              \
                 ".long 1b, %c0\n"                                                          \
                 ".word %c1, %c2\n"                                                         \
                 ".popsection\n"                                                            \
                 : : "i"(__FILE__), "i"(__LINE__), "i"(flags))
#else
#define KERN_ASSERT_SITE_(flags) ::kern::assertion_site_reached(__FILE__, __LINE__, (flags))
#endif

#define KERN_ASSERT(cond)                                                                   \
    do {                                                                                    \
        if (kern_unlikely(!(cond))) {                                                       \
            KERN_ASSERT_SITE_(0);                                                           \
            __builtin_unreachable();                                                        \
        }                                                                                   \
    } while (0)

#define KERN_ASSERT_WARN(cond)                                                              \
    ({                                                                                      \
        bool kern_failed_ = !(cond);                                                        \
        if (kern_unlikely(kern_failed_)) KERN_ASSERT_SITE_(::kern::assertion_flag_warning); \
        kern_failed_;                                                                       \
    })
