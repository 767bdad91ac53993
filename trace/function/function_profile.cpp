// The function profiler. Its graph callbacks run on every traced call with interrupts off and
// touch only their CPU's hash and pages; starting, stopping and listing hold profile_mutex.
// Records come from pages sized at the first start from the number of call sites, so the
// entry path never allocates; a restart clears every record in place.
#include "trace/function/function_profile.h"

#include "base/hw.h"
#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "sched/core/run_queue.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/trace_core.h"
#include "trace/trace_files.h"
#include "trace/trace_text.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Counts and times traced calls per CPU. Switching on prepares each online CPU's hash and pages,
// registers the two graph callbacks and only then sets profile_enabled. The entry callback finds
// or makes a function's record and counts the hit; the return callback adds the time to that
// record. Listings walk the pages rather than the hash, and the records stay readable after
// switching off, until the next start clears them.
int profile_enabled;
int profile_hash_bits;

namespace {

sleeping_mutex profile_mutex = SLEEPING_MUTEX_INIT(profile_mutex);
tracetext_buffer profile_text;   // one line's durations, under profile_mutex

// Covers the early returns of the functions that hold it, so that none leaves with the mutex
// taken.
struct profile_mutex_hold {
    profile_mutex_hold() { mutex_acquire(&profile_mutex); }
    ~profile_mutex_hold() { mutex_release(&profile_mutex); }
};

// The top profile_hash_bits bits of the product pick the bucket: with 10 bits, function 1 gives
// 0x9E370001 >> 22 = 632. The bits must be set before the first call, because a shift by 32 is
// undefined.
u32 bucket_of(u32 function) { return u32(function * 0x9E370001u) >> (32 - profile_hash_bits); }

profile_record* record_find(profile_cpu_stat* stat, u32 function) {
    for (profile_record* r = stat->hash[bucket_of(function)]; r; r = r->next)
        if (r->function == function) return r;
    return nullptr;
}

// The next free record of the current page, linked at the head of its bucket; null once the
// pages ran out (the function is then not counted on this CPU).
profile_record* record_make(profile_cpu_stat* stat, u32 function) {
    profile_page* pg = stat->current;
    if (!pg) return nullptr;
    if (pg->used == profile_records_per_page) {
        // The current page stays the full last one, so each further new function is refused as
        // well until a restart.
        if (!pg->next) return nullptr;
        pg = stat->current = pg->next;
    }
    // Hits and times are not set here; the record relies on the zeroes left by the page allocation
    // or by cpu_reset.
    profile_record* r = &pg->records[pg->used++];
    r->function = function;
    profile_record** head = &stat->hash[bucket_of(function)];
    r->next = *head;
    // pprev holds the address of the pointer that leads to this record, so the former head must
    // now point at this record's next field.
    r->pprev = head;
    if (*head) (*head)->pprev = &r->next;
    *head = r;
    return r;
}

// Sum of squares: a 64 x 64 -> 128-bit product added in.
profile_square_sum square_of(u64 a, u64 b) {
    // Works in 32-bit halves. The middle column adds three values below 2^32, which cannot
    // overflow 64 bits, and its upper half carries into the high word. For a = b = 2^32 + 1 all
    // four products are 1 and middle is 2, giving low = 2^33 + 1 and high = 1.
    u64 a0 = u32(a), a1 = a >> 32, b0 = u32(b), b1 = b >> 32;
    u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    u64 middle = (p00 >> 32) + u32(p01) + u32(p10);
    return {(middle << 32) | u32(p00), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32)};
}

void square_add(profile_square_sum* sum, profile_square_sum v) {
    u64 low = sum->low + v.low;
    // An unsigned sum smaller than one of its addends has wrapped: 2^64 - 1 plus 1 gives 0, and 0
    // < 1 carries one into the high word.
    sum->high += v.high + (low < v.low);
    sum->low = low;
}

// n / d, or the largest value when the quotient does not fit 64 bits.
u64 square_divide(profile_square_sum n, u64 d) {
    // A high word below d is exactly the condition for a quotient that fits 64 bits. It also
    // catches d = 0.
    if (n.high >= d) return ~0ull;
    // Long division, one bit of the low word per step, with rem below d before each step. For n =
    // 10 and d = 3 the last four steps bring in 1, 0, 1, 0 and leave q = 3.
    u64 rem = n.high, q = 0;
    for (int i = 63; i >= 0; i--) {
        // The shift can push a bit out of rem. The true remainder is then above any 64-bit d, and
        // the wrapped subtraction still gives the right result.
        bool carry = rem >> 63;
        rem = (rem << 1) | ((n.low >> i) & 1);
        q <<= 1;
        if (carry || rem >= d) {
            rem -= d;
            q |= 1;
        }
    }
    return q;
}

