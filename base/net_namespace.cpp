/*
 * Shares one static namespace by pointer, uncounted, so put releases nothing; asking for a new one
 * yields -einval.
 */
#include "base/net_namespace.h"

#include "core/process/clone_flags.h"

namespace kern {

net_namespace initial_net_namespace = {};

net_namespace* net_ns_copy(u32 clone_flags, net_namespace* old) {
    return clone_flags & clone_new_net_ns ? err_ptr<net_namespace>(-einval) : old;
}

void net_ns_put(net_namespace*) {}

}  // namespace kern
