#pragma once
// The listing of every symbol, kernel and module, as a text file: one line per symbol with its
// address, type letter and name. Each open file walks the compressed name stream once in order;
// a jump re-positions through the markers.
#include "base/types.h"
#include "services/symbol_table.h"

namespace kern {

struct inode_record;
struct open_file;
struct text_iterator;

struct symbol_listing_iterator {
    u64 position;       // the symbol the record holds is position - 1 (position counts ahead)
    u32 value;
    u32 name_offset;    // of the next kernel name in the stream
    char type;
    char name[symbol_name_size];
    char module_name[symbol_module_name_size];
    u32 exported;
    u32 show_addresses;  // the opener may see kernel addresses; others read zeros
};

// Fills the iterator with the symbol at `position` (kernel symbols, then the modules'); false
// past the last symbol.
bool symbol_listing_update(symbol_listing_iterator* iter, u64 position);
// Opens the listing: the iterator starts at position 0 with its name offset at the first marker.
int symbol_listing_open(inode_record* inode, open_file* file);
int symbol_listing_show(text_iterator* it, void* record);
extern const struct text_iterator_ops symbol_listing_ops;
extern const struct file_ops symbol_listing_file_ops;

}  // namespace kern
