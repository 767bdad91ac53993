// Installing and removing events: the events directory, one directory per system, one per
// event with its four files, and the modules' events on the module notifier.
//
// A failed installation takes back everything it made (files, directory, the system's count),
// so that nothing is left pointing at a desc that is not listed.
#include <initializer_list>

#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "base/init_calls.h"
#include "sched/waits/notifier.h"
#include "services/module.h"
#include "services/module_record.h"
#include "trace/event_filter.h"
#include "trace/events/event_framework.h"
#include "trace/events/event_internal.h"
#include "trace/trace_core.h"
#include "trace/trace_files.h"
#include "trace/trace_output.h"

// The linker supplies these bounds of the trace_events section. Being weak, they resolve to null
// instead of failing the link when no built-in event put a pointer there; trace_events_start
// checks for that.
extern "C" kern::trace_event_desc* const __start_trace_events[] __attribute__((weak));
extern "C" kern::trace_event_desc* const __stop_trace_events[] __attribute__((weak));

namespace kern {

namespace {

direntry* events_root;
trace_event_desc* const* builtin_start;
trace_event_desc* const* builtin_end;
// Selects the table given to trace_events_builtin_set in place of the section's bounds.
bool builtin_set;

// The modules that have events, for their going notice.
struct module_event_files {
    list_node link;
    module_record* module;
};
list_node module_event_files_list = KERN_LIST_HEAD_INIT(module_event_files_list);

// Finds only systems that still have events, since system_count_drop unlists a record with its
// last one. A record kept alive by an open file is therefore not reused; the name gets a new one.
event_system_record* system_find(const char* name) {
    list_for_each_entry(s, &event_system_list, event_system_record, link) if (strcmp(s->name, name) == 0) return s;
    return nullptr;
}

// Error pointers are turned into null, so callers need a single test. A failure is logged but does
// not stop an event's installation, which goes on without that file.
direntry* file_add(const char* name, u16 mode, direntry* parent, void* data, const file_ops* ops) {
    direntry* d = debug_fs_file_create(name, mode, parent, data, ops);
    if (is_err_or_null(d)) {
        log_printf(KERN_WARNING "trace: could not create event file '%s'\n", name);
        return nullptr;
    }
    return d;
}

// The parent directory of an event of a named system, making the system's record, directory
// and files on first use. A system that cannot be had puts the event under the events
// directory; *system is the record whose count was raised, or null.
direntry* system_dir_get(const char* name, event_system_record** system) {
    *system = nullptr;
    if (event_system_record* s = system_find(name)) {
        // Counts the event being installed; if its installation fails later, the undo path takes
        // the count back through system_count_drop.
        s->event_count++;
        *system = s;
        return s->directory;
    }
    auto* s = static_cast<event_system_record*>(sized_alloc(sizeof(event_system_record), alloc_kernel | alloc_zero));
    if (!s) {
        log_printf(KERN_WARNING "trace: no memory for system %s\n", name);
        return events_root;
    }
    direntry* dir = debug_fs_dir_create(name, events_root);
    // The record needs its own copy because an open system file can keep it alive after the module
    // that supplied the name has gone.
    char* copy = is_err_or_null(dir) ? nullptr : string_duplicate(name, alloc_kernel);
    if (!copy) {
        log_printf(KERN_WARNING "trace: could not make the directory of system %s\n", name);
        if (!is_err_or_null(dir)) debug_fs_remove(dir);
        object_free(s);
        return events_root;
    }
    s->name = copy;
    s->directory = dir;
    // The two counts have different jobs. event_count is the number of installed events and
    // decides how long the directory and the list entry last; reference_count is one for being
    // listed plus one for each open system file, and decides when the memory is freed.
    s->event_count = 1;
    s->reference_count = 1;
    list_add(&s->link, &event_system_list);
    s->filter = static_cast<event_filter*>(sized_alloc(sizeof(event_filter), alloc_kernel | alloc_zero));
    if (!s->filter) {
        log_printf(KERN_WARNING "trace: no filter for system %s\n", name);
    } else {
        // Without its file the filter could not be reached from the system's directory, so it is
        // freed and the pointer cleared.
        if (!file_add("filter", 0644, dir, s, &system_filter_fops)) {
            object_free(s->filter);
            s->filter = nullptr;
        }
        file_add("enable", 0644, dir, s, &system_enable_fops);
    }
    *system = s;
    return dir;
}

// An event's or a system's directory with the files the framework puts there.
void dir_remove(direntry* dir) {
    // The names cover both kinds of directory. A system has at most enable and filter, and an
    // event may lack some of the four, so names without a file are passed as well. The files go
    // before the directory that holds them.
    for (const char* name : {"enable", "id", "filter", "format"}) debug_fs_remove_named(dir, name);
    debug_fs_remove(dir);
}

void system_count_drop(event_system_record* s) {
    // With two events, the first removal stops here at 1 and the second goes on to take the
    // directory away.
    if (--s->event_count > 0) return;
    dir_remove(s->directory);
    s->directory = nullptr;
    list_del(&s->link);
    // Drops the reference held for being listed. It comes last because it may free the record,
    // unless an open system file still holds it.
    event_system_put(s);
}

}  // namespace

direntry* events_root_dir_get() {
    // The directory is made once and remembered. A failed attempt leaves events_root null, so the
    // next call tries again.
    if (events_root) return events_root;
    direntry* top = trace_top_dir_get();
    direntry* d = top ? debug_fs_dir_create("events", top) : nullptr;
    if (is_err_or_null(d)) {
        log_printf(KERN_WARNING "trace: could not create the events directory\n");
        return nullptr;
    }
    events_root = d;
    // Null data makes this the enable file for all systems, which system_open lets through without
    // taking a reference.
    file_add("enable", 0644, d, nullptr, &system_enable_fops);
    file_add("enabled_events", 0644, d, nullptr, &event_set_fops);
    file_add("all_events", 0444, d, nullptr, &event_available_fops);
    return events_root;
}

void event_system_put(event_system_record* s) {
    if (s->reference_count == 0) {
        static bool warned;
        if (!warned) log_printf(KERN_WARNING "trace: system %s put once too often\n", s->name);
        warned = true;
        s->reference_count = -1;
        return;
    }
    if (--s->reference_count != 0) return;
    event_filter_free(s->filter);
    object_free(s->name);
    object_free(s);
}

int event_output_type_register(trace_event_desc* desc) {
    return trace_event_type_register(&desc->output) ? 0 : -19;
}

int trace_event_dir_create(trace_event_desc* desc, module_record* module, const file_ops* id_ops,
                           const file_ops* enable_ops, const file_ops* filter_ops, const file_ops* format_ops) {
    if (!desc->name) return -22;
    trace_event_family* c = desc->family;
    if (!c) return -22;
    // A null next pointer means that the class's list was never set up. Initialising it again for
    // a later event of the same class would lose the fields already recorded.
    if (!c->fields.next) list_init(&c->fields);
    if (c->raw_init) {
        int err = c->raw_init(desc);
        // This one error is passed on without a warning; other negative results are logged.
        if (err == -38) return err;
        if (err < 0) {
            log_printf(KERN_WARNING "trace: could not prepare event %s\n", desc->name);
            return err;
        }
    }
    if (!events_root_dir_get()) {
        // raw_init may already have registered the record type, so this early exit must take it
        // back too. A non-null hash_pprev shows that the type is in the hash.
        if (desc->output.functions && desc->output.hash_pprev) trace_event_type_unregister(&desc->output);
        desc->output.type = 0;
        return -2;
    }
    // trace_events_module_going finds a module's events by this pointer; built-in events have
    // null.
    desc->module = module;
    event_system_record* system = nullptr;
    // Events of the default system sit directly under the events directory and leave system null,
    // so the undo path has no count to drop for them.
    direntry* parent = event_in_default_system(desc) ? events_root : system_dir_get(c->system, &system);
    // Zeroed so that the undo path can walk all four slots from whichever step failed.
    direntry* made[4] = {};
    int err = 0;
    direntry* dir = debug_fs_dir_create(desc->name, parent);
    if (is_err_or_null(dir)) {
        log_printf(KERN_WARNING "trace: could not create the directory of event %s\n", desc->name);
        dir = nullptr;
        err = -1;
        goto undo;
    }
    desc->directory = dir;
    if (c->registration && !(desc->flags & trace_event_flag_no_enable))
        made[0] = file_add("enable", 0644, dir, desc, enable_ops);
    if (desc->output.type && c->registration) made[1] = file_add("id", 0444, dir, desc, id_ops);
    // Fields belong to the class, so a second event of the same class finds the list filled and
    // does not declare them again.
    if (list_empty(trace_event_fields(desc)) && c->fields_declare) {
        err = c->fields_declare(desc);
        if (err < 0) {
            log_printf(KERN_WARNING "trace: could not declare the fields of event %s\n", desc->name);
            // Some fields may have been added before the error. Left in place, they would make the
            // list look complete to the next event of the class.
            event_fields_free(trace_event_fields(desc));
            goto undo;
        }
        err = 0;
    }
    made[2] = file_add("filter", 0644, dir, desc, filter_ops);
    made[3] = file_add("format", 0444, dir, desc, format_ops);
    // Listed only after the last step that can fail, so the undo path never has to unlink the
    // desc.
    list_add(&desc->link, &trace_event_list);
    return 0;
undo:
    for (direntry* f : made)
        if (f) debug_fs_remove(f);
    if (dir) debug_fs_remove(dir);
    desc->directory = nullptr;
    desc->module = nullptr;
    // Comes after the event's own directory is gone, because dropping the last count removes the
    // system directory around it.
    if (system) system_count_drop(system);
    // Nor may the record type stay registered: its printer would outlive a module's memory.
    if (desc->output.functions && desc->output.hash_pprev) trace_event_type_unregister(&desc->output);
    desc->output.type = 0;
    return err;
}

void trace_event_remove(trace_event_desc* desc) {
    // Disabled first, so that the class's callback is told to detach the event before its record
    // type, fields and filter are taken away.
    trace_event_enable_set(desc, 0);
    if (desc->output.functions) trace_event_type_unregister(&desc->output);
    desc->output.type = 0;   // a new installation asks for a fresh id
    if (desc->directory) dir_remove(desc->directory);
    desc->directory = nullptr;
    list_del(&desc->link);
    event_fields_free(trace_event_fields(desc));
    event_filter_destroy(desc);
    // Mirrors the count raised by system_dir_get, which events of the default system never go
    // through.
    if (!event_in_default_system(desc))
        if (event_system_record* s = system_find(trace_event_system(desc))) system_count_drop(s);
}

int trace_event_add(trace_event_desc* desc) {
    event_mutex_hold hold;
    return trace_event_dir_create(desc, nullptr, &event_id_fops, &event_enable_fops, &event_filter_fops,
                                  &event_format_fops);
}

void trace_event_delete(trace_event_desc* desc) {
    event_mutex_hold hold;
    trace_event_remove(desc);
}

void trace_events_module_coming(module_record* module, trace_event_desc* const* descs, u32 count) {
    if (!count) return;
    event_mutex_hold hold;
    auto* m = static_cast<module_event_files*>(sized_alloc(sizeof(module_event_files), alloc_kernel | alloc_zero));
    if (!m) return;
    m->module = module;
    list_add(&m->link, &module_event_files_list);
    // Results are not collected: an event that cannot be installed does not keep the module's
    // others out.
    for (u32 i = 0; i < count; i++)
        trace_event_dir_create(descs[i], module, &event_id_fops, &event_enable_fops, &event_filter_fops,
                               &event_format_fops);
}

void trace_events_module_going(module_record* module) {
    event_mutex_hold hold;
    // Limits the buffer reset below to modules that really had events, so unloading any other
    // module leaves the recorded trace alone.
    bool removed = false;
    // The safe form of the walk is needed because trace_event_remove unlinks the current entry.
    list_for_each_entry_safe(e, tmp, &trace_event_list, trace_event_desc, link) {
        if (e->module != module) continue;
        trace_event_remove(e);
        removed = true;
    }
    list_for_each_entry(m, &module_event_files_list, module_event_files, link) {
        if (m->module != module) continue;
        list_del(&m->link);
        object_free(m);
        // Leaving at once is what permits the plain walk here: the entry just freed is not read
        // again for its next pointer.
        break;
    }
    // No record of a vanished type may stay behind for a reader to print.
    if (removed) trace_reset_online_cpus(&trace_global);
}

int trace_events_install(notify_block*, unsigned long state, void* data) {
    auto* module = static_cast<module_record*>(data);
    if (state == module_event_coming) {
        if (module && module->trace_event_count)
            trace_events_module_coming(module, reinterpret_cast<trace_event_desc* const*>(module->trace_events),
                                       module->trace_event_count);
    } else if (state == module_event_going) {
        trace_events_module_going(module);
    }
    return 0;
}

namespace {

int trace_events_module_hook_add() {
    // Static because the notifier chain keeps using the block after this function returns.
    static notify_block block = {trace_events_install, nullptr, 0};
    return module_notifier_register(&block);
}
KERN_INIT_CALL(trace_events_module_hook_add);

}  // namespace

int trace_events_start() {
    trace_event_desc* const* start = builtin_set ? builtin_start : __start_trace_events;
    // With no section both bounds are null, and the loop below does not run.
    trace_event_desc* const* end = builtin_set ? builtin_end : (__start_trace_events ? __stop_trace_events : nullptr);
    event_mutex_hold hold;
    if (!events_root_dir_get()) return -2;
    for (trace_event_desc* const* p = start; p && p < end; p++)
        trace_event_dir_create(*p, nullptr, &event_id_fops, &event_enable_fops, &event_filter_fops,
                               &event_format_fops);
    return 0;
}

#if !KERN_IMAGE
void trace_events_builtin_set(trace_event_desc* const* start, trace_event_desc* const* end) {
    builtin_start = start;
    builtin_end = end;
    // Passing a null start goes back to the section's bounds.
    builtin_set = start != nullptr;
}

void trace_events_forget() {
    // The debug file system's instance is forgotten with its entries; only the lists here go.
    list_for_each_entry_safe(e, tmp, &trace_event_list, trace_event_desc, link) {
        // Disabling comes first here too, so no probe or command-name user is carried over into
        // the next test.
        trace_event_enable_set(e, 0);
        if (e->output.functions) trace_event_type_unregister(&e->output);
        e->output.type = 0;
        list_del(&e->link);
        event_fields_free(trace_event_fields(e));
        event_filter_destroy(e);
        e->directory = nullptr;
    }
    // Records are freed whatever their reference count, so no system file may still be open when
    // this is called.
    list_for_each_entry_safe(s, st, &event_system_list, event_system_record, link) {
        list_del(&s->link);
        event_filter_free(s->filter);
        object_free(s->name);
        object_free(s);
    }
    list_for_each_entry_safe(m, mt, &module_event_files_list, module_event_files, link) {
        list_del(&m->link);
        object_free(m);
    }
    // Makes the next events_root_dir_get create the directory and its files afresh.
    events_root = nullptr;
}
#endif

}  // namespace kern
