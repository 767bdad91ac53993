// The cipher rounds as objdump disassembles their built objects: from the first round to the
// return there is no branch of any kind, and the rounds make one table load per state byte
// (AES: 16 per round over 14 rounds; Twofish: 8 per round over 16). Only AES's choice of entry
// by key length may branch, and it lies before the rounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Each symbol objdump heads a block with, and the mnemonics and operands of its instructions.
std::map<std::string, std::vector<std::string>> disassembly() {
    std::map<std::string, std::vector<std::string>> blocks;
    std::istringstream in(run(std::string("objdump -d --no-show-raw-insn ") + KERN_CIPHER_OBJECTS));
    static const std::regex head(R"(^[0-9a-f]+ <([^>]+)>:$)"), insn(R"(^ *[0-9a-f]+:\s+(.*)$)");
    std::string current;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, head)) current = m[1];
        else if (!current.empty() && std::regex_match(line, m, insn)) blocks[current].push_back(m[1]);
    }
    return blocks;
}

bool branches(const std::string& insn) {
    static const std::regex any_branch(R"(^(j[a-z]+|loop[a-z]*|call[a-z]*)\b)");
    return std::regex_search(insn, any_branch);
}

size_t count(const std::vector<std::string>& insns, const std::string& operand) {
    size_t n = 0;
    for (const auto& i : insns) n += i.find(operand) != std::string::npos;
    return n;
}

TEST(cipher_code, rounds_have_no_branch_and_one_load_per_state_byte) {
    auto blocks = disassembly();
    ASSERT_FALSE(blocks.empty()) << "objdump read nothing from " << KERN_CIPHER_OBJECTS;
    struct sequence {
        std::vector<std::string> parts;  // the round sequence's blocks in order, the last one ending in ret
        const char* table_operand;
        size_t loads;
    };
    const sequence sequences[] = {
        {{"aes_encrypt_rounds", "aes_encrypt_rounds_12", "aes_encrypt_rounds_10"}, "(,%ebp,4)", 14 * 16},
        {{"aes_decrypt_rounds", "aes_decrypt_rounds_12", "aes_decrypt_rounds_10"}, "(,%ebp,4)", 14 * 16},
        {{"twofish_block_encrypt"}, "(%ebp,%esi,4)", 16 * 8},
        {{"twofish_block_decrypt"}, "(%ebp,%esi,4)", 16 * 8},
    };
    for (const auto& s : sequences) {
        SCOPED_TRACE(s.parts[0]);
        size_t loads = 0;
        for (const auto& part : s.parts) {
            ASSERT_TRUE(blocks.count(part)) << part << " is not in the objects";
            const auto& insns = blocks[part];
            for (const auto& i : insns) EXPECT_FALSE(branches(i)) << part << ": " << i;
            loads += count(insns, s.table_operand);
        }
        EXPECT_EQ(loads, s.loads);
        // The sequence runs on to the return (what follows it is alignment padding).
        EXPECT_EQ(count(blocks[s.parts.back()], "ret"), 1u);
    }
    // The entry by key length branches before the rounds, and only there.
    for (const char* entry : {"aes_block_encrypt", "aes_block_decrypt"}) {
        size_t n = 0;
        for (const auto& i : blocks[entry]) n += branches(i);
        EXPECT_GT(n, 0u) << entry;
        EXPECT_EQ(count(blocks[entry], "(,%ebp,4)"), 0u) << entry;
    }
}

}  // namespace
