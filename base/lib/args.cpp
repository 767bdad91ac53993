// One pass counts the words and the bytes they need, the second copies them into the block:
//
//   [argv[0] .. argv[n-1], null][word0 \0 word1 \0 ...]
#include "base/lib/args.h"

#include "base/lib/string.h"

namespace kern {

namespace {

// Walks the words of str; out (may be null) receives them, each terminated. Returns the word
// count, or -22 for an unterminated quote; *bytes gets the text bytes needed.
int walk_words(const char* str, char** argv, char* out, size_t* bytes) {
    int n = 0;
    size_t used = 0;
    const char* p = str;
    for (;;) {
        p = skip_blanks(p);
        if (!*p) break;
        if (argv) argv[n] = out + used;
        char quote = 0;
        for (; *p && (quote || !is_blank(*p)); p++) {
            if (!quote && (*p == '"' || *p == '\'')) {
                quote = *p;
            } else if (quote && *p == quote) {
                quote = 0;
            } else {
                if (out) out[used] = *p;
                used++;
            }
        }
        if (quote) return -einval;
        if (out) out[used] = 0;
        used++;
        n++;
    }
    *bytes = used;
    return n;
}

}  // namespace

char** split_args(const char* str, int* argc, allocation_flags flags) {
    size_t bytes;
    int n = walk_words(str, nullptr, nullptr, &bytes);
    if (n < 0) return err_ptr<char*>(n);
    size_t vec = (size_t(n) + 1) * sizeof(char*);
    auto** argv = static_cast<char**>(sized_alloc(vec + bytes, flags));
    if (!argv) return err_ptr<char*>(-enomem);
    walk_words(str, argv, reinterpret_cast<char*>(argv) + vec, &bytes);
    argv[n] = nullptr;
    if (argc) *argc = n;
    return argv;
}

void free_args(char** argv) {
    if (!is_err_or_null(argv)) object_free(argv);
}

}  // namespace kern