void pages_free(profile_cpu_stat* stat) {
    for (profile_page* pg = stat->first; pg;) {
        // Read before the page is freed, since the link lives inside it.
        profile_page* next = pg->next;
        object_free(pg);
        pg = next;
    }
    stat->first = stat->current = nullptr;
}

// One zeroed page, then enough for every converted call site.
int profile_pages_init(profile_cpu_stat* stat) {
    // Pages are sized once; later starts reuse them even if the number of call sites has changed.
    if (stat->first) return 0;
    // Rounds up, and the loop below runs once more than this. At 102 records a page, 1000 sites
    // give 10, so 11 pages are allocated.
    u32 more = (fnhook_update_total + profile_records_per_page - 1) / profile_records_per_page;
    profile_page** link = &stat->first;
    for (u32 i = 0; i <= more; i++) {
        auto* pg = static_cast<profile_page*>(sized_alloc(profile_page_bytes, alloc_kernel | alloc_zero));
        if (!pg) {
            // Each page is linked only after its allocation succeeded and its own link is zero, so
            // the chain is complete and can be freed from the first page.
            pages_free(stat);
            return -enomem;
        }
        *link = pg;
        link = &pg->next;
    }
    stat->current = stat->first;
    return 0;
}

void cpu_reset(profile_cpu_stat* stat) {
    for (profile_page* pg = stat->first; pg; pg = pg->next) {
        // Clearing the used part is enough, because records beyond it are still zero. The count
        // must be read before it is reset below.
        memset(pg->records, 0, pg->used * sizeof(profile_record));
        pg->used = 0;
    }
    stat->current = stat->first;
    // The buckets point into the cleared pages and have to be emptied with them.
    memset(stat->hash, 0, profile_hash_size * sizeof(profile_record*));
}

int cpu_prepare(profile_cpu_stat* stat) {
    // A hash that is present implies its pages are too, since a failed page allocation below takes
    // the hash away again.
    if (stat->hash) {
        cpu_reset(stat);
        return 0;
    }
    stat->hash = static_cast<profile_record**>(
        sized_alloc(profile_hash_size * sizeof(profile_record*), alloc_kernel | alloc_zero));
    if (!stat->hash) return -enomem;
    if (!profile_hash_bits) profile_hash_bits = 10;
    if (int err = profile_pages_init(stat)) {
        object_free(stat->hash);
        stat->hash = nullptr;
        return err;
    }
    return 0;
}

// Records in allocation order, page by page; a page whose next record has no hits is done.
profile_record* walk_from(profile_cpu_stat* stat, profile_page* pg, u32 index) {
    // Pages after the first are entered at index 0. The page found is remembered in listed, which
    // the following step needs to turn a record pointer back into an index.
    for (; pg; pg = pg->next, index = 0) {
        if (index < pg->used && pg->records[index].hits) {
            stat->listed = pg;
            return &pg->records[index];
        }
    }
    stat->listed = nullptr;
    return nullptr;
}

// The start operation gets no argument that names a CPU, so each CPU has its own instance with the
// number compiled in.
template <int cpu>
void* stat_start_of() {
    return profile_stat_first(cpu);
}
template <int cpu>
void* stat_next_of(void* entry, int) {
    return profile_stat_following(cpu, static_cast<profile_record*>(entry));
}
int stat_show(text_iterator* it, void* entry) { return profile_stat_show_record(it, static_cast<profile_record*>(entry)); }

template <int... cpus>
struct stat_operations {
    static constexpr void* (*starts[])() = {stat_start_of<cpus>...};
    static constexpr void* (*nexts[])(void*, int) = {stat_next_of<cpus>...};
};
using all_cpu_operations = stat_operations<0, 1, 2, 3>;
// Raising max_cpus without extending the list above stops the build here instead of indexing past
// the tables.
static_assert(sizeof(all_cpu_operations::starts) / sizeof(all_cpu_operations::starts[0]) == max_cpus);

constexpr const char* stat_names[] = {"function0", "function1", "function2", "function3"};

constexpr stat_tracer_ops stat_ops_of(int cpu) {
    return {.name = stat_names[cpu], .stat_start = all_cpu_operations::starts[cpu],
            .stat_next = all_cpu_operations::nexts[cpu], .stat_cmp = profile_stat_compare, .stat_show = stat_show,
            .stat_headers = profile_stat_header};
}

}  // namespace

