#pragma once
// The page and object allocators' trace points. Sites pass exactly these argument types; each
// costs one load and test while its event is off.
#include "memory/objects/sized_alloc.h"
#include "trace/tracepoint.h"

namespace kern {

struct page_record;

// (const void* caller, const void* object, u32 bytes asked, u32 bytes given, allocation_flags)
extern tracepoint_record tracepoint_sized_alloc, tracepoint_cache_alloc;
// The same and (s32 node); no site fires these on a one-node system.
extern tracepoint_record tracepoint_sized_alloc_node, tracepoint_cache_alloc_node;
// (const void* caller, const void* object)
extern tracepoint_record tracepoint_block_free, tracepoint_cache_free;
// (const page_record* block, u32 order)
extern tracepoint_record tracepoint_page_free;
// (const page_record* page, s32 cold)
extern tracepoint_record tracepoint_page_free_batched;
// (const page_record* block or null, u32 order, allocation_flags, s32 mobility type)
extern tracepoint_record tracepoint_page_alloc;
// (const page_record* block, u32 order, s32 mobility type): a block taken under the zone lock,
// a page drained from a CPU's list
extern tracepoint_record tracepoint_page_take, tracepoint_page_drain;
// (const page_record* block, s32 order asked, s32 order taken, s32 type asked, s32 type taken)
extern tracepoint_record tracepoint_page_fallback;

}  // namespace kern
