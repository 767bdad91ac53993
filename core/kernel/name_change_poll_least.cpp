// Least change notice: no tunable can be polled yet, so nobody is told. Replaced with the
// host-identity tunables.
#include "core/kernel/name_change_poll.h"

namespace kern {

void name_change_poll_notify(int) {}

}  // namespace kern