profile_cpu_stat profile_stats[max_cpus] = {
    {.stat = stat_ops_of(0)}, {.stat = stat_ops_of(1)}, {.stat = stat_ops_of(2)}, {.stat = stat_ops_of(3)}};

profile_record* profile_stat_first(int cpu) {
    profile_cpu_stat* stat = &profile_stats[cpu];
    return walk_from(stat, stat->first, 0);
}

profile_record* profile_stat_following(int cpu, profile_record* rec) {
    profile_cpu_stat* stat = &profile_stats[cpu];
    profile_page* pg = stat->listed;
    if (!pg) return nullptr;
    // The subtraction is valid only if rec is the record this CPU's walk returned last, because
    // listed names the page of that one alone.
    return walk_from(stat, pg, u32(rec - pg->records) + 1);
}

int profile_graph_entry(graph_entry_info* info) {
    // A cheap way out before interrupts are touched; the flag is read again below once they are
    // off.
    if (!__atomic_load_n(&profile_enabled, __ATOMIC_RELAXED)) return 1;
    u32 flags = irq_save();
    profile_cpu_stat* stat = &profile_stats[this_cpu_id()];
    // A CPU that was never prepared has no hash and counts nothing.
    if (stat->hash && __atomic_load_n(&profile_enabled, __ATOMIC_RELAXED)) {
        profile_record* rec = record_find(stat, info->func);
        if (!rec) {
            // A nested entry (an NMI) that finds a record being made leaves this call uncounted.
            if (__atomic_fetch_add(&stat->recursion, 1, __ATOMIC_SEQ_CST) == 0) {
                // Searched again under the guard, as a nested entry may have made the record after
                // the first search.
                rec = record_find(stat, info->func);
                if (!rec) rec = record_make(stat, info->func);
            }
            __atomic_fetch_sub(&stat->recursion, 1, __ATOMIC_SEQ_CST);
        }
        if (rec) rec->hits++;
    }
    irq_restore(flags);
    return 1;
}

void profile_graph_return(graph_return_info* info) {
    u32 flags = irq_save();
    profile_cpu_stat* stat = &profile_stats[this_cpu_id()];
    // A call without a start time cannot be measured and is left out.
    if (stat->hash && __atomic_load_n(&profile_enabled, __ATOMIC_RELAXED) && info->calltime) {
        u64 calltime = info->rettime - info->calltime;
        if (!(trace_option_word & trace_opt_graph_2)) {
            // Own time only: the caller's entry collects this call as children time.
            auto* stack = static_cast<graph_return_record*>(current_task()->graph_stack);
            if (stack && info->depth >= 0 && info->depth < graph_stack_depth) {
                // The caller is charged the full duration, before this call's own children are
                // taken off, and even if this function has no record. If A runs 100 and its callee
                // B runs 30, B adds 30 to A's subtime and A is counted with 70.
                if (info->depth > 0) stack[info->depth - 1].subtime += calltime;
                u64 children = stack[info->depth].subtime;
                // Children time at or above the duration gives 0 instead of wrapping.
                calltime = children < calltime ? calltime - children : 0;
            }
        }
        // Only looks up: a function whose entry got no record gets no time either.
        if (profile_record* rec = record_find(stat, info->func)) {
            rec->time += calltime;
            square_add(&rec->time_squared, square_of(calltime, calltime));
        }
    }
    irq_restore(flags);
}

u64 profile_variance(const profile_record* rec) {
    // One hit has no variance, and hits - 1 would make the divisor zero.
    if (rec->hits <= 1) return 0;
    u64 average = rec->time / rec->hits;
    // hits * average <= time, so the product fits 128 bits.
    profile_square_sum mean_part = square_of(rec->hits * average, average);
    const profile_square_sum& sum = rec->time_squared;
    // The subtraction below is unsigned and would wrap, so a mean part that reaches the sum gives
    // 0. Calls of 1000 and 3000 have the sum 10,000,000 and the mean part 2 * 2000 * 2000 =
    // 8,000,000; the difference of 2,000,000 over 1 * 1000 gives 2000.
    if (sum.high < mean_part.high || (sum.high == mean_part.high && sum.low <= mean_part.low)) return 0;
    profile_square_sum diff = {sum.low - mean_part.low, sum.high - mean_part.high - (sum.low < mean_part.low)};
    return square_divide(diff, u64(rec->hits - 1) * 1000);
}

