// The length decoder against byte sequences of known length: every immediate and displacement
// form, the prefixes, the three escape maps, and what it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/lib/insn_decode.h"
#include <cstring>
#include <unistd.h>

namespace kern {
namespace {

// Checks insn_decode in three separate ways. A table of hand-encoded byte sequences gives the
// expected length of each, with -22 where the decoder must refuse; one prefixed instruction then
// has its located parts checked field by field. The last test walks objdump's listing of the
// running program and compares the distance between neighbouring addresses with the length decoded
// from memory. The tests share no state, and the last one skips itself when it gets no path or no
// listing.
struct length_case {
    std::vector<u8> bytes;
    int length;   // -22: refused
    const char* what;
};

// The vector's size is also the limit given to the decoder, so a cut entry such as 8b 45 must be
// refused for its absent displacement byte. Lengths add up by part: c7 44 24 04 plus four
// immediate bytes is 1 + 1 + 1 + 1 + 4 = 8, while a 66 prefix adds one byte and halves the
// immediate, giving 7.
const length_case cases[] = {
    {{0x55}, 1, "push %ebp"},
    {{0x89, 0xe5}, 2, "mov %esp,%ebp"},
    {{0x8b, 0x45, 0x08}, 3, "mov 8(%ebp),%eax: disp8"},
    {{0x8b, 0x85, 0x00, 0x01, 0x00, 0x00}, 6, "mov 0x100(%ebp),%eax: disp32"},
    {{0x8b, 0x04, 0x24}, 3, "mov (%esp),%eax: SIB"},
    {{0x8b, 0x44, 0x24, 0x04}, 4, "mov 4(%esp),%eax: SIB disp8"},
    {{0x8b, 0x04, 0x85, 0x00, 0x10, 0x00, 0x00}, 7, "SIB without base: disp32"},
    {{0xa1, 0x00, 0x10, 0x00, 0xc0}, 5, "mov moffs,%eax"},
    {{0x67, 0xa1, 0x00, 0x10}, 4, "mov moffs16 with the address-size prefix"},
    {{0x8b, 0x05, 0x00, 0x10, 0x00, 0xc0}, 6, "mov abs32,%eax"},
    {{0x67, 0x8b, 0x46, 0x02}, 4, "16-bit addressing: disp8"},
    {{0x67, 0x8b, 0x06, 0x34, 0x12}, 5, "16-bit addressing: rm 6 is disp16"},
    {{0xb8, 0x01, 0x00, 0x00, 0x00}, 5, "mov $1,%eax"},
    {{0x66, 0xb8, 0x01, 0x00}, 4, "mov $1,%ax"},
    {{0xb0, 0x01}, 2, "mov $1,%al"},
    {{0x83, 0xec, 0x10}, 3, "sub $0x10,%esp: imm8"},
    {{0x81, 0xec, 0x00, 0x01, 0x00, 0x00}, 6, "sub $0x100,%esp: imm32"},
    {{0xc7, 0x44, 0x24, 0x04, 0x01, 0x00, 0x00, 0x00}, 8, "movl $1,4(%esp)"},
    {{0x66, 0xc7, 0x44, 0x24, 0x04, 0x01, 0x00}, 7, "movw $1,4(%esp)"},
    {{0xf6, 0xc1, 0x01}, 3, "test $1,%cl: group 3 with imm8"},
    {{0xf7, 0xc1, 0x01, 0x00, 0x00, 0x00}, 6, "test $1,%ecx: group 3 with imm32"},
    {{0xf7, 0xd8}, 2, "neg %eax: group 3 without immediate"},
    {{0xe8, 0x00, 0x00, 0x00, 0x00}, 5, "call rel32"},
    {{0xe9, 0x00, 0x00, 0x00, 0x00}, 5, "jmp rel32"},
    {{0xeb, 0xfe}, 2, "jmp rel8"},
    {{0x74, 0x05}, 2, "je rel8"},
    {{0x0f, 0x84, 0x00, 0x01, 0x00, 0x00}, 6, "je rel32"},
    {{0xc3}, 1, "ret"},
    {{0xc2, 0x04, 0x00}, 3, "ret $4"},
    {{0xc8, 0x10, 0x00, 0x01}, 4, "enter"},
    {{0x9a, 1, 2, 3, 4, 5, 6}, 7, "lcall ptr16:32"},
    {{0x66, 0xea, 1, 2, 3, 4}, 6, "ljmp ptr16:16"},
    {{0xff, 0xd0}, 2, "call *%eax"},
    {{0xff, 0x15, 0, 0, 0, 0}, 6, "call *abs32"},
    {{0xf0, 0x0f, 0xb1, 0x0a}, 4, "lock cmpxchg %ecx,(%edx)"},
    {{0xf3, 0xa5}, 2, "rep movsl"},
    {{0x3e, 0x8d, 0x74, 0x26, 0x00}, 5, "ds lea 0(%esi,%eiz),%esi"},
    {{0x0f, 0x1f, 0x44, 0x00, 0x00}, 5, "nopl 0(%eax,%eax)"},
    {{0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, 9, "nopw 0(%eax,%eax)"},
    {{0x0f, 0xa2}, 2, "cpuid"},
    {{0x0f, 0xb6, 0x45, 0x08}, 4, "movzbl 8(%ebp),%eax"},
    {{0x0f, 0xba, 0xe0, 0x03}, 4, "bt $3,%eax"},
    {{0x0f, 0xc8}, 2, "bswap %eax"},
    {{0x66, 0x0f, 0x38, 0x00, 0xc1}, 5, "pshufb: 0f 38 map"},
    {{0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 6, "palignr: 0f 3a map with imm8"},
    {{0xd9, 0x45, 0x08}, 3, "flds 8(%ebp)"},
    {{0xcd, 0x80}, 2, "int $0x80"},
    {{0xcc}, 1, "int3"},
    {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x2e, 0x90}, 15,
     "15 bytes with prefixes"},
    {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, -22,
     "16 bytes"},
    {{0x0f, 0x04}, -22, "0f 04 does not exist"},
    {{0x0f, 0xff, 0xc0}, 3, "ud0 takes a ModRM"},
    {{0xc5, 0xf8, 0x77}, -22, "a VEX form"},
    {{0xc4, 0x00}, 2, "les (%eax),%eax"},
    {{0x8b, 0x45}, -22, "cut before the displacement"},
    {{0x81, 0xec, 0x00, 0x01}, -22, "cut inside the immediate"},
    {{0x0f}, -22, "an escape alone"},
    {{0x66}, -22, "a prefix alone"},
    {{}, -22, "nothing"},
};

TEST(insn_decode_test, lengths_match_the_known_encodings) {
    for (const length_case& c : cases) {
        insn_info info;
        EXPECT_EQ(insn_decode(c.bytes.data(), u32(c.bytes.size()), &info), c.length) << c.what;
        // On a refusal only the return value is checked, so nothing here relies on what info then
        // holds.
        if (c.length > 0) {
            EXPECT_EQ(info.length, c.length) << c.what;
        }
    }
}

TEST(insn_decode_test, parts_are_located) {
    // By offset: prefixes at 0 and 1, opcode 81 at 2, ModRM 44 at 3, SIB 24 at 4, disp8 at 5 and
    // the immediate at 6 and 7, two bytes wide because of the 66 prefix.
    const u8 bytes[] = {0xf0, 0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12};   // lock addw $0x1234,8(%esp)
    insn_info i;
    ASSERT_EQ(insn_decode(bytes, sizeof bytes, &i), 8);
    EXPECT_EQ(i.prefix_count, 2);
    EXPECT_TRUE(i.lock && i.operand_size_16 && i.has_modrm && i.has_sib);
    EXPECT_EQ(i.opcode, 0x81);
    EXPECT_EQ(i.opcode_offset, 2);
    EXPECT_EQ(i.displacement_size, 1);
    EXPECT_EQ(i.immediate_size, 2);
    // Bytes past the instruction are never needed: a longer buffer gives the same length.
    const u8 longer[] = {0x55, 0xcc, 0xcc, 0xcc};
    EXPECT_EQ(insn_decode(longer, sizeof longer, &i), 1);
    EXPECT_EQ(i.map, insn_map_one);
}

// An outside oracle: objdump's reading of this test program's own copy of the kernel's code.
// Every instruction of every kernel function, as long as objdump lays it out, is as long as
// the decoder says when it reads the same bytes from memory.
TEST(insn_decode_test, lengths_match_objdump_on_the_kernel_code_of_this_program) {
    // readlink writes no terminator; the zero fill and the byte held back supply it.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) GTEST_SKIP() << "no path of this program";
    // Without the raw bytes a long instruction stays on one line; its continuation lines would
    // carry addresses that look like new instructions.
    std::string command = std::string("objdump -d --no-show-raw-insn '") + self + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) GTEST_SKIP() << "no objdump";
    char line[512];
    bool kernel = false;
    // Address of the previous instruction, 0 when there is none. A length is known only once the
    // next address arrives, so a function's final instruction is not compared.
    unsigned long last = 0;
    u32 checked = 0, wrong = 0;
    std::string first_wrong;
    while (fgets(line, sizeof line, p)) {
        if (line[0] && line[0] != ' ') {
            // "08049000 <name>:" starts a function; a blank line ends one.
            kernel = strstr(line, "<_ZN4kern") != nullptr;
            last = 0;
            continue;
        }
        char* end = nullptr;
        unsigned long a = strtoul(line, &end, 16);
        // Clearing last here also drops the instruction just before a bad line, whose end is then
        // in doubt.
        if (!kernel || !end || *end != ':' || strstr(line, "(bad)")) {
            last = 0;
            continue;
        }
        if (last) {
            insn_info i;
            // The listed address is used directly as a pointer, which requires the program to run
            // at the addresses it was linked for. The limit is the maximum length, not objdump's
            // answer, so the decoder has to find the end itself.
            int n = insn_decode(reinterpret_cast<const u8*>(uptr(last)), insn_max_length, &i);
            checked++;
            if (n != int(a - last)) {
                // Only the first mismatch is kept, with its address in decimal.
                if (!wrong++) first_wrong = std::to_string(last) + ": " + std::to_string(n) + " for " + std::to_string(a - last);
            }
        }
        last = a;
    }
    int status = pclose(p);
    // With objdump absent the shell still starts, so popen succeeds and only the exit status
    // tells.
    if (!checked && status) GTEST_SKIP() << "objdump did not run";
    // A floor on the count keeps a listing that was barely parsed from passing with zero
    // mismatches.
    EXPECT_GT(checked, 10000u);
    EXPECT_EQ(wrong, 0u) << first_wrong;
}

}  // namespace
}  // namespace kern
