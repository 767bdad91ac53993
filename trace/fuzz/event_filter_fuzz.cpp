// Fuzz target: arbitrary text through the filter parser and the predicate builder against a
// fixed field list (every kind and width), then matched against two records. A refusal must
// be -22 with an error code of the table (or -28 with the predicate limit's), never leave a
// root; an accepted filter must have a root and answer 0 or 1; a dry run must agree with the
// real build on every text the real build refuses for a per-predicate reason.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "trace/event_filter.h"
#include "trace/tests/filter_fixture.h"

namespace {

using namespace kern;

bool world_build() { return fuzz_world_build() != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    static filter_test::fields fields;
    static filter_test::record recs[2] = {
        filter_test::make(10, -5, 200, 1000, 1, "bash", "kworker/0:1", "alpha", -3, -9),
        filter_test::make(20, 7, 3, 65535, 5, "sshd", "init", nullptr, 100, 42),
    };
    if (size > 4096) size = 4096;
    static char text[4097];
    memcpy(text, data, size);
    text[size] = 0;

    filter_parse_state ps;
    filter_parse_state_init(&ps, text, s32(strlen(text)));
    int parsed = event_filter_parse(&ps);
    if (parsed != 0 && parsed != -22) __builtin_trap();
    if (parsed == -22 && (ps.last_error < 1 || ps.last_error > 4)) __builtin_trap();
    int dry = parsed ? parsed : event_filter_build(&fields.head, nullptr, &ps, true);
    s32 dry_code = ps.last_error;
    filter_parse_state_clear(&ps);

    event_filter* f = nullptr;
    int r = event_filter_create_fields(&fields.head, text, true, &f);
    if (!f) __builtin_trap();
    if (r == 0) {
        if (dry != 0 || !f->root || f->used < 1) __builtin_trap();
        for (filter_test::record& rec : recs) {
            int m = filter_match(f, &rec);
            if (m != 0 && m != 1) __builtin_trap();
        }
    } else {
        if (r != -22 && r != -28) __builtin_trap();
        if (f->root) __builtin_trap();
        // The dry run sees every fault of a single predicate; only the whole tree's shape is
        // the real build's alone.
        if (dry != 0 && (dry != r || dry_code < 1 || dry_code > 12)) __builtin_trap();
        if (!f->text || !strstr(f->text, "\n^\nparse_error: ")) __builtin_trap();
    }
    event_filter_free(f);
    return 0;
}
