#pragma once
// Probe programs' checks: CHECK(condition) records the line of the first that failed, which
// the program then gives as its exit code.

namespace user {

inline int failed_line;

}  // namespace user

#define CHECK(c) \
    do { \
        if (!(c) && !::user::failed_line) ::user::failed_line = __LINE__; \
    } while (0)
