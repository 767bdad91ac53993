#pragma once
// The lookup step shared by the ext family's tests and fuzz targets: the freshly allocated
// entry `e` under `parent` goes through the directory's lookup; the result (negative when the
// name is absent) is the caller's to put, or null on error (with *err when asked).
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {

inline direntry* ext_child_lookup(direntry* parent, direntry* e, long* err = nullptr) {
    direntry* r = parent->inode->ops->lookup(parent->inode, e, nullptr);
    if (is_err(r)) {
        if (err)
            *err = ptr_err(r);
        direntry_put(e);
        return nullptr;
    }
    if (r) {
        direntry_put(e);
        e = r;
    }
    return e;
}

}  // namespace kern
