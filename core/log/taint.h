#pragma once
// Taint flags: marks, set once and kept until reboot, that later reports are less trustworthy
// (a warning fired, a machine check, a bad page, a module of some kind was loaded).
#include "base/types.h"

namespace kern {

constexpr int taint_flag_count = 13;
constexpr int taint_warning = 9;
constexpr int taint_machine_check = 4;
constexpr int taint_bad_page = 5;

extern u32 taint_bits;

struct taint_letter {
    u8 flag;
    char set_letter;
    char clear_letter;
};
static_assert(sizeof(taint_letter) == 3);
extern const taint_letter taint_letter_table[taint_flag_count];

constexpr size_t taint_text_size = 24;
extern char taint_text_buffer[taint_text_size];

void taint_flag_add(int flag);
u32 taint_flag_test(int flag);  // all ones when set
u32 taint_mask_get();
const char* taint_text();

}  // namespace kern
