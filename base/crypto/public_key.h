#pragma once
// RSA public keys and the check of a PKCS#1 v1.5 signature over a digest.
#include "base/crypto/big_integer.h"
#include "base/crypto/key_errors.h"
#include "base/types.h"

namespace kern {

// A signature to check: the digest it claims to sign (by the build's digest number) and the
// signature value as its only integer.
struct signature_record {
    u8 digest_number;
    u8 digest_size;
    u8* digest;
    u32 value_count;
    big_integer* values[1];
};

struct rsa_public_key {
    const u8* modulus;  // big-endian, no leading zero bytes
    u32 modulus_length;
    const u8* exponent;  // big-endian
    u32 exponent_length;
};

// 0 when the signature is the key's over the digest; -129 when it is not (or does not fit the
// key); -65 for a digest number the encoding does not know; -22 for a malformed record or
// key; -12 when memory is short.
int rsa_signature_verify(const rsa_public_key* key, const signature_record* signature);

}  // namespace kern
