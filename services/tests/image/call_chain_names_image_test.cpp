// A warning's call chain names the functions it came through, innermost first, each with its
// offset and size; the kernel's own table answers name lookups both ways.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/kernel_log.h"
#include "core/log/warn.h"
#include "services/symbol_table.h"

namespace kern {

namespace {

char chain_text[4096];

__attribute__((noinline)) void chain_innermost() {
    KERN_WARN_IF(true);
    asm volatile("" ::: "memory");   // not a tail call: this frame stays on the chain
}
__attribute__((noinline)) void chain_middle() {
    chain_innermost();
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void chain_outermost() {
    chain_middle();
    asm volatile("" ::: "memory");
}

}  // namespace

KERN_IMAGE_TEST(warning_call_chain_names_three_functions_in_order) {
    u32 start = log_logged_count;
    chain_outermost();
    u32 n = log_logged_count - start;
    if (n > sizeof chain_text - 1) n = sizeof chain_text - 1;
    // From the report's first byte: other CPUs may log behind it while it prints.
    int got = log_ring_copy_out(chain_text, int(start), int(n));
    chain_text[got > 0 ? got : 0] = 0;
    const char* a = strstr(chain_text, "] chain_innermost+0x");
    const char* b = a ? strstr(a, "] chain_middle+0x") : nullptr;
    const char* c = b ? strstr(b, "] chain_outermost+0x") : nullptr;
    image_expect(a != nullptr);
    image_expect(b != nullptr);
    image_expect(c != nullptr);
    image_expect(a && strstr(a, "/0x") && strstr(a, "/0x") < b);
    // By name and back.
    uptr at = symbol_address_by_name("chain_middle");
    image_expect_eq(at, uptr(&chain_middle));
    char name[symbol_name_size];
    image_expect_eq(symbol_name_of_address(at + 1, name), 0);
    image_expect(strcmp(name, "chain_middle") == 0);
}

}  // namespace kern
