#pragma once
// The time-stamp counter's stability mark, in least form until the counter's clock exists.
namespace kern {

extern bool tsc_unstable;
void tsc_mark_unstable(const char* reason);

}  // namespace kern
