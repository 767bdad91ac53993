#pragma once
// Handles and the running transaction: open and close (nesting within a task, batching of
// synchronous closes), credits, renewal, and the updates lock that keeps handles out.
#include "extfs/journal/journal1_records.h"

namespace kern {

journal1_handle* journal1_handle_open(journal1_journal* j, s32 credits);  // or -30, -12, -28
int journal1_handle_begin(journal1_journal* j, journal1_handle* h, s32 credits);
int journal1_handle_close(journal1_handle* h);             // 0, -5 or the commit wait's error
int journal1_credits_add(journal1_handle* h, s32 n);       // 0 granted, 1 not possible, -5
int journal1_handle_renew(journal1_handle* h, s32 n);
int journal1_sync_commit(journal1_journal* j);
void journal1_updates_lock(journal1_journal* j);
void journal1_updates_unlock(journal1_journal* j);

inline bool journal1_handle_is_aborted(const journal1_handle* h) {
    return (h->flags & j1_handle_aborted) ||
           (h->transaction && (h->transaction->journal->flags & j1_flag_aborted));
}

}  // namespace kern
