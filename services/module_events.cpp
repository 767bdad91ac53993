// The module trace events: four classes for a module's load, its free, its references and the
// requests for it. A module is named by its own name, after the fixed fields.
#include "services/module_events.h"

#include "base/percpu.h"
#include "services/module_record.h"
#include "services/module_signature.h"
#include "trace/events/event_class.h"

namespace kern {

KERN_TRACEPOINT_DEFINE(module_load);
KERN_TRACEPOINT_DEFINE(module_free);
KERN_TRACEPOINT_DEFINE(module_get);
KERN_TRACEPOINT_DEFINE(module_put);
KERN_TRACEPOINT_DEFINE(module_request);

namespace {

constexpr const char* module_system = "module";

const char* name_of(const module_record* m) { return m ? m->name : ""; }

struct load_layout {
    static constexpr event_field fields[] = {{"unsigned int", "taints", 12, 4, 0, false, true},
                                             {nullptr, "name", 16, 4, 0, true}};
    static constexpr u32 fixed_size = 20;
    template <typename F>
    static void values(F f, const module_record* m) {
        f(m ? m->taints : 0u, name_of(m));
    }
    // The name, then its taint bits as the listing's letters. The name sits right after the
    // fixed part and is no longer than a module's name: anything else prints as empty.
    static int print(tracetext_buffer* b, const u8* r) {
        static constexpr tracetext_flag letters[] = {{module_taint_out_of_tree, "O"},
                                                     {module_taint_unsigned_bit, "F"},
                                                     {module_taint_staging, "C"},
                                                     {0, nullptr}};
        u32 loc = event_record_word<u32>(r, 16), at = loc & 0xffff, length = loc >> 16;
        bool inside = at == fixed_size && length && length <= module_name_length && r[at + length - 1] == 0;
        if (!tracetext_printf(b, "name=%s taints=", inside ? reinterpret_cast<const char*>(r + at) : "")) return 0;
        u32 taints = event_record_word<u32>(r, 12);
        for (const tracetext_flag* f = letters; f->name; f++) {
            if (!(taints & f->mask)) continue;
            taints &= ~f->mask;
            if (!tracetext_puts(b, f->name)) return 0;
        }
        if (taints && !tracetext_printf(b, "0x%x", taints)) return 0;
        return tracetext_putc(b, '\n');
    }
};
struct free_layout {
    static constexpr event_field fields[] = {{nullptr, "name", 12, 4, 0, true}};
    static constexpr u32 fixed_size = 16;
    template <typename F>
    static void values(F f, const module_record* m) {
        f(name_of(m));
    }
};
// The count is the running CPU's gets plus its puts: a site reads its own counters only.
struct refcount_layout {
    static constexpr event_field fields[] = {{"unsigned long", "ip", 12, 4, 0, false, true},
                                             {"int", "refcnt", 16, 4, 1},
                                             {nullptr, "name", 20, 4, 0, true}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const module_record* m, u32 ip) {
        s32 count = 0;
        if (m && m->refs) {
            const module_ref_counters& c = m->refs[this_cpu_id()];
            count = s32(__atomic_load_n(&c.gets, __ATOMIC_RELAXED) + __atomic_load_n(&c.puts, __ATOMIC_RELAXED));
        }
        f(ip, count, name_of(m));
    }
};
struct request_layout {
    static constexpr event_field fields[] = {{"unsigned long", "ip", 12, 4, 0, false, true},
                                             {"bool", "wait", 16, 1},
                                             {nullptr, "name", 20, 4, 0, true}};
    static constexpr u32 fixed_size = 24;
    template <typename F>
    static void values(F f, const char* name, u32 wait, u32 ip) {
        f(ip, u8(wait != 0), name);
    }
};

using load_class = event_class<load_layout, const module_record*>;
using free_class = event_class<free_layout, const module_record*>;
using refcount_class = event_class<refcount_layout, const module_record*, u32>;
using request_class = event_class<request_layout, const char*, u32, u32>;

constinit trace_event_family load_family = load_class::family(module_system);
constinit trace_event_family free_family = free_class::family(module_system);
constinit trace_event_family refcount_family = refcount_class::family(module_system);
constinit trace_event_family request_family = request_class::family(module_system);

}  // namespace

KERN_TRACE_EVENT(load_family, module_load,
                 "\"name=%s taints=%s\", STR(name), print_flags(REC->taints, \"\", { 0x1000, \"O\" }, "
                 "{ 2, \"F\" }, { 0x400, \"C\" })");
KERN_TRACE_EVENT(free_family, module_free, "\"name=%s\", STR(name)");
KERN_TRACE_EVENT(refcount_family, module_get, "\"ip=0x%lx refcnt=%d name=%s\", REC->ip, REC->refcnt, STR(name)");
KERN_TRACE_EVENT(refcount_family, module_put, "\"ip=0x%lx refcnt=%d name=%s\", REC->ip, REC->refcnt, STR(name)");
KERN_TRACE_EVENT(request_family, module_request, "\"ip=0x%lx wait=%u name=%s\", REC->ip, REC->wait, STR(name)");

}  // namespace kern
