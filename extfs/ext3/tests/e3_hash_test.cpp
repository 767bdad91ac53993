// Directory-name hashes against debugfs's own computation (dx_hash), every version, with and
// without a seed, over names that cross the 16- and 32-byte packing steps and carry bytes
// of 0x80 and above (where the signed and unsigned forms part).
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "extfs/ext3/e3_hash.h"
#include "extfs/shared/tests/ext_image.h"

namespace kern {
namespace {

std::string name_of(u32 length, u32 salt) {
    std::string s;
    for (u32 i = 0; i < length; ++i) {
        u32 v = (i * 37 + salt * 11) % 90;
        s += v < 62 ? "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[v] : char(0x80 + v * 3);
    }
    return s;
}

bool oracle(const std::string& name, u32 version, const char* seed, u32* major, u32* minor) {
    std::string cmd = "debugfs -R 'dx_hash -h " + std::to_string(version) + (seed ? std::string(" -s ") + seed : "") +
                      " " + name + "' /dev/null";
    std::string out = shell_output(cmd);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(is 0x([0-9a-f]+) \(minor 0x([0-9a-f]+)\))")))
        return false;
    *major = u32(std::stoul(m[1], nullptr, 16));
    *minor = u32(std::stoul(m[2], nullptr, 16));
    return true;
}

TEST(e3_hash, matches_debugfs_for_every_version) {
    const char* seed_text = "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb";
    // The seed words are the identifier's bytes, four to a little-endian word.
    const u8 seed_bytes[16] = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2,
                               0x88, 0x3f, 0xb9, 0xa7, 0x61, 0xbd, 0xe3, 0xfb};
    u32 seed[4];
    std::memcpy(seed, seed_bytes, sizeof seed);
    for (u32 length : {1u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 255u}) {
        std::string name = name_of(length, length);
        for (u32 version = 0; version <= 5; ++version)
            for (bool seeded : {false, true}) {
                SCOPED_TRACE(std::to_string(length) + " v" + std::to_string(version) + (seeded ? " seeded" : ""));
                u32 major = 0, minor = 0;
                ASSERT_TRUE(oracle(name, version, seeded ? seed_text : nullptr, &major, &minor));
                e3_hash_info info{0, 0, version, seeded ? seed : nullptr};
                ASSERT_EQ(e3_name_hash(name.data(), u32(name.size()), &info), 0);
                EXPECT_EQ(info.major, major);
                EXPECT_EQ(info.minor, minor);
            }
    }
}

TEST(e3_hash, fixed_values_empty_names_and_bad_versions) {
    e3_hash_info info{0, 0, e3_hash_legacy, nullptr};
    ASSERT_EQ(e3_name_hash("abc", 3, &info), 0);
    EXPECT_EQ(info.major, 0x75AFD992u);
    info = {0, 0, e3_hash_tea, nullptr};
    ASSERT_EQ(e3_name_hash("abc", 3, &info), 0);
    EXPECT_EQ(info.major, 0xB1435EC4u);
    EXPECT_EQ(info.minor, 0x3F7EAA0Eu);
    u32 words[4];
    e3_hash_words_signed("abc", 3, words, 4);
    EXPECT_EQ(words[0], 0x03616263u);
    EXPECT_EQ(words[3], 0x03030303u);
    // One high byte: the signed and unsigned forms part.
    info = {0, 0, e3_hash_legacy, nullptr};
    e3_name_hash("\xe9", 1, &info);
    EXPECT_EQ(info.major, 0x387C1D92u);
    info = {0, 0, e3_hash_legacy_unsigned, nullptr};
    e3_name_hash("\xe9", 1, &info);
    EXPECT_EQ(info.major, 0x53462F94u);
    // An empty name: legacy gives its start value shifted; the others run no round.
    info = {0, 0, e3_hash_legacy, nullptr};
    e3_name_hash("", 0, &info);
    EXPECT_EQ(info.major, 0x2547FC5Au);
    info = {0, 0, e3_hash_half_md4, nullptr};
    e3_name_hash("", 0, &info);
    EXPECT_EQ(info.major, 0xEFCDAB88u);
    EXPECT_EQ(info.minor, 0x98BADCFEu);
    // An all-zero seed is no seed.
    const u32 zero[4] = {};
    e3_hash_info a{0, 0, e3_hash_tea, zero}, b{0, 0, e3_hash_tea, nullptr};
    e3_name_hash("name", 4, &a);
    e3_name_hash("name", 4, &b);
    EXPECT_EQ(a.major, b.major);
    info = {7, 7, 6, nullptr};
    EXPECT_EQ(e3_name_hash("abc", 3, &info), -1);
    EXPECT_EQ(info.major, 0u);
}

}  // namespace
}  // namespace kern
