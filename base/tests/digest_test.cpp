// SHA-1 and SHA-256: the published test vectors, then the build machine's sha1sum and
// sha256sum over buffers whose lengths cross the block and padding boundaries, fed in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto/digest.h"
#include "memory/host/testing/fake_node.h"

namespace kern {
namespace {

std::string hex(const u8* d, u32 n) {
    std::string s;
    char b[3];
    for (u32 i = 0; i < n; i++) snprintf(b, sizeof b, "%02x", d[i]), s += b;
    return s;
}

// Runs init, update and final by hand over a state buffer on the stack, which must be large enough
// for either algorithm. A piece of 0 means all the data in one update; empty data gets no update
// at all. The last piece is cut to what remains: 300 bytes in pieces of 13 make 23 full updates
// and one of a single byte.
std::string digest_hex(const digest_algorithm& a, const std::string& data, size_t piece = 0) {
    alignas(8) u8 state[256];
    u8 out[digest_max_size];
    a.init(state);
    if (!piece) piece = data.size() ? data.size() : 1;
    for (size_t at = 0; at < data.size(); at += piece)
        a.update(state, reinterpret_cast<const u8*>(data.data()) + at, std::min(piece, data.size() - at));
    a.final(state, out);
    return hex(out, a.digest_size);
}

TEST(digest, published_vectors) {
    struct {
        const digest_algorithm* a;
        std::string data;
        const char* want;
    } cases[] = {
        {&sha1_algorithm, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&sha1_algorithm, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&sha1_algorithm, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&sha1_algorithm, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {&sha256_algorithm, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {&sha256_algorithm, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&sha256_algorithm, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {&sha256_algorithm, std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(digest_hex(*c.a, c.data), c.want) << c.a->name << " of " << c.data.size() << " bytes";
        // Seven does not divide the 64-byte block, so pieces straddle block boundaries and the
        // state has to carry partial blocks between updates.
        EXPECT_EQ(digest_hex(*c.a, c.data, 7), c.want) << c.a->name << " in 7-byte pieces";
    }
}

TEST(digest, agrees_with_the_build_machines_tools) {
    std::string data;
    for (u32 i = 0; i < 300; i++) data += char(i * 37 + 11);
    // Padding adds one byte and an 8-byte length. 55 bytes is thus the most that fits one 64-byte
    // block (55 + 1 + 8), and 56 needs a second. 119 and 120 are the same edge one block later.
    for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        std::string part = data.substr(0, len);
        for (auto [a, tool] : {std::pair{&sha1_algorithm, "sha1sum"}, std::pair{&sha256_algorithm, "sha256sum"}}) {
            // mkstemp writes the chosen name into this array, so it must be writable and start
            // from the template on each pass.
            char path[] = "/tmp/kern-digest-XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            FILE* f = fdopen(fd, "wb");
            fwrite(part.data(), 1, part.size(), f);
            // Closing flushes the buffered bytes, which must be in the file before the tool reads
            // it.
            fclose(f);
            FILE* p = popen((std::string(tool) + " " + path).c_str(), "r");
            char out[128] = {};
            ASSERT_TRUE(fgets(out, sizeof out, p));
            pclose(p);
            remove(path);
            // The tool prints the digest first and the file name after it, so only the leading hex
            // digits are kept: 40 for SHA-1 and 64 for SHA-256.
            std::string want(out, a->digest_size * 2);
            EXPECT_EQ(digest_hex(*a, part), want) << tool << ", " << len << " bytes";
            EXPECT_EQ(digest_hex(*a, part, 13), want) << tool << ", " << len << " bytes in pieces";
        }
    }
}

// The tests above keep their state on the stack. Here transforms are allocated and freed, so the
// slab fixture is needed.
class digest_transforms : public fake_slab_test {};

TEST_F(digest_transforms, by_name_and_by_number) {
    digest_transform* t = digest_transform_alloc("sha256");
    ASSERT_FALSE(is_err_or_null(t));
    EXPECT_EQ(t->algorithm, &sha256_algorithm);
    digest_transform_free(t);
    // An unknown name comes back as an error pointer and not as null, so a caller that tests only
    // for null would miss it.
    EXPECT_EQ(ptr_err(digest_transform_alloc("sha3")), -enoent);
    // The numbering: the two algorithms, every other number without a name.
    EXPECT_STREQ(digest_number_names[digest_number_sha1], "sha1");
    EXPECT_STREQ(digest_number_names[digest_number_sha256], "sha256");
    // Numbers in range can still have no name, so a lookup by number has to allow for null.
    for (u32 i = 2; i < digest_number_count; i++) EXPECT_EQ(digest_number_names[i], nullptr) << i;
}

}  // namespace
}  // namespace kern
