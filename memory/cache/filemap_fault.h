#pragma once
// The fault operation of regions that map ordinary files: the page from the page cache, read
// in when missing, handed back locked; and the mapping call that installs it.
#include "base/types.h"

namespace kern {

struct region_record;
struct fault_request;
struct open_file;
struct page_record;
struct address_space_record;

u32 mapping_fault_handler(region_record* r, fault_request* req);
int page_lock_for_fault(page_record* page, address_space_record* space, u32 fault_flags);
int file_mmap_setup(open_file* file, region_record* r);
int file_mmap_setup_readonly(open_file* file, region_record* r);

extern u32 major_fault_counter;

}  // namespace kern
