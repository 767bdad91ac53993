#pragma once
// The function tracer: every traceable function starts, after its frame set-up, with a 5-byte
// call site. Sites are no-ops until some started client (an operation record) wants them; then
// they call the trace entry stub, whose own call reaches one client or a list walker.
//
//   site: call fnhook_trace_entry --> stub: [fnhook_tracer_call_site: call <current function>]
//                                            [graph_jump_site: jmp +0/+1][ret = fnhook_stub][graph caller]
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/mutex.h"

namespace kern {

struct module_record;
struct notify_block;

struct fnhook_ops;
// A client's callback: the traced function, its caller, and the record the call came through
// (a walker passes the record it reached, so a client with many records knows which one; the
// entry stub calling one record directly passes null).
using fnhook_func = void (*)(uptr ip, uptr parent_ip, fnhook_ops* ops);

// ---- the base layer's stub and compiled-in hook (x86/entry or base/host) ----
extern "C" {
void entry_trace_hook();
void fnhook_trace_entry();
void fnhook_stub(uptr ip, uptr parent_ip, fnhook_ops* ops);
void graph_caller_stub();
extern u8 fnhook_tracer_call_site[5];
extern u8 graph_jump_site[5];
}

// ---- call-site patching ----
extern uptr fnhook_write_ip;
extern const u8* fnhook_write_code;
extern int fnhook_write_status;
extern u32 fnhook_nmi_count;
extern u32 fnhook_nmi_waits;
extern u32 fnhook_nmi_writes;
extern u8 fnhook_code_buffer[5];
extern int fnhook_modifying;

constexpr u32 fnhook_write_pending = 0x80000000u;

struct fnhook_record;

int fnhook_patch_site(uptr site, const u8* expected, const u8* replacement);
int fnhook_patch_jump(uptr site, s32 expected, s32 replacement);
int fnhook_code_write_nmi_safe(uptr site, const u8* code);
void fnhook_code_write_now();
void fnhook_nmi_enter();
void fnhook_nmi_exit();
const u8* fnhook_nop_form();
const u8* fnhook_call_build(uptr site, uptr target);
int fnhook_site_to_nop(module_record* module, fnhook_record* rec, uptr call_target);
int fnhook_site_to_call(fnhook_record* rec, uptr target);
int fnhook_tracer_call_set(fnhook_func function);
int graph_caller_enable();
int graph_caller_disable();
int fnhook_text_writable();
int fnhook_text_readonly();
int fnhook_arch_info(char* buffer, u32 size);

// ---- operation records ----
struct fnhook_hash;

enum : u32 {
    fnhook_flag_enabled = 1u << 0,
    fnhook_flag_shared = 1u << 1,
    fnhook_flag_dynamic = 1u << 2,
    fnhook_flag_percpu = 1u << 3,
};

struct fnhook_ops {
    fnhook_func function;
    fnhook_ops* next;
    u32 flags;
    int* percpu_switch;   // per-CPU area: the record runs on a CPU while its value is 0
    fnhook_hash* notrace_hash;
    fnhook_hash* filter_hash;
};

extern fnhook_ops fnhook_list_end;
extern fnhook_ops fnhook_shared_ops;
extern fnhook_ops fnhook_percpu_ops;
extern fnhook_ops* fnhook_ops_list;
extern fnhook_ops* fnhook_shared_list;
extern fnhook_ops* fnhook_percpu_list;
extern fnhook_func fnhook_current_function;
extern fnhook_func fnhook_saved_function;
extern fnhook_func fnhook_pid_target;
extern int fnhook_users;
extern int fnhook_shared_users;
extern int trace_enabled_flag;
extern int fnhook_last_enabled;
extern int fnhook_disabled;
extern sleeping_mutex fnhook_mutex;

// Task recursion word: a bit per walker, and the graph tracer's hard-interrupt mark of its own.
constexpr u32 fnhook_recursion_main = 1u << 11, fnhook_recursion_shared = 1u << 12,
              fnhook_recursion_percpu = 1u << 13, graph_recursion_hardirq = 1u << 14;
constexpr u32 fnhook_trace_state_pid = 1u << 0;

int fnhook_ops_register(fnhook_ops* ops);
int fnhook_ops_unregister(fnhook_ops* ops);
void fnhook_ops_caller_select();
int fnhook_startup(fnhook_ops* ops, u32 command);
void fnhook_shutdown(fnhook_ops* ops, u32 command);
void fnhook_startup_enable(u32 command);
int fnhook_ops_wants(fnhook_hash* notrace, fnhook_hash* filter, uptr ip);
void fnhook_shared_list_walk(uptr ip, uptr parent_ip, fnhook_ops* ops);
void fnhook_ops_list_walk(uptr ip, uptr parent_ip, fnhook_ops* ops);
void fnhook_percpu_list_walk(uptr ip, uptr parent_ip, fnhook_ops* ops);
void fnhook_pid_filter_call(uptr ip, uptr parent_ip, fnhook_ops* ops);

// ---- the pid filter (trace/function/function_pid.cpp) ----
struct process_id_record;
struct file_ops;
extern list_node fnhook_pid_list;
inline bool fnhook_pid_filter_active() { return fnhook_pid_list.next != &fnhook_pid_list; }
// Selects the tasks of `id` (the idle tasks for pid 0's record): 0 or -12; an id already listed
// changes nothing.
int fnhook_pid_filter_add(process_id_record* id);
void fnhook_pid_filter_clear();
// A pid written by the user: the byte count, 1 for blank text, -22, -14 or -12.
long fnhook_pid_file_write(const char* user_buffer, u32 count, s64* position);
extern const file_ops fnhook_pid_file_ops;
// The enabled setting: a value written through the tunables tree's integer handler.
struct tunable_entry;
int fnhook_enabled_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
extern tunable_entry fnhook_setting_table[];
// Applies a new value of trace_enabled_flag (what the setting does after parsing). 0 or -19.
int fnhook_enabled_apply(int value);
void fnhook_kill();
int fnhook_is_dead();
void fnhook_pause_all();

// ---- site records and passes ----
struct fnhook_record {
    uptr site;
    u32 flags;   // bits 0-29 reference count, bit 30 patched to call the entry stub
};
static_assert(sizeof(fnhook_record) == 8);
constexpr u32 fnhook_count_mask = 0x3fffffffu, fnhook_rec_patched = 1u << 30;

struct fnhook_record_page {
    fnhook_record_page* next;
    fnhook_record* records;
    int used;
    int capacity;
};
static_assert(sizeof(fnhook_record_page) == 16);

enum : u32 {
    fnhook_update_sites = 0x1,
    fnhook_disable_sites = 0x2,
    fnhook_update_tracer_call = 0x4,
    fnhook_start_graph_caller = 0x8,
    fnhook_stop_graph_caller = 0x10,
};
enum : int { fnhook_change_none = 0, fnhook_change_call = 1, fnhook_change_nop = 2 };

extern fnhook_record_page* fnhook_pages_start;
extern fnhook_record_page* fnhook_pages_last;
extern fnhook_record_page* fnhook_pages_new;
extern u32 fnhook_update_count;
extern u32 fnhook_update_total;
extern u64 fnhook_update_time;

int fnhook_sites_convert_new(module_record* module, const uptr* start, const uptr* end);
// The kernel's own table, once, at start-up.
void fnhook_boot_sites_convert();
int fnhook_module_coming(notify_block* nb, unsigned long state, void* module);
int fnhook_module_going(notify_block* nb, unsigned long state, void* module);
void fnhook_module_release(module_record* module);
void fnhook_site_refs_update(fnhook_ops* ops, int filter_side, int raise);
int fnhook_record_wanted_change(fnhook_record* rec, int enable);
int fnhook_record_test(const fnhook_record* rec, int enable);
int fnhook_update_with_text_rw(u32 command);
int fnhook_sites_modify_all(u32 command);
void fnhook_patch_failure(int error, uptr site);
int fnhook_site_known(uptr address);
int fnhook_text_overlaps_site(uptr start, uptr end);
// Record iteration: *page starts at the first group with records.
fnhook_record* fnhook_record_iter_start(fnhook_record_page** page, int* index);
fnhook_record* fnhook_record_iter_next(fnhook_record_page** page, int* index);

// ---- filters (trace/function/function_filter.cpp) ----
struct fnhook_hash_entry {
    fnhook_hash_entry* next;
    fnhook_hash_entry** pprev;
    uptr ip;
};

struct fnhook_hash {
    int size_bits;
    fnhook_hash_entry** buckets;
    int count;
    rcu_callback_head rcu;
};

extern fnhook_hash fnhook_empty_hash;
inline bool fnhook_hash_empty(const fnhook_hash* h) { return !h || !h->count; }

fnhook_hash_entry* fnhook_hash_lookup(const fnhook_hash* hash, uptr ip);
int fnhook_hash_add(fnhook_hash* hash, uptr ip);
void fnhook_hash_remove(fnhook_hash* hash, fnhook_hash_entry* entry);
fnhook_hash* fnhook_hash_alloc(int bits);
fnhook_hash* fnhook_hash_copy(const fnhook_hash* hash);
void fnhook_hash_clear(fnhook_hash* hash);
void fnhook_hash_free(fnhook_hash* hash);
void fnhook_hash_free_deferred(fnhook_hash* hash);
int fnhook_hash_move(fnhook_ops* ops, int filter_side, fnhook_hash** slot, fnhook_hash* working);

// The name of the function at `ip` and its module's name (null for the kernel), or null.
// A seam so tests can stand a small table in for the kernel's.
extern const char* (*fnhook_symbol_of)(uptr ip, char* buf, const char** module);

int fnhook_hash_match_records(fnhook_hash* hash, char* pattern, int length, const char* module, int negate);
int fnhook_set_filter(fnhook_ops* ops, const char* pattern, s32 length, int reset, int filter);
int fnhook_set_shared_filter(const char* pattern, s32 length, int reset);
int fnhook_set_shared_notrace(const char* pattern, s32 length, int reset);

// Function probes.
struct text_iterator;
struct fnhook_probe_ops {
    void (*probe)(uptr ip, uptr parent_ip, void** data);
    int (*init)(fnhook_probe_ops* kind, uptr ip, void** data);
    void (*free)(fnhook_probe_ops* kind, uptr ip, void** data);
    int (*print)(text_iterator* it, uptr ip, fnhook_probe_ops* kind, void* data);
};

struct fnhook_probe_entry {
    fnhook_probe_entry* next;
    fnhook_probe_entry** pprev;
    fnhook_probe_ops* kind;
    u32 flags;
    uptr ip;
    void* data;
    rcu_callback_head rcu;
};

constexpr int fnhook_probe_hash_bits = 7;
extern fnhook_probe_entry* fnhook_probe_hash[1 << fnhook_probe_hash_bits];
extern fnhook_ops fnhook_probe_record;
extern int fnhook_probe_registered;

int fnhook_probe_register(const char* pattern, fnhook_probe_ops* kind, void* data);
void fnhook_probe_unregister(const char* pattern, fnhook_probe_ops* kind, void* data, int mode);
void fnhook_probe_dispatch(uptr ip, uptr parent_ip, fnhook_ops*);

// Commands: "pattern:command[:parameter]".
constexpr char fnhook_command_separator = ':';
struct fnhook_command {
    fnhook_command* next;
    const char* name;
    int (*func)(fnhook_hash* hash, char* pattern, char* command, char* parameter, int enable);
};
int fnhook_command_register(fnhook_command* command);
int fnhook_command_unregister(fnhook_command* command);
// The built-in module command ("mod") on the command list.
int fnhook_filter_init();
int fnhook_module_command(fnhook_hash* hash, char* pattern, char* command, char* parameter, int enable);

// One complete word of a filter file (pattern, or pattern with a command) applied to the working
// hash: 0, or a negative error. The word is edited in place.
int fnhook_filter_word_apply(fnhook_hash* working, char* word, int length, int enable);

// Listings of the call sites (one iterator per open file), in a view: 0 every site, or the bits.
enum : u32 {
    fnhook_view_filter = 0x1,
    fnhook_view_notrace = 0x2,
    fnhook_view_all_marker = 0x4,
    fnhook_view_probes = 0x8,
    fnhook_view_in_probes = 0x10,
    fnhook_view_referenced = 0x20,
};
struct fnhook_listing_iter {
    u64 position;
    fnhook_record_page* group;
    int index;
    int bucket;
    fnhook_probe_entry* probe;
    u32 view;
    bool started, has;
};
struct open_file;
struct direntry;
struct text_iterator_ops;
extern const text_iterator_ops fnhook_listing_ops;   // private data: a fnhook_listing_iter
extern const text_iterator_ops graph_filter_listing_ops;
int fnhook_listing_open(open_file* file, u32 view);
int fnhook_listing_files_create(direntry* top);
// The graph filter file: truncation at open empties the filter; a write takes one word.
int graph_filter_file_open(open_file* file);
long graph_filter_write(const char* user_buffer, u32 count, s64* position);

// Filter files of the shared record: one iterator per open file.
struct fnhook_filter_file;
fnhook_filter_file* fnhook_filter_file_open(int filter, int truncate, long* error);
long fnhook_filter_write(fnhook_filter_file* file, const char* user_buffer, u32 count, s64* position);
int fnhook_filter_file_release(fnhook_filter_file* file);
// The filter files in the tracing directory (made with the trace core's files).
int fnhook_files_create();

#if !KERN_IMAGE
// Host tests: every list, hash, record group and switch back to its first state.
void fnhook_forget();
void fnhook_sites_forget();
void fnhook_filter_forget();
#endif

}  // namespace kern
