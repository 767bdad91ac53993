// The host build's ends of the log printer: messages go to standard error until a test sets
// its own sink, and a panic aborts the test process.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace kern {

namespace {
void stderr_sink(const char* text, size_t len) { fwrite(text, 1, len, stderr); }
}  // namespace

extern const log_sink_fn log_initial_sink;
const log_sink_fn log_initial_sink = stderr_sink;

[[noreturn]] void host_panic_abort() { abort(); }

}  // namespace kern
