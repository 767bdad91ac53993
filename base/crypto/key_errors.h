#pragma once
// The error numbers of signatures and keys, beside the kernel's common ones.
#include "base/types.h"

namespace kern {

enum : int { enopkg = 65, ebadmsg = 74, enokey = 126, ekeyrejected = 129 };

}  // namespace kern
