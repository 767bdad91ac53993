#pragma once
// Kernel and module parameters: named typed values set from the command line (or a module's
// argument text) by params_parse, and shown and changed later as attribute files under the
// module's directory of the kernel-object file system.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct kernel_object;
struct param_entry;

struct param_ops {
    int (*set)(const char* value, const param_entry* entry);
    int (*get)(char* buffer, const param_entry* entry);
    void (*free)(void* argument);
};

struct param_entry {
    const char* name;
    const param_ops* ops;
    u16 perm;  // mode of the attribute file; 0: no file
    s16 level;
    void* arg;
};

struct param_string {
    u32 max_size;  // with the terminator
    char* buffer;
};

struct param_array {
    u32 max;
    u32 element_size;
    u32* count;  // null: not kept
    const param_ops* ops;
    void* elements;
};

extern const param_ops param_ops_bool, param_ops_invbool, param_ops_bint, param_ops_byte, param_ops_short,
    param_ops_ushort, param_ops_int, param_ops_uint, param_ops_charp, param_ops_string, param_ops_array;

using param_unknown_fn = int (*)(char* name, char* value);

// Splits text (changed in place) into name=value arguments and sets each: 0 or the first error.
int params_parse(const char* caller, char* text, const param_entry* table, u32 count, s16 min_level,
                 s16 max_level, param_unknown_fn unknown);
bool parameter_name_equal(const char* a, const char* b);
bool parameter_name_prefix_equal(const char* a, const char* b, u32 n);
void parameter_lock_take();
void parameter_lock_drop();
void params_release(const param_entry* table, u32 count);

// The built-in parameters ("module.name" in the table): the command line sets them at start,
// and each module gets module/<module>/parameters/<name> files.
extern const param_entry builtin_params[];
extern const u32 builtin_params_count;
int builtin_params_from_command_line(char* text);
int builtin_params_publish();
// Start-up: the command line, then the files.
int builtin_params_start();

}  // namespace kern
