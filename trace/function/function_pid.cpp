// The pid filter: tasks whose trace-control word has the pid bit are the only ones the shared
// record's tracers see while the list is not empty. The list holds a reference to each
// selected process id; pid 0 stands for the idle tasks of the online CPUs.
#include "base/lib/format.h"
#include "base/lib/list.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "trace/function/fnhook.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Keeps the set of process ids chosen for tracing and serves it as a text file. A write parses one
// number, takes the id record, links it in and marks its task, while a read lists the entries and
// an open for writing with truncation empties the list. List, marks and the choice of tracer call
// change together under fnhook_mutex. Each change ends in callers_update, after the list has its
// new state.
list_node fnhook_pid_list = {&fnhook_pid_list, &fnhook_pid_list};

namespace {

struct fnhook_pid_entry {
    list_node link;
    process_id_record* id;
};
static_assert(sizeof(void*) != 4 || sizeof(fnhook_pid_entry) == 12);

// Releases the mutex on every way out, so the early returns in fnhook_pid_filter_add need no
// cleanup of their own.
struct fnhook_mutex_hold {
    fnhook_mutex_hold() { mutex_acquire(&fnhook_mutex); }
    ~fnhook_mutex_hold() { mutex_release(&fnhook_mutex); }
};

// Sets or clears the pid bit atomically, so changes made to other bits of the same word at that
// moment are not lost. An id without a task is passed over.
void id_mark(process_id_record* id, bool on) {
    auto mark = [on](task_record* t) {
        if (!t) return;
        if (on) __atomic_or_fetch(&t->trace_state, fnhook_trace_state_pid, __ATOMIC_RELAXED);
        else __atomic_and_fetch(&t->trace_state, ~fnhook_trace_state_pid, __ATOMIC_RELAXED);
    };
    if (id == &initial_id_record) {
        // The idle tasks share one id record, so they are reached through the run queues. An
        // online word of 0b101 marks those of CPUs 0 and 2.
        for (int cpu = 0; cpu < max_cpus; cpu++)
            if (cpu_online_word & (1u << cpu)) mark(cpu_run_queue(cpu)->idle_thread);
        return;
    }
    // The lookup and the use of the task it returns stay inside one read section.
    rcu_reader_enter();
    mark(id_record_first_task(id, id_link_task));
    rcu_reader_exit();
}

// The tracer call follows the list: the pid filter goes in front of the shared record's
// function, or comes out again.
void callers_update() {
    // With the stub as current function there is no tracer call to choose.
    if (fnhook_current_function == fnhook_stub) return;
    fnhook_ops_caller_select();
    fnhook_startup_enable(0);
}

}  // namespace

int fnhook_pid_filter_add(process_id_record* id) {
    fnhook_mutex_hold hold;
    // A duplicate counts as success and takes no second reference, so an id has at most one entry.
    for (list_node* n = fnhook_pid_list.next; n != &fnhook_pid_list; n = n->next)
        if (container_of(n, fnhook_pid_entry, link)->id == id) return 0;
    auto* e = static_cast<fnhook_pid_entry*>(sized_alloc(sizeof(fnhook_pid_entry), alloc_kernel));
    if (!e) return -enomem;
    // The list takes its own reference, which lets the caller drop the one it came with.
    e->id = id_record_get(id);
    list_add(&e->link, &fnhook_pid_list);
    id_mark(id, true);
    callers_update();
    return 0;
}

void fnhook_pid_filter_clear() {
    fnhook_mutex_hold hold;
    while (!list_empty(&fnhook_pid_list)) {
        auto* e = container_of(fnhook_pid_list.next, fnhook_pid_entry, link);
        // The bit comes off while the list's reference still holds the record, since the put below
        // may drop the last one.
        id_mark(e->id, false);
        if (e->id != &initial_id_record) id_record_put(e->id);
        list_del(&e->link);
        object_free(e);
    }
    callers_update();
}

long fnhook_pid_file_write(const char* user_buffer, u32 count, s64* position) {
    char text[64];
    // At most 63 bytes are taken, which leaves room for the terminator.
    if (count >= sizeof text) return -einval;
    if (copy_from_user_space(text, user_buffer, count)) return -efault;
    text[count] = 0;
    char* s = skip_blanks(text);
    // Cuts blanks from the end backwards, stopping at the start of the text: "  12 " becomes "12".
    for (char* end = s + strlen(s); end > s && is_blank(end[-1]);) *--end = 0;
    if (!*s) return 1;
    s32 pid;
    if (int err = parse_int32(s, 10, &pid)) return err;
    // A nonzero pid arrives with a reference that is dropped below whether or not the add
    // succeeded; pid 0 borrows the static record and drops nothing.
    process_id_record* id = pid ? id_record_get_by_number(pid) : &initial_id_record;
    if (!id) return -einval;
    int err = fnhook_pid_filter_add(id);
    if (pid) id_record_put(id);
    if (err) return err;
    *position += count;
    return long(count);
}

namespace {

// The listing: with an empty list one line saying so.
void* pid_start(text_iterator*, u64* position) {
    // Stays held until pid_stop, also when null is returned, so each start needs its stop.
    mutex_acquire(&fnhook_mutex);
    if (list_empty(&fnhook_pid_list)) return *position == 0 ? text_start_token() : nullptr;
    // The position is an index into the list: position 2 passes two entries and returns the third,
    // and a position past the end gives null.
    u64 i = 0;
    for (list_node* n = fnhook_pid_list.next; n != &fnhook_pid_list; n = n->next)
        if (i++ == *position) return n;
    return nullptr;
}
void* pid_next(text_iterator*, void* record, u64* position) {
    // Advances at the end too, so a later start there finds nothing instead of repeating the last
    // entry.
    ++*position;
    // The token is not a list node and must be sorted out before the cast.
    if (record == text_start_token()) return nullptr;
    list_node* n = static_cast<list_node*>(record)->next;
    return n == &fnhook_pid_list ? nullptr : n;
}
void pid_stop(text_iterator*, void*) { mutex_release(&fnhook_mutex); }
int pid_show(text_iterator* it, void* record) {
    if (record == text_start_token()) return text_puts(it, "no pid\n");
    process_id_record* id = container_of(static_cast<list_node*>(record), fnhook_pid_entry, link)->id;
    if (id == &initial_id_record) return text_puts(it, "idle\n");
    // The number is the one valid in the reader's own pid namespace.
    return text_printf(it, "%d\n", id_record_number_ns(id, task_id_namespace(current_task())));
}
const text_iterator_ops pid_listing_ops = {pid_start, pid_stop, pid_next, pid_show};

int pid_file_open(inode_record*, open_file* file) {
    if (fnhook_is_dead()) return -enodev;
    if ((file->mode & file_mode_write) && (file->status_flags & open_truncate)) fnhook_pid_filter_clear();
    // Only readers get a text iterator, so the read and release operations test the same mode bit.
    if (file->mode & file_mode_read) return text_open(file, &pid_listing_ops);
    return 0;
}
long pid_file_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    return fnhook_pid_file_write(user_buffer, count, position);
}
long pid_file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (!(file->mode & file_mode_read)) return -ebadf;
    return text_read(file, user_buffer, count, position);
}
int pid_file_release(inode_record* inode, open_file* file) {
    return (file->mode & file_mode_read) ? text_release(inode, file) : 0;
}

}  // namespace

const file_ops fnhook_pid_file_ops = {.read = pid_file_read, .write = pid_file_write, .open = pid_file_open,
                                      .release = pid_file_release};

}  // namespace kern
