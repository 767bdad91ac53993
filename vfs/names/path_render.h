#pragma once
// Turning (mount, entry) pairs back into path texts, and the current-directory call.
#include "base/types.h"
#include "vfs/objects/mount.h"

namespace kern {

// Puts count bytes in front of the text: 0, or -36 when they do not fit (left is lowered
// even then).
int path_prepend(char** text, int* left, const char* bytes, int count);
// Walks up from path to root: 0; 1 or 2 when it ended at a global root (1: the mount is in a
// name space, 2: it is not); -36.
int path_prepend_walk(const path_pair* path, const path_pair* root, char** text, int* left);
char* path_render(const path_pair* path, char* buffer, int length);
char* path_render_under_root(const path_pair* path, const path_pair* root, char* buffer, int length);
char* path_render_absolute(const path_pair* path, char* buffer, int length);
char* path_render_with_unreachable(const path_pair* path, char* buffer, int length);
char* direntry_path_raw(direntry* entry, char* buffer, int length);
char* direntry_path_render(direntry* entry, char* buffer, int length);
char* direntry_dynamic_name(direntry* entry, char* buffer, int length, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The core of the call on a kernel page: the length with the NUL (the text in *out), or -2
// for a removed current directory, -36.
long getcwd_core(char* page, int page_size, const path_pair* root, const path_pair* pwd, char** out);
long getcwd_call(char* user_buffer, u32 size);

}  // namespace kern
