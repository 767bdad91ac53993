#pragma once
// Program execution: the request an exec gathers while the old image is still intact, the list
// of executable formats offered it, and the services a format's loader calls back into to
// flush the old image and set up the new one.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct open_file;
struct credentials;
struct region_record;
struct address_space_record;
struct register_frame;
struct module_record;
struct task_record;

constexpr u32 exec_header_bytes = 128;

// Bits of the request's unsafe word.
constexpr u32 exec_unsafe_shared_fs = 0x1;
constexpr u32 exec_unsafe_traced = 0x2;
constexpr u32 exec_unsafe_traced_capable = 0x4;
// Interpreter flags.
constexpr u32 exec_interp_not_dumpable = 0x1;
constexpr u32 exec_interp_fd_valid = 0x2;

// Limits of the argument area.
constexpr u32 exec_string_max = 0x20000;          // one string, its terminator included
constexpr u32 exec_arg_area_small = 0x20000;      // always allowed
constexpr s32 exec_strings_max = 0x7fffffff;
constexpr u32 exec_depth_max = 5;                 // nested format loaders
constexpr u32 exec_personality_clear_setid = 0x740000;
// Restart requests: after a signal without a handler (a kill while strings are copied), and
// an interrupted wait for the credential mutex.
constexpr int exec_restart_nohand = 514;
constexpr int exec_restart_nointr = 513;

struct exec_request {
    u8 header[exec_header_bytes];
    region_record* stack_region;
    u32 stack_pages_accounted;
    address_space_record* new_space;
    u32 arg_top;
    u32 flags;
    u32 recursion_depth;
    open_file* file;
    credentials* creds;
    u32 unsafe;
    u32 personality_clear;
    s32 argc;
    s32 envc;
    const char* file_name;
    const char* interpreter_name;
    u32 interpreter_flags;
    u32 interpreter_fd;
    u32 loader_position;
    u32 exec_position;
    char task_name[16];
};

struct exec_format {
    list_node link;
    module_record* owner;
    int (*load_program)(exec_request* request, register_frame* frame);
    int (*load_library)(open_file* file);
    int (*core_dump)(void* dump_parameters);
    u32 minimum_dump_size;
};

// A format with only a program loader.
constexpr exec_format exec_format_of(int (*load)(exec_request*, register_frame*)) {
    return {{}, nullptr, load, nullptr, nullptr, 0};
}

int exec_format_register(exec_format* format, int at_head);
void exec_format_unregister(exec_format* format);

// The execve call and its core. name is a kernel string.
int execve_call(const char* user_name, const char* const* argv, const char* const* envp, register_frame* frame);
int exec_run(const char* name, const char* const* argv, const char* const* envp, register_frame* frame);
int exec_handler_search(exec_request* request, register_frame* frame);
int library_load_call(const char* user_name);

// Services for format loaders.
open_file* exec_file_open(const char* name);
void exec_file_allow_write(open_file* file);  // undoes the writer denial and drops the file
int exec_header_prepare(exec_request* request);
int exec_switch_mm(exec_request* request);
void exec_new_image_setup(exec_request* request);
int exec_args_setup(exec_request* request, u32 stack_top, u32 stack_mode);
void exec_credentials_install(exec_request* request);
void exec_format_set(const exec_format* format);
int exec_first_arg_remove(exec_request* request);
// Hands the request to an interpreter: pushes the strings (each one more argument, the last
// pushed lands first), names and opens the interpreter, refills the header (keeping the
// credentials computed for the executed file when asked) and searches the formats again.
int exec_interpreter_hand_over(exec_request* request, const char* const* pushed, int count,
                               const char* interpreter, bool keep_credentials, register_frame* frame);
int exec_interpreter_name_set(const char* name, exec_request* request);
void exec_dumpability_check(exec_request* request, open_file* file);
int exec_strings_copy_kernel(int count, const char* const* strings, exec_request* request);
int exec_strings_copy(int count, const char* const* user_strings, exec_request* request);
int exec_count_strings(const char* const* user_array);
long file_read_kernel(open_file* file, s64 offset, void* buffer, u32 count);

// Task names and dumpable modes.
void task_name_set(task_record* task, const char* name);
char* task_name_copy(char* buffer, task_record* task);
// The task name of a file name: what follows its last '/', at most 15 characters.
void exec_task_name_of(char out[16], const char* file_name);

// The security hooks of exec: the credentials a request gets (ids from a set-id file) and
// whether the new image runs with changed identity.
int sechook_exec_set_creds(exec_request* request);
int sechook_exec_check(exec_request* request);
int sechook_exec_secure(exec_request* request);
void sechook_exec_committing_creds(exec_request* request);
void sechook_exec_committed_creds(exec_request* request);

// The core of the credential rule, on plain values (old credentials, new, unsafe, whether the
// caller may override): narrows the new ones in place.
void exec_creds_apply_unsafe(const credentials* old, credentials* fresh, u32 unsafe, bool may_override);

}  // namespace kern
