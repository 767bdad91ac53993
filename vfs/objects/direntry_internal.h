#pragma once
// Hash-chain steps the entry moves share with the cache (the entry's lock held; sequences are
// the caller's business).
#include "vfs/objects/direntry.h"

namespace kern {

void direntry_hash_out(direntry* e);
void direntry_hash_in_at(direntry* e, direntry* parent, u32 hash);

}  // namespace kern
