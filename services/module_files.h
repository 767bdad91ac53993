#pragma once
// A loaded module's directory in the kernel-object tree, with its holders, parameter and
// section files.
#include "base/kernel_object.h"

namespace kern {

struct module_record;
struct module_load_info;

extern const kernel_object_type module_object_type;
// Whether the object is a module's parameters directory.
bool parameter_is_ops_of(const kernel_object* obj);
// 0, -22 when an object of the module's name exists, or the tree's error (nothing left).
int module_files_add(module_record* m, const module_load_info* info);
void module_files_remove(module_record* m);

}  // namespace kern
