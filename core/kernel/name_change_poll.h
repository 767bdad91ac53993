#pragma once
// Pollers of the host-name and domain-name tunables are told of changes.
#include "base/types.h"

namespace kern {

// which: name_change_host or name_change_domain (core/identity/host_identity.h).
void name_change_poll_notify(int which);

struct tunable_entry;
// The host-identity tunables' handler: the entry's field in the caller's namespace.
int hostname_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int host_identity_settings_register();

}  // namespace kern
