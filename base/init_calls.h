#pragma once
// Initialisation routines: KERN_INIT_CALL(fn) puts a record of `int fn()` and its name in the
// init_calls section; start-up runs them in link order. A negative result is reported, not fatal.
#include "base/types.h"

namespace kern {

using init_call_fn = int (*)();

// The name lets reports say which routine they mean: the image carries no symbol table.
struct init_call_record {
    init_call_fn fn;
    const char* name;
};

extern "C" init_call_record const __start_init_calls[];
extern "C" init_call_record const __stop_init_calls[];

}  // namespace kern

#define KERN_INIT_CALL(fn)                                                                 \
    static ::kern::init_call_record const kern_init_call_##fn                              \
        __attribute__((section("init_calls"), used, aligned(4))) = {(fn), #fn}
