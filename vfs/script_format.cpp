// Interpreter scripts: a file starting with "#!" names its interpreter (and one optional
// argument) on its first line; the interpreter is run with the script's name as an argument.
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "vfs/exec.h"
#include "vfs/script_line.h"

namespace kern {

int script_line_parse(const u8* header, script_line* out) {
    if (header[0] != '#' || header[1] != '!') return -enoexec;
    char* line = out->text;
    memcpy(line, header, exec_header_bytes);
    line[exec_header_bytes - 1] = 0;
    char* end = line;
    while (*end && *end != '\n') end++;
    *end = 0;
    while (end > line + 2 && (end[-1] == ' ' || end[-1] == '\t')) *--end = 0;
    char* p = line + 2;
    while (*p == ' ' || *p == '\t') p++;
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
    const char* name = request->file_name;
    if (int err = exec_strings_copy_kernel(1, &name, request)) return err;
    request->argc++;
    if (s.argument) {
        const char* a = s.argument;
        if (int err = exec_strings_copy_kernel(1, &a, request)) return err;
        request->argc++;
    }
    const char* in = interpreter;
    if (int err = exec_strings_copy_kernel(1, &in, request)) return err;
    request->argc++;
    if (int err = exec_interpreter_name_set(interpreter, request)) return err;
    open_file* file = exec_file_open(interpreter);
    if (is_err(file)) return int(ptr_err(file));
    request->file = file;
    if (int err = exec_header_prepare(request)) return err;
    return exec_handler_search(request, frame);
}

namespace {

exec_format script_format = {
    .link = {},
    .owner = nullptr,
    .load_program = script_format_load,
    .load_library = nullptr,
    .core_dump = nullptr,
    .minimum_dump_size = 0,
};

int script_format_init() { return exec_format_register(&script_format, 0); }
KERN_INIT_CALL(script_format_init);

}  // namespace

}  // namespace kern
