// Keyrings: a locked list of keys; searches take a reference, the last put releases.
#include "base/crypto/keyring.h"

#include "base/lib/string.h"

namespace kern {

// Keeps keys on a spinlocked list, unique by type and description, and counts references so that a
// key found by a search outlives its removal. Types compare by address, so this object itself is
// the asymmetric type's identity.
const key_type asymmetric_key_type = {.name = "asymmetric"};

namespace {

// The caller holds ring->lock, and must take any reference before dropping it.
key_record* find_locked(keyring_record* ring, const key_type* type, const char* description) {
    list_for_each_entry(k, &ring->keys, key_record, link)
        if (k->type == type && !strcmp(k->description, description)) return k;
    return nullptr;
}

}  // namespace

int keyring_key_add(keyring_record* ring, key_record* key) {
    spinlock_guard guard(ring->lock);
    if (find_locked(ring, key->type, key->description)) return -eexist;
    // Set before the key is linked, since searches may raise the count once the lock drops.
    key->references = 1;
    list_add_tail(&key->link, &ring->keys);
    return 0;
}

void keyring_key_remove(keyring_record* ring, key_record* key) {
    {
        spinlock_guard guard(ring->lock);
        list_del_init(&key->link);
    }
    // Dropped outside the lock, so a release callback never runs under this guard.
    key_put(key);
}

key_record* keyring_search(keyring_record* ring, const key_type* type, const char* description, bool possessed) {
    if (!possessed && !ring->searchable_unpossessed) return err_ptr<key_record>(-eacces);
    spinlock_guard guard(ring->lock);
    key_record* k = find_locked(ring, type, description);
    if (!k) return err_ptr<key_record>(-enokey);
    // Relaxed order is enough: the keyring's own reference keeps the count above zero while the
    // lock is held.
    __atomic_fetch_add(&k->references, 1, __ATOMIC_RELAXED);
    return k;
}

key_record* key_get(key_record* key) {
    if (key) __atomic_fetch_add(&key->references, 1, __ATOMIC_RELAXED);
    return key;
}

void key_put(key_record* key) {
    if (!key) return;
    // Acquire-release makes every other holder's earlier writes visible before release runs.
    if (__atomic_sub_fetch(&key->references, 1, __ATOMIC_ACQ_REL) == 0 && key->release) key->release(key);
}

int public_key_verify(const key_record* key, const signature_record* signature) {
    if (key->type != &asymmetric_key_type) return -einval;
    return rsa_signature_verify(&key->public_key, signature);
}

}  // namespace kern
