#pragma once
// Path cookies: while a profiler is registered, a path turns into a 32-bit cookie that keeps
// the path pinned; a privileged tool turns the cookie back into a name later.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct path_pair;
struct direntry;

constexpr u32 pathcookie_table_size = 512;
constexpr u32 de_has_cookie = 0x2000;

struct pathcookie_user {
    list_node link;
};

pathcookie_user* pathcookie_user_register();
void pathcookie_user_unregister(pathcookie_user* user);
// 0 with the cookie, -22 with no user registered, -12 without memory.
int pathcookie_get(const path_pair* path, u32* cookie);
// The name's length copied (its terminating zero counted), or -1, -22, -12, -34, -14, or the
// rendering's error.
long pathcookie_lookup_syscall(u64 cookie, char* user_buffer, u32 length);
// The call's entry: the cookie as two words, low first.
long pathcookie_lookup_call(u32 cookie_low, u32 cookie_high, char* user_buffer, u32 length);

}  // namespace kern
