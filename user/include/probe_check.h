#pragma once
// Probe programs' checks: CHECK(condition) records the line of the first that failed, which
// the program then gives as its exit code.

namespace user {

inline int failed_line;

// The exit code: 42 when every check held, else the failed line, or 255 when the line would
// not survive as an exit code (256 and up) or would read as success (42, 298, ...).
inline int probe_exit_code() {
    if (!failed_line) return 42;
    return failed_line < 256 && failed_line != 42 ? failed_line : 255;
}

}  // namespace user

#define CHECK(c) \
    do { \
        if (!(c) && !::user::failed_line) ::user::failed_line = __LINE__; \
    } while (0)
