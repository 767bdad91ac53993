#pragma once
// Pollers of the host-name and domain-name tunables are told of changes.
namespace kern {

// which: name_change_host or name_change_domain (core/identity/host_identity.h).
void name_change_poll_notify(int which);

}  // namespace kern
