#pragma once
// Writing the initial stack of a new program below its strings.
#include "base/types.h"

namespace kern {

struct exec_request;
struct elf32_header;
struct elf_load_values;

// The platform string, the random bytes, then argc, the pointer arrays and the auxiliary
// vector (also kept in the address space); the request's argument top becomes the new stack
// pointer. 0, -14 for a fault, -22 for a string the area does not end.
int elf_stack_tables_create(exec_request* request, const elf32_header* program, const elf_load_values* v,
                            u32 interpreter_base);

}  // namespace kern
