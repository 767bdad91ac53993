// A small module object for the image-check and relocation tests: absolute and PC-relative
// references to data, to another code section and to symbols it imports.
#include "base/types.h"

extern "C" {

extern kern::u32 imported_value;
kern::u32 imported_function(kern::u32 x);

kern::u32 counter = 5;
kern::u32* counter_pointer = &counter;

__attribute__((section(".text.other"), noinline)) kern::u32 other_section_helper(kern::u32 x) {
    return x * 3 + counter;
}

kern::u32 fixture_entry(kern::u32 x) { return imported_function(x) + imported_value + other_section_helper(x); }

}
