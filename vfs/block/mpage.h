#pragma once
// Multi-page requests: runs of file pages whose blocks follow each other on the device go to
// the device in one request, without buffers; other pages take the buffer path.
#include "memory/cache/page_cache.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_request.h"

namespace kern {

struct multipage_context {
    block_request* request;
    u64 last_block;          // device block that ends the open request
    get_block_fn get_block;
    int use_write_page;      // a confused page may go to the mapping's write-page operation
};

int multipage_read_pages(file_mapping_record* m, list_node* pages, u32 count, get_block_fn get_block);
int multipage_read_page(page_record* page, get_block_fn get_block);
block_request* multipage_read_core(block_request* r, page_record* page, u32 nr_pages, u64* last_in_request,
                                   block_buffer* map, u64* first_mapped, get_block_fn get_block);
int multipage_write_pages(file_mapping_record* m, writeout_request* wbc, get_block_fn get_block);
int multipage_write_one(page_record* page, writeout_request* wbc, multipage_context* ctx);
int multipage_write_page(page_record* page, get_block_fn get_block, writeout_request* wbc);
block_request* multipage_request_alloc(block_device_record* dev, u64 sector, u32 vectors, allocation_flags flags);
void multipage_request_done(block_request* r, int error);

}  // namespace kern
