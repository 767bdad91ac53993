#pragma once
// The page cache's trace points: a page entering and leaving a file's tree.
#include "trace/tracepoint.h"

namespace kern {

struct page_record;

// (const page_record*): fired under the tree lock with the page's owner and index set
extern tracepoint_record tracepoint_page_cache_add, tracepoint_page_cache_delete;

}  // namespace kern
