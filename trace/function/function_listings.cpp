// Listings of the call sites: every traceable function, the ones some client references (with
// the count), a record's filter or no-trace list followed by the function probes, and the
// graph filter's functions. A listing keeps its place (site group, record, probe bucket) so a
// long one is read in pieces without starting over.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/trace_files.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Where the walk is: a record of a site group, or a probe entry, or the all-functions line.
bool record_wanted(const fnhook_listing_iter* li, const fnhook_record* rec) {
    if (li->view & fnhook_view_filter) return fnhook_hash_lookup(fnhook_shared_ops.filter_hash, rec->site);
    if (li->view & fnhook_view_notrace) return fnhook_hash_lookup(fnhook_shared_ops.notrace_hash, rec->site);
    if (li->view & fnhook_view_referenced) return rec->flags & fnhook_count_mask;
    return true;
}

bool probe_step(fnhook_listing_iter* li) {
    if (li->probe && li->probe->next) {
        li->probe = li->probe->next;
        return true;
    }
    for (int b = li->probe ? li->bucket + 1 : li->bucket; b < (1 << fnhook_probe_hash_bits); b++)
        if (fnhook_probe_hash[b]) {
            li->bucket = b;
            li->probe = fnhook_probe_hash[b];
            return true;
        }
    li->bucket = 1 << fnhook_probe_hash_bits;
    li->probe = nullptr;
    return false;
}

// Moves to the next element to show; false at the end.
bool step(fnhook_listing_iter* li) {
    if (!(li->view & fnhook_view_in_probes)) {
        for (;;) {
            if (li->group && ++li->index >= li->group->used) {
                li->group = li->group->next;
                li->index = 0;
                while (li->group && !li->group->used) li->group = li->group->next;
            }
            if (!li->group) break;
            if (record_wanted(li, &li->group->records[li->index])) return true;
        }
        if (!(li->view & fnhook_view_probes)) return false;
        li->view |= fnhook_view_in_probes;
        li->bucket = 0;
        li->probe = nullptr;
    }
    return probe_step(li);
}

void restart(fnhook_listing_iter* li) {
    li->view &= ~(fnhook_view_in_probes | fnhook_view_all_marker);
    li->position = 0;
    li->probe = nullptr;
    li->bucket = 0;
    li->group = fnhook_pages_start;
    li->index = -1;
    if ((li->view & fnhook_view_filter) && fnhook_hash_empty(fnhook_shared_ops.filter_hash)) {
        // The one line that says every function is traced; the probes follow it.
        li->view |= fnhook_view_all_marker;
        li->group = nullptr;
        li->has = true;
        return;
    }
    while (li->group && !li->group->used) li->group = li->group->next;
    li->has = step(li);
}

// The next element (the all-functions line is followed only by the probes).
void advance(fnhook_listing_iter* li) {
    if (li->view & fnhook_view_all_marker) {
        li->view = (li->view & ~fnhook_view_all_marker) | fnhook_view_in_probes;
        li->has = (li->view & fnhook_view_probes) && probe_step(li);
    } else if ((li->view & fnhook_view_in_probes) && !(li->view & fnhook_view_probes)) {
        li->has = false;
    } else {
        li->has = step(li);
    }
    li->position++;
}

void* listing_start(text_iterator* it, u64* position) {
    auto* li = static_cast<fnhook_listing_iter*>(it->private_data);
    mutex_acquire(&fnhook_mutex);
    if (fnhook_is_dead()) return nullptr;
    if (!li->started || *position < li->position) {
        li->started = true;
        restart(li);
    }
    while (li->has && li->position < *position) advance(li);
    return li->has && li->position == *position ? li : nullptr;
}

void* listing_next(text_iterator* it, void*, u64* position) {
    auto* li = static_cast<fnhook_listing_iter*>(it->private_data);
    advance(li);
    *position = li->position;
    return li->has ? li : nullptr;
}

void listing_stop(text_iterator*, void*) { mutex_release(&fnhook_mutex); }

int name_of(uptr ip, char* name, const char** sym) {
    const char* module = nullptr;
    *sym = fnhook_symbol_of(ip, name, &module);
    if (!*sym) {
        snprintf(name, 128, "%#lx", static_cast<unsigned long>(ip));
        *sym = name;
    }
    return 0;
}

int listing_show(text_iterator* it, void*) {
    auto* li = static_cast<fnhook_listing_iter*>(it->private_data);
    char name[128];
    const char* sym;
    if (li->view & fnhook_view_all_marker) return text_puts(it, "#### all functions enabled ####\n");
    if (li->view & fnhook_view_in_probes) {
        fnhook_probe_entry* e = li->probe;
        if (!e || !e->kind) {
            KERN_WARN_ONCE_IF(true);
            return -eio;
        }
        if (e->kind->print) return e->kind->print(it, e->ip, e->kind, e->data);
        name_of(e->ip, name, &sym);
        text_printf(it, "%s%c", sym, fnhook_command_separator);
        char probe_name[128];
        name_of(uptr(e->kind->probe), probe_name, &sym);
        text_puts(it, sym);
        if (e->data) text_printf(it, "%c%p", fnhook_command_separator, e->data);
        return text_putc(it, '\n');
    }
    const fnhook_record* rec = &li->group->records[li->index];
    name_of(rec->site, name, &sym);
    if (li->view & fnhook_view_referenced) return text_printf(it, "%s (%u)\n", sym, rec->flags & fnhook_count_mask);
    return text_printf(it, "%s\n", sym);
}

