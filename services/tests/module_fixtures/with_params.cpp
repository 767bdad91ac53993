// A module with an integer and a text parameter, and no exit routine (it stays for good).
#include "services/module_record.h"

namespace kern {
namespace {

int count = 1;
char* label;

int with_params_init() { return count == 99 ? -22 : 0; }

}  // namespace
}  // namespace kern

using kern::count;
using kern::label;
KERN_MODULE(with_params, kern::with_params_init, nullptr);
KERN_MODULE_PARAM(count, kern::param_ops_int, 0644);
KERN_MODULE_PARAM(label, kern::param_ops_charp, 0444);

extern "C" int* with_params_count() { return &kern::count; }
