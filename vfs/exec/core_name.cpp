// Core-file names from the template: specifiers expanded, a file name or the argument vector of
// a helper program.
#include "base/lib/args.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/exec/core_dump.h"

namespace kern {

char core_name_template[core_name_template_max] = "core";
s32 core_name_append_pid;
s32 core_pipe_max;
s32 core_pipe_active;

namespace {

// Each growth makes later buffers start larger.
s32 core_name_size_step = 1;
// No name may grow past this: a template whose expansion runs on ends the dump.
constexpr u32 core_name_limit = 4096;

int append(core_name_buffer* b, const char* text, u32 length, bool slashes_to_bangs = false) {
    if (b->used + length + 2 > core_name_limit) return -12;
    while (!b->text || length + 1 >= b->capacity - b->used) {
        u32 capacity = 128 * u32(__atomic_add_fetch(&core_name_size_step, 1, __ATOMIC_RELAXED));
        if (capacity > core_name_limit) capacity = core_name_limit;
        if (capacity <= b->capacity) continue;
        char* grown = static_cast<char*>(memory_reallocate(b->text, capacity, alloc_kernel));
        if (!grown) {
            object_free(b->text);
            *b = {};
            return -12;
        }
        if (!b->text) grown[0] = 0;
        b->text = grown;
        b->capacity = capacity;
    }
    for (u32 i = 0; i < length; i++) {
        char c = text[i];
        b->text[b->used + i] = slashes_to_bangs && c == '/' ? '!' : c;
    }
    b->used += length;
    b->text[b->used] = 0;
    return 0;
}

int append_text(core_name_buffer* b, const char* text, bool bangs) { return append(b, text, u32(strlen(text)), bangs); }

int append_number(core_name_buffer* b, u64 v, bool is_signed = false) {
    char digits[24];
    int n = is_signed ? snprintf(digits, sizeof digits, "%lld", (long long)(s64)v)
                      : snprintf(digits, sizeof digits, "%llu", (unsigned long long)v);
    return append(b, digits, u32(n));
}

}  // namespace

int core_name_expand(core_name_buffer* b, const char* p, const core_name_values* v, bool* pid_seen, bool* ended) {
    if (!b->text)
        if (int e = append(b, "", 0)) return e;
    for (; *p; ++p) {
        if (*p != '%') {
            if (int e = append(b, p, 1)) return e;
            continue;
        }
        int e = 0;
        switch (*++p) {
        case 0:
            *ended = true;
            return 0;
        case '%': e = append(b, "%", 1); break;
        case 'p':
            *pid_seen = true;
            e = append_number(b, u64(s64(v->pid)), true);
            break;
        case 'u': e = append_number(b, v->uid); break;
        case 'g': e = append_number(b, v->gid); break;
        case 's': e = append_number(b, u64(v->signal)); break;
        case 't': e = append_number(b, v->seconds); break;
        case 'h': e = append_text(b, v->host ? v->host : "", true); break;
        case 'e': e = append_text(b, v->command ? v->command : "", true); break;
        case 'E':
            if (v->exe_path) {
                e = append_text(b, v->exe_path, true);
            } else {
                e = append_text(b, v->command ? v->command : "", true);
                if (!e) e = append_text(b, " (path unknown)", true);
            }
            break;
        case 'c': e = append_number(b, v->limit); break;
        default: break;   // unknown: both characters are dropped
        }
        if (e) return e;
    }
    return 0;
}

int core_name_file(const char* template_text, const core_name_values* v, bool append_pid, core_name_buffer* out) {
    *out = {};
    bool pid_seen = false, ended = false;
    int e = core_name_expand(out, template_text, v, &pid_seen, &ended);
    if (!e && !ended && !pid_seen && append_pid) {
        e = append(out, ".", 1);
        if (!e) e = append_number(out, u64(s64(v->pid)), true);
    }
    if (e) {
        object_free(out->text);
        *out = {};
    }
    return e;
}

char** core_name_pipe_argv(const char* template_text, const core_name_values* v) {
    if (template_text[0] == '|') ++template_text;
    int argc = 0;
    char** words = split_args(template_text, &argc, alloc_kernel);
    if (is_err(words)) return words;
    if (argc == 0) {
        free_args(words);
        return err_ptr<char*>(-22);
    }
    // Expand each word on its own, then lay the vector and its texts out in one block.
    core_name_buffer* expanded = static_cast<core_name_buffer*>(sized_alloc(sizeof(core_name_buffer) * u32(argc), alloc_kernel));
    if (!expanded) {
        free_args(words);
        return err_ptr<char*>(-12);
    }
    int e = 0;
    u32 bytes = u32(argc + 1) * sizeof(char*);
    int done = 0;
    for (; done < argc && !e; ++done) {
        expanded[done] = {};
        bool pid_seen = false, ended = false;
        e = core_name_expand(&expanded[done], words[done], v, &pid_seen, &ended);
        if (!e) bytes += expanded[done].used + 1;
    }
    char** argv = nullptr;
    if (!e) {
        argv = static_cast<char**>(sized_alloc(bytes, alloc_kernel));
        if (!argv) e = -12;
    }
    if (!e) {
        char* at = reinterpret_cast<char*>(argv + argc + 1);
        for (int i = 0; i < argc; ++i) {
            argv[i] = at;
            for (u32 k = 0; k <= expanded[i].used; ++k) *at++ = expanded[i].text[k];
        }
        argv[argc] = nullptr;
    }
    for (int i = 0; i < done; ++i) object_free(expanded[i].text);
    object_free(expanded);
    free_args(words);
    return e ? err_ptr<char*>(e) : argv;
}

}  // namespace kern