int profile_stat_compare(void* a, void* b) {
    u64 ta = static_cast<profile_record*>(a)->time, tb = static_cast<profile_record*>(b)->time;
    // Compared rather than subtracted, because a 64-bit difference does not fit the int result.
    return ta < tb ? -1 : ta > tb ? 1 : 0;
}

int profile_stat_header(text_iterator* it) {
    text_puts(it, "  Function                               Hit    Time            Avg             s^2\n"
                  "  --------                               ---    ----            ---             ---\n");
    return 0;
}

int profile_stat_show_record(text_iterator* it, profile_record* rec) {
    // Guards the shared text buffer as well as the record, which a restart could otherwise clear
    // between the hit check and the division by hits.
    profile_mutex_hold hold;
    // A restart cleared the record after the snapshot was taken.
    if (!rec->hits) return -ebusy;
    char name[128];
    const char* module = nullptr;
    const char* sym = fnhook_symbol_of(rec->function, name, &module);
    // An address without a symbol is listed as a hexadecimal number.
    if (!sym) {
        snprintf(name, sizeof name, "%#x", rec->function);
        sym = name;
    }
    text_printf(it, "  %-30.30s %10u    ", sym, rec->hits);
    tracetext_init(&profile_text);
    graph_duration_print(rec->time, &profile_text);
    tracetext_puts(&profile_text, "    ");
    graph_duration_print(rec->time / rec->hits, &profile_text);
    tracetext_puts(&profile_text, "    ");
    graph_duration_print(profile_variance(rec), &profile_text);
    tracetext_flush_to_file(&profile_text, it);
    text_putc(it, '\n');
    return 0;
}

int profile_enable_set(unsigned long value) {
    profile_mutex_hold hold;
    int on = value != 0;
    // Writing 1 while already on changes nothing, so a restart with cleared records takes a 0
    // first.
    if (on == profile_enabled) return 0;
    if (!on) {
        // The flag goes off before the callbacks are unregistered, so calls arriving meanwhile
        // stop at their check.
        __atomic_store_n(&profile_enabled, 0, __ATOMIC_RELEASE);
        graph_tracer_unregister();
        return 0;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(cpu_online_word & (1u << cpu))) continue;
        // An error leaves the profiler off; CPUs prepared so far keep their memory, and the next
        // start clears and reuses it.
        if (int err = cpu_prepare(&profile_stats[cpu])) return err;
    }
    if (int err = graph_tracer_register(profile_graph_return, profile_graph_entry)) return err;
    // Set last, so a callback that sees the flag finds hash and pages ready.
    __atomic_store_n(&profile_enabled, 1, __ATOMIC_RELEASE);
    return 0;
}

long profile_enabled_write(const char* user_buffer, u32 count, s64* position) {
    u32 value;
    if (int err = parse_uint_from_user(user_buffer, count, 10, &value)) return err;
    // The position moves only after the value was both parsed and applied.
    if (int err = profile_enable_set(value)) return err;
    *position += count;
    return long(count);
}

long profile_enabled_read(char* user_buffer, u32 count, s64* position) {
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", __atomic_load_n(&profile_enabled, __ATOMIC_RELAXED));
    return buffer_copy_to_user(user_buffer, count, position, text, u32(n));
}

namespace {

long enabled_file_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    return profile_enabled_write(user_buffer, count, position);
}
long enabled_file_read(open_file*, char* user_buffer, u32 count, s64* position) {
    return profile_enabled_read(user_buffer, count, position);
}
const file_ops enabled_file_ops = {.read = enabled_file_read, .write = enabled_file_write};

}  // namespace

int profile_files_create() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (int err = statistics_tracer_add(&profile_stats[cpu].stat)) {
            log_printf(KERN_WARNING "function profiler: no statistics file for CPU %d (%d)\n", cpu, err);
            return err;
        }
    }
    direntry* top = trace_top_dir_get();
    // Without a tracing directory there is no switch file, and this still counts as success.
    if (!top) return 0;
    if (is_err_or_null(debug_fs_file_create("function_profile_enabled", 0644, top, nullptr, &enabled_file_ops)))
        return -enomem;
    return 0;
}

#if !KERN_IMAGE
void profile_forget() {
    // The callbacks have to be unregistered before the memory they use is freed.
    if (profile_enabled) profile_enable_set(0);
    for (profile_cpu_stat& stat : profile_stats) {
        pages_free(&stat);
        object_free(stat.hash);
        stat.hash = nullptr;
        stat.listed = nullptr;
        stat.recursion = 0;
    }
    profile_hash_bits = 0;
}
#endif

}  // namespace kern
