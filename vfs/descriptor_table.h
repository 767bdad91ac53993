#pragma once
// A task's open-files table (least record: the sharing count only, until descriptors and
// open files are kept in it).
#include "base/types.h"

namespace kern {

struct task_record;

struct descriptor_table {
    s32 count;   // atomic: tasks sharing the table
};

extern descriptor_table initial_descriptor_table;

// A private copy of old with count 1, or an error value.
descriptor_table* fd_table_dup(descriptor_table* old);
// Drops a use; the last one frees the table (never the initial one).
void files_table_put(descriptor_table* table);
// The task's table with a use taken, or null.
descriptor_table* task_files_get(task_record* task);
// Installs a new table in the running task and drops the old one.
void files_table_replace(descriptor_table* table);
// Detaches the task's table and drops it.
void task_files_exit(task_record* task);

}  // namespace kern
