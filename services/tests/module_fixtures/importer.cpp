// A module importing two symbols of the exporter (one usage record) and a weak symbol nobody
// exports (stays 0).
#include "services/module_record.h"

extern "C" {

extern kern::u32 exporter_value;
kern::u32 exporter_add(kern::u32 x);
extern kern::u32 nobody_exports_this __attribute__((weak));

kern::u32 importer_result;

int importer_init() {
    importer_result = exporter_add(2) + exporter_value + (&nobody_exports_this ? 1000 : 0);
    return 0;
}
void importer_exit() {}
}

KERN_MODULE(importer, importer_init, importer_exit);
