// The common header's fields, declared once: a static list in the order event_field_add
// would have built it (newest first, so walking from the tail gives declaration order).
#include <cstddef>

#include "trace/trace_record.h"

namespace kern {

namespace {

extern trace_field_record common_fields[5];

constexpr list_node link_at(int i) {
    return {i < 4 ? &common_fields[i + 1].link : &common_field_list, i > 0 ? &common_fields[i - 1].link : &common_field_list};
}

}  // namespace

list_node common_field_list = {&common_fields[0].link, &common_fields[4].link};

namespace {

trace_field_record common_fields[5] = {
    {link_at(0), "common_padding", "int", filter_kind_numeric, offsetof(trace_record_header, reserved), 4, 1},
    {link_at(1), "common_pid", "int", filter_kind_numeric, offsetof(trace_record_header, pid), 4, 1},
    {link_at(2), "common_preempt_count", "unsigned char", filter_kind_numeric, offsetof(trace_record_header, preempt_count), 1, 0},
    {link_at(3), "common_flags", "unsigned char", filter_kind_numeric, offsetof(trace_record_header, flags), 1, 0},
    {link_at(4), "common_type", "unsigned short", filter_kind_numeric, offsetof(trace_record_header, type), 2, 0},
};

}  // namespace

}  // namespace kern
