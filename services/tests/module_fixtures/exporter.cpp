// A module exporting a data word and a function; its init routine sets the word, one
// routine's locked increment is a lock site, and it carries a note section (name "kern",
// type 1, the word 0x01020304) for the module's notes directory.
#include "services/module_record.h"

extern "C" {

kern::u32 exporter_value = 7;
__attribute__((noinline)) kern::u32 exporter_add(kern::u32 x) { return x + exporter_value; }

__attribute__((section(".init.text"))) int exporter_init() {
    exporter_value = 40;
    return 0;
}
void exporter_exit() { exporter_value = 0; }
// A locked increment whose prefix follows the CPU count.
void exporter_count_up() { asm volatile(KERN_LOCK_PREFIX "incl %0" : "+m"(exporter_value)); }
}

asm(".pushsection .note.kern_ident, \"a\", @note\n\t.balign 4\n\t.long 5, 4, 1\n\t.asciz \"kern\"\n\t"
    ".balign 4\n\t.long 0x01020304\n\t.popsection");

KERN_MODULE(exporter, exporter_init, exporter_exit);
KERN_MODULE_EXPORT(exporter_value);
KERN_MODULE_EXPORT(exporter_add);
