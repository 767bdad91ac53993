// Glob classification and matching, bounded by the string's readable length.
#include "trace/event_filter_glob.h"

#include "base/lib/string.h"

namespace kern {

// Splits a pattern into a kind and the text to compare, then tests strings against that pair.
// filter_regex_parse edits the caller's buffer and returns a pointer into it, so the buffer must
// outlive the result.
glob_kind filter_regex_parse(char* text, size_t len, char** search, size_t* search_len, s32* negate) {
    glob_kind kind = glob_full;
    if (len > 0 && text[0] == '!') {
        *negate = !*negate;
        text++;
        len--;
    }
    *search = text;
    *search_len = len;
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '*') continue;
        if (i == 0) {
            // Provisional: a later "*" turns it into glob_middle. A lone "*" stays glob_end with
            // length 0, which matches every string.
            kind = glob_end;
            *search = text + 1;
            *search_len = len - 1;
            continue;
        }
        kind = kind == glob_end ? glob_middle : glob_front;
        text[i] = 0;
        *search_len = size_t(text + i - *search);
        break;
    }
    return kind;
}

bool glob_match(glob_kind kind, const char* str, size_t len, const char* pattern, size_t pattern_len) {
    // Bounds all comparisons below, so a string without a terminator is never read past len.
    size_t slen = strnlen(str, len);
    switch (kind) {
        case glob_full: return slen == pattern_len && memcmp(str, pattern, slen) == 0;
        case glob_front: return slen >= pattern_len && memcmp(str, pattern, pattern_len) == 0;
        case glob_end: return slen >= pattern_len && memcmp(str + slen - pattern_len, pattern, pattern_len) == 0;
        case glob_middle:
            for (size_t i = 0; i + pattern_len <= slen; i++)
                if (memcmp(str + i, pattern, pattern_len) == 0) return true;
            return false;
    }
    return false;
}

}  // namespace kern
