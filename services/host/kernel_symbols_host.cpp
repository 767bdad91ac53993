// The host build links no symbol table: lookups find nothing until a test installs one.
#include "services/symbol_table.h"

namespace kern {

namespace {
constinit const u32 no_symbols = 0;
constinit const symbol_table_view empty_view = {.count = &no_symbols};
}  // namespace

constinit const symbol_table_view* symbol_table_active = &empty_view;

}  // namespace kern
