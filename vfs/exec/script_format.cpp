// Interpreter scripts: a file starting with "#!" names its interpreter (and one optional
// argument) on its first line; the interpreter is run with the script's name as an argument.
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/script_line.h"

namespace kern {

int script_line_parse(const u8* header, script_line* out) {
    if (header[0] != '#' || header[1] != '!') return -enoexec;
    char* line = out->text;
    memcpy(line, header, exec_header_bytes);
    line[exec_header_bytes - 1] = 0;
    char* end = line;
    while (*end && *end != '\n') end++;
    bool reaches_cut = end == line + exec_header_bytes - 1;
    *end = 0;
    char* p = line + 2;
    while (*p == ' ' || *p == '\t') p++;
    if (reaches_cut) {
        // A name that runs into the cut, with more of it in the file, would be another
        // program's (a prefix of the real one): refused.
        char* q = p;
        while (*q && *q != ' ' && *q != '\t') q++;
        u8 next = header[exec_header_bytes - 1];
        if (q != p && !*q && next != ' ' && next != '\t' && next != '\n' && next != 0) return -enoexec;
    }
    while (end > line + 2 && (end[-1] == ' ' || end[-1] == '\t')) *--end = 0;
    if (!*p) return -enoexec;
    out->interpreter = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    while (*p == ' ' || *p == '\t') *p++ = 0;
    out->argument = *p ? p : nullptr;
    return 0;
}

int script_format_load(exec_request* request, register_frame* frame) {
    if (request->header[0] != '#' || request->header[1] != '!') return -enoexec;
    // The script's writers are allowed again: the interpreter reads it as a file like any other.
    exec_file_allow_write(request->file);
    request->file = nullptr;
    script_line s;
    if (int err = script_line_parse(request->header, &s)) return err;
    char interpreter[exec_header_bytes];
    strlcpy(interpreter, s.interpreter, sizeof interpreter);
    if (int err = exec_first_arg_remove(request)) return err;
    const char* pushed[3] = {request->file_name};
    int count = 1;
    if (s.argument) pushed[count++] = s.argument;
    pushed[count++] = interpreter;
    return exec_interpreter_hand_over(request, pushed, count, interpreter, false, frame);
}

namespace {

exec_format script_format = exec_format_of(script_format_load);
int script_format_init() { return exec_format_register(&script_format, 0); }
KERN_INIT_CALL(script_format_init);

}  // namespace

}  // namespace kern
