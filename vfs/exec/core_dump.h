#pragma once
// Core dumps: when a fatal signal asks for one, the threads sharing the address space stop,
// the core-file name is built from a template, and the executable format writes the dump into
// the file (or into a pipe read by a helper program the template names).
#include "base/types.h"

namespace kern {

struct open_file;
struct register_frame;
struct task_record;
struct address_space_record;

// What the format's dump routine gets.
struct core_dump_parameters {
    int signal;
    register_frame* frame;
    open_file* file;
    u32 limit;   // bytes; all ones: unlimited
    u32 space_flags;
};

// Settings (tunables).
constexpr u32 core_name_template_max = 128;
extern char core_name_template[core_name_template_max];
extern s32 core_name_append_pid;
extern s32 core_pipe_max;
extern s32 core_pipe_active;

// The values a template's specifiers expand to.
struct core_name_values {
    s32 pid;
    u32 uid, gid;
    int signal;
    u64 seconds;
    const char* host;
    const char* command;
    const char* exe_path;   // null: none
    u32 limit;
};

// A growing text buffer for core names.
struct core_name_buffer {
    char* text;
    u32 used, capacity;
};
// Appends one expanded piece of template (up to its end): 0, -12, or the error of a failed
// rendering. *pid_seen is set when %p appeared; *ended when the piece ended in a lone '%'.
int core_name_expand(core_name_buffer* out, const char* piece, const core_name_values* v, bool* pid_seen,
                     bool* ended);
// The file name of a template that is not a pipe, in a new buffer (the caller frees text): 0 or
// a negative error.
int core_name_file(const char* template_text, const core_name_values* v, bool append_pid, core_name_buffer* out);
// A pipe template ("|program args"): the words are split first and each is expanded alone,
// so that expanded values never make new arguments. A null-terminated vector in one
// allocation (object_free), or an error pointer.
char** core_name_pipe_argv(const char* template_text, const core_name_values* v);

// Whether a file template may be used: a dump written as root (dumpable mode 2) takes only an
// absolute name, since a relative one would drop a root-owned file wherever the process is.
inline bool core_template_allowed(const char* template_text, bool root_dump) {
    return template_text[0] == '|' || !root_dump || template_text[0] == '/';
}

// Output primitives of the formats' dump routines: 1 when it all went out, else 0.
int core_write_bytes(open_file* file, const void* buffer, u32 count);
int core_seek(open_file* file, s64 distance);

// Called by signal delivery for a signal whose default action dumps core.
void core_dump(int signal, u32 exit_code, register_frame* frame);
// The exit path of a thread of a space being dumped (region semaphore held for reading, and
// held again on return): it waits until the dump is over.
void core_dump_join(task_record* task, address_space_record* space);

// The one node of every task that waits for a running dump.
struct core_dumper_node {
    task_record* task;
    core_dumper_node* next;
};

// The dumping thread's record while a dump runs (the space's core state).
struct core_wait_record;
core_dumper_node* core_dumpers(address_space_record* space);

}  // namespace kern
