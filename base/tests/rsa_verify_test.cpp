// Big integers and PKCS#1 v1.5 signature checks, against keys and signatures made by the build
// machine's openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/crypto/digest.h"
#include "base/crypto/public_key.h"
#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

// Returns the command's standard output, read until the pipe closes. A non-zero exit status marks
// the test as failed but does not stop it, and the output read so far is still returned.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

std::vector<u8> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// openssl prints the modulus without padding to whole bytes.
std::vector<u8> from_hex(std::string h) {
    while (!h.empty() && (h.back() == '\n' || h.back() == ' ')) h.pop_back();
    // An odd count gets a leading zero so that pairs line up from the right: "abc" becomes "0abc"
    // and then the bytes 0x0a, 0xbc.
    if (h.size() % 2) h.insert(h.begin(), '0');
    std::vector<u8> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(u8(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Adds nothing to fake_slab_test; it gives the big integer cases a suite name of their own.
class big_integers : public fake_slab_test {};

TEST_F(big_integers, bytes_round_trip_and_modular_powers) {
    const u8 bytes[] = {0, 0, 1, 2, 3, 4, 5};
    big_integer* n = big_integer_from_bytes(bytes, sizeof bytes);
    ASSERT_TRUE(n);
    // The first byte is the most significant. After the two zeros comes 1, which needs one bit,
    // and four more bytes add 32, making 33.
    EXPECT_EQ(big_integer_bits(n), 33u);  // leading zero bytes are no digits
    u8 out[7];
    EXPECT_EQ(big_integer_to_bytes(n, out, sizeof out), 0);
    EXPECT_EQ(memcmp(out, bytes, sizeof out), 0);
    // 33 bits fit in five bytes but not in four, so these two calls sit on either side of the
    // limit. The seven-byte call above has to restore the leading zeros.
    EXPECT_EQ(big_integer_to_bytes(n, out, 5), 0);
    EXPECT_EQ(big_integer_to_bytes(n, out, 4), -eoverflow);
    big_integer_free(n);

    struct {
        u64 base, exponent, modulus, want;
    } cases[] = {
        {4, 13, 497, 445}, {2, 10, 1000, 24}, {3, 0, 7, 1}, {0, 5, 7, 0},
        {0xfffffffeull, 0x10001, 0xffffffffull, 0xfffffffeull},  // (-1)^odd
        {0x123456789ull, 3, 0x1fffffffffull, 0xc6f482668ull},  // python3's pow
    };
    for (auto& c : cases) {
        auto be = [](u64 v) {
            std::vector<u8> b(8);
            // Most significant byte first, always eight bytes, so small values arrive with leading
            // zeros and results compare byte for byte.
            for (int i = 0; i < 8; i++) b[7 - i] = u8(v >> (8 * i));
            return b;
        };
        auto b = be(c.base), e = be(c.exponent), m = be(c.modulus);
        big_integer* bi = big_integer_from_bytes(b.data(), 8);
        big_integer* ei = big_integer_from_bytes(e.data(), 8);
        big_integer* mi = big_integer_from_bytes(m.data(), 8);
        big_integer* r = big_integer_zero(2);
        ASSERT_EQ(big_integer_mod_exp(r, bi, ei, mi), 0);
        u8 got[8];
        ASSERT_EQ(big_integer_to_bytes(r, got, 8), 0);
        EXPECT_EQ(std::vector<u8>(got, got + 8), be(c.want)) << c.base << "^" << c.exponent << " mod " << c.modulus;
        for (big_integer* x : {bi, ei, mi, r}) big_integer_free(x);
    }
}

// Gives each test a fresh directory holding a new RSA key and the message file. sign gets a
// signature from the openssl tool, and verify hands it to rsa_signature_verify together with a
// digest computed here.
class rsa_signatures : public fake_slab_test {
protected:
    void SetUp() override {
        fake_slab_test::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/kern-rsa-XXXXXX";
        dir = mkdtemp(templ);
        // A modulus that is not a whole number of words.
        run("openssl genrsa -out " + dir + "/key.pem 1100 2>/dev/null");
        std::string text = run("openssl rsa -in " + dir + "/key.pem -noout -modulus");
        // The output has the form "Modulus=" and hex digits. 1100 bits make 275 digits, an odd
        // count, so from_hex pads them to 138 bytes.
        modulus = from_hex(text.substr(text.find('=') + 1));
        while (!modulus.empty() && !modulus[0]) modulus.erase(modulus.begin());
        FILE* f = fopen((dir + "/message").c_str(), "wb");
        // fputs adds neither newline nor terminator, so the file holds exactly the bytes that
        // verify hashes with strlen.
        fputs("a message to sign", f);
        fclose(f);
    }
    void TearDown() override {
        std::system(("rm -rf " + dir).c_str());
        fake_slab_test::TearDown();
    }
    // Each call overwrites the same sig file, so the bytes are read back before returning.
    std::vector<u8> sign(const char* digest) {
        run(std::string("openssl dgst -") + digest + " -sign " + dir + "/key.pem -out " + dir + "/sig " + dir +
            "/message");
        return file_bytes(dir + "/sig");
    }
    // number and a are separate arguments so that a test can claim a digest number that does not
    // belong to the algorithm used for hashing.
    int verify(const std::vector<u8>& sig, u8 number, const digest_algorithm& a, const char* text) {
        u8 digest[digest_max_size];
        digest_buffer(&a, text, strlen(text), digest);
        // Big-endian 0x010001, that is 65537, the public exponent openssl genrsa uses by default.
        const u8 exponent[] = {1, 0, 1};
        // The key only points at modulus and exponent, so both must stay alive and unchanged
        // through the verify call.
        rsa_public_key key = {modulus.data(), u32(modulus.size()), exponent, 3};
        signature_record rec = {};
        rec.digest_number = number;
        rec.digest_size = u8(a.digest_size);
        rec.digest = digest;
        rec.value_count = 1;
        rec.values[0] = big_integer_from_bytes(sig.data(), sig.size());
        // The result is kept in r so that the signature's big integer can be freed on success and
        // failure alike.
        int r = rsa_signature_verify(&key, &rec);
        big_integer_free(rec.values[0]);
        return r;
    }
    std::string dir;
    std::vector<u8> modulus;
};

TEST_F(rsa_signatures, openssl_signatures_verify_and_changes_are_rejected) {
    const char* text = "a message to sign";
    std::vector<u8> s256 = sign("sha256"), s1 = sign("sha1");
    EXPECT_EQ(verify(s256, digest_number_sha256, sha256_algorithm, text), 0);
    EXPECT_EQ(verify(s1, digest_number_sha1, sha1_algorithm, text), 0);
    // Another message, another digest's encoding, a changed signature bit.
    EXPECT_EQ(verify(s256, digest_number_sha256, sha256_algorithm, "a message to sigm"), -ekeyrejected);
    // The signature block names SHA-1 while the record claims SHA-256, so the check must refuse
    // although the text is the signed one.
    EXPECT_EQ(verify(s1, digest_number_sha256, sha256_algorithm, text), -ekeyrejected);
    std::vector<u8> flipped = s256;
    flipped[flipped.size() / 2] ^= 0x10;
    EXPECT_EQ(verify(flipped, digest_number_sha256, sha256_algorithm, text), -ekeyrejected);
    // A value at or above the modulus, and a number the encoding does not know.
    EXPECT_EQ(verify(modulus, digest_number_sha256, sha256_algorithm, text), -ekeyrejected);
    EXPECT_EQ(verify(s256, 5, sha256_algorithm, text), -enopkg);
}

}  // namespace
}  // namespace kern
