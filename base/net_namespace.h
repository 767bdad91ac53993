#pragma once
// Network namespaces, as far as the kernel's namespace sets see them. There is no network
// layer: every set shares the one network namespace and a new one is refused.
#include "base/types.h"

namespace kern {

struct pifs_entry;

// Aligned as every namespace record is: the namespace files number a namespace by its address
// divided by 8.
struct alignas(8) net_namespace {
    // The namespace's directory of the process-information file system (a task's "net").
    pifs_entry* pifs_dir;
};

extern net_namespace initial_net_namespace;

// `old` shared, or an error value when a new namespace is asked.
net_namespace* net_ns_copy(u32 clone_flags, net_namespace* old);
void net_ns_put(net_namespace* ns);

}  // namespace kern
