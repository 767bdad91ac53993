/*
 * Checks word for word what a new program finds at its stack pointer. Fixed inputs go through
 * elf_aux_vector_fill, whose output is compared with golden key and value pairs and with the zeros
 * behind them. The stack pointer is then computed from the table sizes, and the words written for
 * it are compared in order: argc, arguments, environment, auxiliary pairs, each list closed by
 * zeros.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vfs/exec/elf_stack.h"

namespace kern {
namespace {

// Fields not set here are zero, so a test adds only what it exercises. The four ids differ, so a
// mix-up shows.
elf_aux_inputs inputs() {
    elf_aux_inputs in{};
    in.vdso_base = 0xb7fff000;
    in.hardware_caps = 0x078bfbff;
    in.phdr = 0x08048034;
    in.phnum = 4;
    in.entry = 0x08049503;
    in.uid = 1000, in.euid = 1001, in.gid = 100, in.egid = 101;
    in.random = 0xbffffe00;
    in.exec_name = 0xbfffffe0;
    return in;
}

TEST(elf_aux_vector, published_order_golden_words) {
    u32 w[elf_aux_words];
    elf_aux_inputs in = inputs();
    in.platform = 0xbffffe10;
    in.has_exec_fd = true;
    in.exec_fd = 3;
    in.interpreter_base = 0xb7000000;
    in.secure = 1;
    u32 n = elf_aux_vector_fill(w, in);
    const u32 golden[] = {32, 0xb7fff414, 33, 0xb7fff000, 16, 0x078bfbff, 6, 4096, 17, 100,
                          3, 0x08048034, 4, 32, 5, 4, 7, 0xb7000000, 8, 0, 9, 0x08049503,
                          11, 1000, 12, 1001, 13, 100, 14, 101, 23, 1, 25, 0xbffffe00,
                          31, 0xbfffffe0, 15, 0xbffffe10, 2, 3};
    ASSERT_EQ(n, u32(sizeof golden / 4));
    for (u32 i = 0; i < n; i++) EXPECT_EQ(w[i], golden[i]) << "word " << i;
    for (u32 i = n; i < elf_aux_words; i++) EXPECT_EQ(w[i], 0u) << "word " << i;
}

TEST(elf_aux_vector, without_shared_object_it_begins_with_the_feature_word) {
    u32 w[elf_aux_words];
    // Filled with junk so that the zeros expected after the last pair must come from the call
    // itself.
    for (u32& x : w) x = 0xdeadbeef;
    elf_aux_inputs in = inputs();
    // A zero base drops the two leading pairs, 32 and 33, from the full 20.
    in.vdso_base = 0;
    u32 n = elf_aux_vector_fill(w, in);
    EXPECT_EQ(w[0], u32(aux_hwcap));
    EXPECT_EQ(n, 32u);  // 16 pairs: no platform, no descriptor
    EXPECT_EQ(w[n], 0u);
    EXPECT_EQ(w[n + 1], 0u);
    EXPECT_EQ(w[elf_aux_words - 1], 0u);
}

TEST(elf_stack, pointer_and_tables) {
    // Room for 10 vector words + the pair, argc, 2 + 1 argument words, 1 + 1 environment words.
    u32 sp = elf_stack_pointer(0xbffffe00, 10, 2, 1);
    EXPECT_EQ(sp % 16, 0u);
    // Twelve words and six words: 0xbffffe00 - 72 = 0xbffffdb8, rounded down to 0xbffffdb0.
    EXPECT_EQ(sp, (0xbffffe00u - 48 - 24) & ~15u);
    u32 argv[] = {0xbfffff00, 0xbfffff08}, envp[] = {0xbfffff10};
    u32 aux[] = {16, 1, 6, 4096};
    std::vector<u32> out(32);
    u32 n = elf_stack_words(out.data(), 2, argv, 1, envp, aux, 4);
    const u32 golden[] = {2, 0xbfffff00, 0xbfffff08, 0, 0xbfffff10, 0, 16, 1, 6, 4096, 0, 0};
    ASSERT_EQ(n, 12u);
    for (u32 i = 0; i < n; i++) EXPECT_EQ(out[i], golden[i]) << "word " << i;
    // The tables end at or below p.
    EXPECT_LE(elf_stack_pointer(0xbffffe00, 4, 2, 1) + n * 4, 0xbffffe00u);
}

}  // namespace
}  // namespace kern
