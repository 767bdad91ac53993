#pragma once
// Mount name spaces as the namespace sets hold them (the records are in vfs/objects/mount.h).
#include "vfs/objects/mount.h"
