// The image's own symbol table: the arrays the second link adds after the zeroed data, and the
// linker's bounds of the text, the start-up area and the image.
#include "services/symbol_table.h"

extern "C" {
extern const kern::u32 symbol_count;
extern const kern::u32 symbol_addresses[];
extern const kern::u8 symbol_names[];
extern const kern::u16 symbol_token_index[];
extern const char symbol_token_table[];
extern const kern::u32 symbol_markers[];
extern char kernel_text_start[], image_end[], init_text_start[], init_text_end[];
}

namespace kern {

namespace {
constinit const symbol_table_view image_view = {
    .count = &symbol_count, .addresses = symbol_addresses, .names = symbol_names,
    .token_index = symbol_token_index, .token_table = symbol_token_table, .markers = symbol_markers,
    .text_start = kernel_text_start, .image_end = image_end, .init_start = init_text_start,
    .init_end = init_text_end};
}  // namespace

constinit const symbol_table_view* symbol_table_active = &image_view;

}  // namespace kern
