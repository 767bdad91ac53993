// PKCS#1 v1.5 signature check: s^e mod n must be exactly
//
//   00 01 ff .. ff 00 | DigestInfo prefix of the algorithm | digest
//   <-------------------- modulus length ------------------------>
//
// (at least eight 0xff bytes). The whole encoding is built and compared, never parsed.
#include "base/crypto/public_key.h"

#include "base/crypto/digest.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// The DER prefixes of the published encoding, by the build's digest number.
constexpr u8 sha1_prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr u8 sha256_prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct digest_info {
    const u8* prefix;
    u32 prefix_length;
    u32 digest_size;
};

const digest_info* info_of(u8 number) {
    static constexpr digest_info infos[] = {
        {sha1_prefix, sizeof sha1_prefix, 20},
        {sha256_prefix, sizeof sha256_prefix, 32},
    };
    static_assert(digest_number_sha1 == 0 && digest_number_sha256 == 1);
    return number < KERN_ARRAY_SIZE(infos) ? &infos[number] : nullptr;
}

constexpr u32 modulus_max_bytes = 512;

}  // namespace

int rsa_signature_verify(const rsa_public_key* key, const signature_record* sig) {
    const digest_info* info = info_of(sig->digest_number);
    if (!info) return -enopkg;
    if (sig->digest_size != info->digest_size || sig->value_count != 1 || !sig->values[0]) return -einval;
    u32 k = key->modulus_length;
    if (!k || k > modulus_max_bytes || !key->modulus[0] || !key->exponent_length) return -einval;
    if (k < 11 + info->prefix_length + info->digest_size) return -ekeyrejected;

    big_integer* n = big_integer_from_bytes(key->modulus, k);
    big_integer* e = big_integer_from_bytes(key->exponent, key->exponent_length);
    big_integer* m = big_integer_zero((k + 3) / 4);
    auto* encoded = static_cast<u8*>(sized_alloc(2 * k, alloc_kernel));
    int err = -enomem;
    if (n && e && m && encoded) {
        // A signature value at or above the modulus is no signature of this key.
        err = big_integer_compare(sig->values[0], n) >= 0 ? -ekeyrejected
                                                          : big_integer_mod_exp(m, sig->values[0], e, n);
    }
    if (!err) err = big_integer_to_bytes(m, encoded, k) ? -ekeyrejected : 0;
    if (!err) {
        u8* want = encoded + k;
        u32 tail = info->prefix_length + info->digest_size;
        want[0] = 0x00;
        want[1] = 0x01;
        memset(want + 2, 0xff, k - 3 - tail);
        want[k - tail - 1] = 0x00;
        memcpy(want + k - tail, info->prefix, info->prefix_length);
        memcpy(want + k - info->digest_size, sig->digest, info->digest_size);
        if (memcmp(encoded, want, k)) err = -ekeyrejected;
    }
    object_free(encoded);
    big_integer_free(m);
    big_integer_free(e);
    big_integer_free(n);
    return err;
}

}  // namespace kern
