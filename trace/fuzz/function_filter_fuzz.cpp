// Fuzz target: the function filter files' words and commands. A small set of named call sites
// stands for the kernel's; the first byte picks the file (filter or no-trace) and truncation,
// then each piece is a length byte and that many bytes, written until taken. Every write
// takes part of what it is given or fails with -22, -12 or -14; afterwards the published hashes and the
// probe hash hold only known sites, once each, with counts that match their chains.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "sched/rcu/rcu.h"
#include "trace/function/fnhook.h"
#include "trace/function/function_tracer.h"

namespace {

using namespace kern;

constexpr int site_count = 8;
const char* const site_names[site_count] = {"alpha", "beta", "beta_two", "gamma", "mod_one", "mod_two", "x", "xx"};
alignas(16) u8 sites[site_count][16];

const char* names_of(uptr ip, char* buf, const char** module) {
    for (int i = 0; i < site_count; i++)
        if (ip == uptr(sites[i])) {
            strcpy(buf, site_names[i]);
            *module = i == 4 || i == 5 ? "mod" : nullptr;
            return buf;
        }
    return nullptr;
}

bool world_build() {
    thread_record* thread = fuzz_world_build();
    if (!thread) return false;
    thread->user_address_limit = 0xffffffffu;
    uptr table[site_count];
    for (int i = 0; i < site_count; i++) {
        sites[i][0] = 0xe8;
        u32 disp = u32(uptr(entry_trace_hook)) - u32(uptr(sites[i]) + 5);
        memcpy(&sites[i][1], &disp, 4);
        table[i] = uptr(sites[i]);
    }
    fnhook_symbol_of = names_of;
    if (fnhook_sites_convert_new(nullptr, table, table + site_count)) return false;
    return !fnhook_filter_init() && !fn_tracer_commands_register();
}

void hash_check(const fnhook_hash* h) {
    if (fnhook_hash_empty(h)) return;
    std::set<uptr> seen;
    int n = 0;
    for (u32 b = 0; b < (1u << h->size_bits); b++)
        for (fnhook_hash_entry* e = h->buckets[b]; e; e = e->next, n++)
            if (!fnhook_site_known(e->ip) || !seen.insert(e->ip).second) __builtin_trap();
    if (n != h->count) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    if (size < 1) return 0;
    long err = 0;
    fnhook_filter_file* f = fnhook_filter_file_open(data[0] & 1, data[0] & 2, &err);
    if (!f) return 0;
    s64 pos = 0;
    for (size_t at = 1; at < size;) {
        u32 n = data[at++];
        if (n > size - at) n = u32(size - at);
        // A write is offered again from where the parser stopped, as the file layer would.
        for (u32 done = 0; done < n;) {
            long r = fnhook_filter_write(f, reinterpret_cast<const char*>(data + at + done), n - done, &pos);
            if (r == -einval || r == -enomem || r == -efault) break;
            if (r <= 0 || r > long(n - done)) __builtin_trap();
            done += u32(r);
        }
        at += n;
    }
    fnhook_filter_file_release(f);
    hash_check(fnhook_shared_ops.filter_hash);
    hash_check(fnhook_shared_ops.notrace_hash);
    for (fnhook_probe_entry* b : fnhook_probe_hash)
        for (fnhook_probe_entry* e = b; e; e = e->next)
            if (!fnhook_site_known(e->ip)) __builtin_trap();
    // Back to no filter and no probe for the next input.
    fnhook_probe_unregister("", nullptr, nullptr, 0);
    fnhook_set_shared_filter(nullptr, 0, 1);
    fnhook_set_shared_notrace(nullptr, 0, 1);
    rcu_host_idle_callbacks_run();
    if (fnhook_is_dead()) __builtin_trap();
    return 0;
}
