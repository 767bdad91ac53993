// A module that uses the exporter and whose init routine fails.
#include "services/module_record.h"

extern "C" {

kern::u32 exporter_add(kern::u32 x);
int failing_init() { return exporter_add(0) ? -19 : 0; }
void failing_exit() {}
}

KERN_MODULE(failing_init, failing_init, failing_exit);
