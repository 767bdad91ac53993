#pragma once
// Namespace files: what a descriptor naming a namespace gives the task that joins it.
#include "base/types.h"

namespace kern {

struct namespace_set;
struct task_record;

struct namespace_kind_ops {
    const char* name;
    int kind;  // the clone flag of the namespace
    // Puts ns into the set being built; 0 or a negative error.
    int (*install)(namespace_set* set, void* ns);
    // Drops a reference get took (fourth: the slot a namespace file's inode calls at eviction).
    void (*put)(void* ns);
    // The task's namespace of this kind with a reference, or null.
    void* (*get)(task_record* task);
};

struct namespace_file {
    const namespace_kind_ops* ops;
    void* ns;
    void (*release)(namespace_file* file);
};

// The namespace file behind a descriptor, or an error value: -9 without a descriptor, -22 for
// a file that names no namespace.
namespace_file* pifs_ns_file_from_fd(int fd);
void pifs_ns_file_release(namespace_file* file);

}  // namespace kern
