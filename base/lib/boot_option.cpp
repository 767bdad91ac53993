/*
 * Splits the command line into words and hands each one, as a pointer and length into the line
 * itself, to a lambda that tests it; nothing is copied, so a returned value has no terminator of
 * its own.
 */
#include "base/lib/boot_option.h"

#include "base/lib/string.h"

namespace kern {

namespace {

// Calls each(word, length) for every word of the line, first to last.
template <typename F>
void for_each_word(const char* line, size_t max, F each) {
    size_t len = line ? strnlen(line, max) : 0;
    size_t i = 0;
    while (i < len) {
        while (i < len && line[i] == ' ') i++;
        size_t start = i;
        while (i < len && line[i] != ' ') i++;
        if (i > start) each(line + start, u32(i - start));
    }
}

}  // namespace

bool boot_option_present(const char* line, size_t max, const char* word) {
    size_t wl = strlen(word);
    bool found = false;
    for_each_word(line, max, [&](const char* w, u32 n) { found |= n == wl && !memcmp(w, word, wl); });
    return found;
}

const char* boot_option_value(const char* line, size_t max, const char* name, u32* length) {
    size_t nl = strlen(name);
    const char* value = nullptr;
    for_each_word(line, max, [&](const char* w, u32 n) {
        // n > nl keeps w[nl] inside the word. A word that ends at '=' gives a non-null value of
        // length 0; without a match *length stays unwritten.
        if (n > nl && !memcmp(w, name, nl) && w[nl] == '=') {
            value = w + nl + 1;
            *length = u32(n - nl - 1);
        }
    });
    return value;
}

}  // namespace kern
