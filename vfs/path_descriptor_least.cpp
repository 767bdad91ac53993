// Directory descriptors for the walk, until descriptor tables hold open files: none is open.
#include "vfs/open_file.h"

namespace kern {

open_file* walk_descriptor_file(int, bool* needs_put) {
    *needs_put = false;
    return nullptr;
}

}  // namespace kern
