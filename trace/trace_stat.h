#pragma once
// Statistics files: a provider's entries, snapshotted into a sorted tree when its file is
// opened and shown in order (largest first by the provider's compare).
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct text_iterator;
struct direntry;

struct stat_tracer_ops {
    const char* name;
    void* (*stat_start)();
    void* (*stat_next)(void* entry, int index);
    int (*stat_cmp)(void* a, void* b);
    int (*stat_show)(text_iterator* it, void* entry);
    void (*stat_release)(void* entry);
    int (*stat_headers)(text_iterator* it);
};

struct stat_file_record {
    list_node link;
    stat_tracer_ops* ts;
    rbtree_root stat_root;
    sleeping_mutex stat_mutex;
    direntry* file;
};

int stat_compare_default(void* a, void* b);
int statistics_tracer_add(stat_tracer_ops* trace);
void statistics_tracer_remove(stat_tracer_ops* trace);
// The snapshot an open file takes (also the test entry): 0 or -12.
int stat_snapshot_take(stat_file_record* session);
void stat_snapshot_free(stat_file_record* session);

#if !KERN_IMAGE
// Host tests: the registrations and the directory of a torn-down file tree forgotten.
void stat_files_forget();
#endif

}  // namespace kern