// ---- the graph filter's listing: the functions, or the all-functions line when off ----

void* graph_listing_start(text_iterator*, u64* position) {
    mutex_acquire(&graph_filter_mutex);
    if (!graph_filter_on) return *position == 0 ? text_start_token() : nullptr;
    return *position < u64(graph_filter_count) ? &graph_filter_functions[*position] : nullptr;
}
void* graph_listing_next(text_iterator*, void*, u64* position) {
    ++*position;
    if (!graph_filter_on) return nullptr;
    return *position < u64(graph_filter_count) ? &graph_filter_functions[*position] : nullptr;
}
void graph_listing_stop(text_iterator*, void*) { mutex_release(&graph_filter_mutex); }
int graph_listing_show(text_iterator* it, void* record) {
    if (record == text_start_token()) return text_puts(it, "#### all functions enabled ####\n");
    char name[128];
    const char* sym;
    name_of(*static_cast<uptr*>(record), name, &sym);
    return text_printf(it, "%s\n", sym);
}

}  // namespace

const text_iterator_ops fnhook_listing_ops = {listing_start, listing_stop, listing_next, listing_show};
const text_iterator_ops graph_filter_listing_ops = {graph_listing_start, graph_listing_stop, graph_listing_next,
                                                    graph_listing_show};

int fnhook_listing_open(open_file* file, u32 view) {
    if (fnhook_is_dead()) return -enodev;
    auto* li = static_cast<fnhook_listing_iter*>(text_open_private_alloc(file, &fnhook_listing_ops, sizeof(fnhook_listing_iter)));
    if (!li) return -enomem;
    li->view = view;
    return 0;
}

// ---- the graph filter file ----

int graph_filter_file_open(open_file* file) {
    if (fnhook_is_dead()) return -enodev;
    if ((file->mode & file_mode_write) && (file->status_flags & open_truncate)) {
        mutex_acquire(&graph_filter_mutex);
        __atomic_store_n(&graph_filter_on, 0, __ATOMIC_RELEASE);
        graph_filter_count = 0;
        for (uptr& f : graph_filter_functions) f = 0;
        mutex_release(&graph_filter_mutex);
    }
    if (file->mode & file_mode_read) return text_open(file, &graph_filter_listing_ops);
    return 0;
}

long graph_filter_write(const char* user_buffer, u32 count, s64* position) {
    if (!count) return 0;
    mutex_acquire(&graph_filter_mutex);
    trace_parser parser;
    long r = -enomem;
    if (!trace_parser_init(&parser, 227)) {
        r = trace_parser_get(&parser, user_buffer, count, position);
        if (r > 0 && trace_parser_loaded(&parser) && !trace_parser_cont(&parser)) {
            parser.buffer[parser.idx] = 0;
            if (int e = graph_filter_set(parser.buffer, int(parser.idx))) r = e;
        }
        if (r > 0) *position += r;
        trace_parser_free(&parser);
    }
    mutex_release(&graph_filter_mutex);
    return r;
}

namespace {

int available_open(inode_record*, open_file* file) { return fnhook_listing_open(file, 0); }
int enabled_open(inode_record*, open_file* file) { return fnhook_listing_open(file, fnhook_view_referenced); }
int graph_file_open(inode_record*, open_file* file) { return graph_filter_file_open(file); }
long graph_file_write(open_file*, const char* user_buffer, u32 count, s64* position) {
    return graph_filter_write(user_buffer, count, position);
}
long graph_file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (!(file->mode & file_mode_read)) return -ebadf;
    return text_read(file, user_buffer, count, position);
}
int graph_file_release(inode_record* inode, open_file* file) {
    return (file->mode & file_mode_read) ? text_release(inode, file) : 0;
}

const file_ops available_file_ops = {.seek = text_seek, .read = text_read, .open = available_open,
                                     .release = text_release_private};
const file_ops enabled_file_ops = {.seek = text_seek, .read = text_read, .open = enabled_open,
                                   .release = text_release_private};
const file_ops graph_filter_file_ops = {.read = graph_file_read, .write = graph_file_write, .open = graph_file_open,
                                        .release = graph_file_release};

}  // namespace

int fnhook_listing_files_create(direntry* top) {
    struct {
        const char* name;
        u16 mode;
        const file_ops* ops;
    } files[] = {
        {"available_filter_functions", 0444, &available_file_ops},
        {"enabled_functions", 0444, &enabled_file_ops},
        {"set_graph_function", 0644, &graph_filter_file_ops},
        {"set_function_pid", 0644, &fnhook_pid_file_ops},
    };
    for (auto& f : files)
        if (is_err_or_null(debug_fs_file_create(f.name, f.mode, top, nullptr, f.ops))) return -enomem;
    return 0;
}

}  // namespace kern
