// Fuzz target: the control files' word parser fed one input as a sequence of split writes.
// The first byte picks the parser's size, then each piece is a length byte and that many
// bytes. Every write must consume what it says (never more than given), a word never holds
// white space or outgrows the buffer, and the words taken equal a plain split of all the
// text written, until the first refusal (-22, a word too long).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "trace/trace_files.h"

namespace {

using namespace kern;

bool world_build() {
    thread_record* thread = fuzz_world_build();
    if (!thread) return false;
    thread->user_address_limit = 0xffffffffu;
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    if (size < 1) return 0;
    u32 psize = 2 + data[0] % 63;
    trace_parser p;
    if (trace_parser_init(&p, psize)) return 0;
    std::vector<std::string> words;
    std::string written;
    s64 pos = 0;
    bool refused = false;
    size_t at = 1;
    while (at < size && !refused) {
        u32 n = data[at++];
        if (n > size - at) n = u32(size - at);
        std::string piece(reinterpret_cast<const char*>(data + at), n);
        at += n;
        u32 done = 0;
        // A write is offered again from where the parser stopped, as the file layer would.
        while (done < n) {
            long r = trace_parser_get(&p, piece.data() + done, n - done, &pos);
            if (r == -22) {
                refused = true;
                break;
            }
            if (r <= 0 || u32(r) > n - done) __builtin_trap();
            if (p.idx >= p.size || p.buffer[p.idx] != 0) __builtin_trap();
            for (u32 i = 0; i < p.idx; i++)
                if (blank(p.buffer[i]) || !p.buffer[i]) __builtin_trap();
            written.append(piece, done, size_t(r));
            done += u32(r);
            if (trace_parser_loaded(&p) && !trace_parser_cont(&p)) words.emplace_back(p.buffer, p.idx);
        }
    }
    if (!refused) {
        if (trace_parser_loaded(&p) && trace_parser_cont(&p)) words.emplace_back(p.buffer, p.idx);
        // Zero bytes are ordinary word characters here; the plain split agrees on them.
        std::vector<std::string> expect;
        std::string cur;
        for (char c : written) {
            if (blank(c)) {
                if (!cur.empty()) expect.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) expect.push_back(cur);
        if (expect != words) __builtin_trap();
    }
    trace_parser_free(&p);
    return 0;
}
