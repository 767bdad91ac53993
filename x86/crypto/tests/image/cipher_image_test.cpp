// Both ciphers as the kernel calls them (its own register convention calling the assembly's
// stack one): FIPS-197's 128-bit example and the Twofish authors' 256-bit one, both ways, in
// place.
#include "base/crypto/aes_key.h"
#include "base/crypto/twofish_key.h"
#include "base/image_test.h"
#include "base/lib/string.h"

namespace kern {
namespace {

// Runs one known-answer round trip for AES and then one for Twofish inside the kernel image. Each
// half expands a key into a static context, encrypts a single 16-byte buffer onto itself, compares
// it with the expected bytes, then decrypts the same buffer back to the plaintext. The key
// expansion has to come first, because the block calls read only what it left in the context.
aes_key_context aes_ctx;
twofish_key_context twofish_ctx;

KERN_IMAGE_TEST(cipher_blocks_in_the_kernel) {
    static const u8 aes_key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    static const u8 aes_plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const u8 aes_cipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                      0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    u8 buf[16];
    image_expect_eq(aes_key_expand(&aes_ctx, aes_key, 16), 0);
    memcpy(buf, aes_plain, 16);
    aes_block_encrypt(&aes_ctx, buf, buf);
    image_expect_eq(memcmp(buf, aes_cipher, 16), 0);
    aes_block_decrypt(&aes_ctx, buf, buf);
    image_expect_eq(memcmp(buf, aes_plain, 16), 0);
    // A 20-byte key is refused with -22. This comes after the last use of aes_ctx, so the block
    // checks above do not depend on what a refusal leaves there.
    image_expect_eq(aes_key_expand(&aes_ctx, aes_key, 20), -22);

    static const u8 tf_key[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                                  0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                  0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const u8 tf_cipher[16] = {0x37, 0x52, 0x7b, 0xe0, 0x05, 0x23, 0x34, 0xb8,
                                     0x9f, 0x0c, 0xfc, 0xca, 0xe8, 0x7c, 0xfa, 0x20};
    static const u8 zero[16] = {};
    image_expect_eq(twofish_key_expand(&twofish_ctx, tf_key, 32), 0);
    memset(buf, 0, 16);
    // Unlike the AES entries, which return void, the Twofish ones return 1, so the result is
    // checked along with the block.
    image_expect_eq(twofish_block_encrypt(&twofish_ctx, buf, buf), 1);
    image_expect_eq(memcmp(buf, tf_cipher, 16), 0);
    image_expect_eq(twofish_block_decrypt(&twofish_ctx, buf, buf), 1);
    image_expect_eq(memcmp(buf, zero, 16), 0);
}

}  // namespace
}  // namespace kern
