// The ext4 name hash against debugfs's dx_hash, in one debugfs run: every version, with and
// without a seed, names of 1 to 255 bytes over every byte value from 0x21 to 0xFF (the TEA
// and half-MD4 rounds past the first chunk pad with the remaining length).
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ext4/dir/e4_hash.h"
#include "extfs/shared/tests/ext_image.h"

namespace kern {
namespace {

// Bytes 0x21..0xFF without the quote, escape and comment marks of debugfs's line parser.
std::string name_of(u32 length, u32 salt) {
    std::string s;
    for (u32 i = 0; s.size() < length; ++i) {
        u8 c = u8(0x21 + (i * 53 + salt * 17) % 223);
        if (c == '"' || c == '\'' || c == '\\' || c == '#')
            continue;
        s += char(c);
    }
    return s;
}

TEST(e4_hash, agrees_with_debugfs) {
    const char* seed_text = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    const u8 seed_bytes[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    u32 seed[4];
    std::memcpy(seed, seed_bytes, sizeof seed);
    struct row {
        std::string name;
        u32 version;
        bool seeded;
    };
    std::vector<row> rows;
    for (u32 length : {1u, 2u, 4u, 5u, 12u, 16u, 20u, 32u, 47u, 48u, 49u, 127u, 128u, 200u, 254u, 255u})
        for (u32 version = 0; version <= 5; ++version)
            for (bool seeded : {false, true})
                rows.push_back({name_of(length, length + version), version, seeded});
    std::string cmds;
    for (const row& r : rows)
        cmds += "dx_hash -h " + std::to_string(r.version) + (r.seeded ? std::string(" -s ") + seed_text : "") + " " +
                r.name + "\n";
    std::string file = "/tmp/e4_hash_cmds." + std::to_string(getpid());
    write_host_file(file, cmds);
    std::string out = shell_output("debugfs -f " + file + " /dev/null 2>/dev/null");
    std::remove(file.c_str());
    std::regex line(R"(is 0x([0-9a-f]+) \(minor 0x([0-9a-f]+)\))");
    auto it = std::sregex_iterator(out.begin(), out.end(), line);
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.name.size()) + " bytes v" + std::to_string(r.version) +
                     (r.seeded ? " seeded" : ""));
        ASSERT_NE(it, std::sregex_iterator());
        e4_hash_info info{0, 0, r.version, r.seeded ? seed : nullptr};
        ASSERT_EQ(e4_name_hash(r.name.data(), u32(r.name.size()), &info), 0);
        EXPECT_EQ(info.major, u32(std::stoul((*it)[1], nullptr, 16)));
        EXPECT_EQ(info.minor, u32(std::stoul((*it)[2], nullptr, 16)));
        ++it;
    }
}

TEST(e4_hash, empty_names_and_unknown_versions) {
    // No chunk, no round: the seed's word with bit 0 cleared.
    const u32 seed[4] = {0x11111111, 0x22222223, 0x33333333, 0x44444444};
    e4_hash_info info{0, 0, e3_hash_half_md4, seed};
    ASSERT_EQ(e4_name_hash("", 0, &info), 0);
    EXPECT_EQ(info.major, 0x22222222u);
    info = {0, 0, e3_hash_tea_unsigned, seed};
    ASSERT_EQ(e4_name_hash("", 0, &info), 0);
    EXPECT_EQ(info.major, 0x11111110u);
    info = {5, 5, 6, nullptr};
    EXPECT_EQ(e4_name_hash("abc", 3, &info), -1);
    EXPECT_EQ(info.major, 0u);
}

}  // namespace
}  // namespace kern
