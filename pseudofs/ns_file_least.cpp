// Least namespace files: no descriptor can name one until the process-information file
// system exists. Replaced with it.
#include "pseudofs/ns_file.h"

namespace kern {

namespace_file* pifs_ns_file_from_fd(int) { return err_ptr<namespace_file>(-ebadf); }

void pifs_ns_file_release(namespace_file* file) {
    if (file->release) file->release(file);
}

}  // namespace kern
