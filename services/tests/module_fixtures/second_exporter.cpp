// A module exporting a name the exporter exports already.
#include "services/module_record.h"

extern "C" {

kern::u32 exporter_value = 3;
void second_exporter_exit() {}
}

KERN_MODULE(second_exporter, nullptr, second_exporter_exit);
KERN_MODULE_EXPORT(exporter_value);
