#pragma once
// Mount name spaces as the namespace sets hold them (the records are in vfs/mount.h).
#include "vfs/mount.h"
