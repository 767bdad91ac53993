// A module that imports nothing: loaded unsigned, it taints the system.
#include "services/module_record.h"

extern "C" {

kern::u32 plain_loaded;
int plain_init() {
    plain_loaded = 1;
    return 0;
}
void plain_exit() {}
}

KERN_MODULE(plain, plain_init, plain_exit);
