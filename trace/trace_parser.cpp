// The word parser of the control files that take lists of names: words end at white space
// and may be split across writes (the continue flag keeps a word open).
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "trace/trace_files.h"

namespace kern {

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

int trace_parser_init(trace_parser* parser, u32 size) {
    parser->buffer = static_cast<char*>(sized_alloc(size, alloc_kernel | alloc_zero));
    if (!parser->buffer) return -12;
    parser->size = size;
    parser->idx = 0;
    parser->cont = 0;
    return 0;
}

void trace_parser_free(trace_parser* parser) {
    object_free(parser->buffer);
    parser->buffer = nullptr;
}

long trace_parser_get(trace_parser* parser, const char* user_buffer, u32 count, s64* position) {
    if (!*position) {
        parser->idx = 0;
        parser->cont = 0;
    }
    u32 read = 0;
    char ch;
    auto next = [&]() -> int {
        if (copy_from_user_space(&ch, user_buffer + read, 1)) return -14;
        read++;
        return 0;
    };
    if (!count) return 0;
    if (int err = next()) return err;
    if (!parser->cont) {
        // A word not yet begun: white space before it is consumed.
        parser->idx = 0;
        while (read < count && blank(ch))
            if (int err = next()) return err;
        if (blank(ch)) {
            *position += read;
            return long(read);
        }
    }
    while (!blank(ch)) {
        if (parser->idx >= parser->size - 1) return -22;
        parser->buffer[parser->idx++] = ch;
        if (read == count) break;
        if (int err = next()) return err;
    }
    if (blank(ch)) {
        parser->buffer[parser->idx] = 0;
        parser->cont = 0;
    } else {
        // The write ended inside the word: the next write goes on with it.
        parser->cont = 1;
        parser->buffer[parser->idx] = 0;
    }
    *position += read;
    return long(read);
}

}  // namespace kern
