// The least reference counting of open files, until the file layer exists: the record belongs
// to whoever made it, so the last reference only marks it unused.
#include "vfs/open_file.h"

namespace kern {

void file_get(open_file* f) { __atomic_fetch_add(&f->use_count, 1, __ATOMIC_RELAXED); }

void file_put(open_file* f) { __atomic_fetch_sub(&f->use_count, 1, __ATOMIC_ACQ_REL); }

}  // namespace kern
