#pragma once
// Keys and keyrings, as much as signature checks need: a keyring holds keys of a type, each
// with a text description; a search by type and exact description returns a counted
// reference.
#include "base/crypto/public_key.h"
#include "base/lib/list.h"
#include "base/spinlock.h"

namespace kern {

struct key_type {
    const char* name;
};
extern const key_type asymmetric_key_type;

constexpr u32 key_description_max = 128;

struct key_record {
    list_node link;  // in its keyring
    const key_type* type;
    u32 references;  // the keyring's one and every search's
    char description[key_description_max];
    rsa_public_key public_key;
    void (*release)(key_record* key);  // at the last reference; may be null (a key of the build)
};

struct keyring_record {
    spinlock lock;
    list_node keys;
    bool searchable_unpossessed;  // whether a search without possession may see it
};

#define KEYRING_INIT(name, label)                                                      \
    ::kern::keyring_record {                                                           \
        .lock = SPINLOCK_INIT(label), .keys = KERN_LIST_HEAD_INIT((name).keys),        \
        .searchable_unpossessed = false                                                \
    }

// Adds a key (its references start at 1, the keyring's): 0, or -17 when a key of that type
// and description is there already.
int keyring_key_add(keyring_record* ring, key_record* key);
// Takes a key out of its keyring and drops the keyring's reference.
void keyring_key_remove(keyring_record* ring, key_record* key);
// The key of that type with exactly that description, with a reference taken; -126 when
// none has it, -13 when the keyring may not be searched without possession.
key_record* keyring_search(keyring_record* ring, const key_type* type, const char* description, bool possessed);
// References (null allowed: the credential keyrings that were never made).
key_record* key_get(key_record* key);
void key_put(key_record* key);

// The public-key check of a signature record against an asymmetric key.
int public_key_verify(const key_record* key, const signature_record* signature);

}  // namespace kern
