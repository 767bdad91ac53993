// The buffer layer's state machine as a table: which list, owner, next owner, copies and
// credits each access leaves, from each starting owner and list. The committing transaction is
// a record of the test's own, so that the commit it stands for never moves under the rows.
// Then the handle rules (credits at the limit, nesting, credit extension) and page
// invalidation of a buffer the commit still reads.
#include "extfs/journal/tests/journal_fixture.h"
#include "memory/cache/page_cache.h"
#include "memory/objects/sized_alloc.h"

namespace kern {
namespace {

enum start_owner { none, running, committing };
enum access_op { op_write, op_write_meta, op_write_meta_meta, op_undo, op_create, op_create_meta_drop, op_write_drop,
                 op_data, op_undo_drop };

struct access_row {
    const char* name;
    start_owner owner;
    u32 kind;  // on the committing transaction
    access_op op;
    start_owner end_owner;  // none: no tracker left
    u32 end_kind;
    bool next_running;
    bool frozen;
    bool committed;
    s32 credits_used;
    int result;  // of the last operation
};

class journal_access_test : public journal_test {
protected:
    journal1_transaction* fake = nullptr;

    void SetUp() override {
        journal_test::SetUp();
        make(1024, 8192);
        ASSERT_EQ(open_journal(), 0);
    }
    void TearDown() override {
        fake_end();
        journal_test::TearDown();
    }
    // A committing transaction that holds `b` on `kind`.
    void fake_hold(block_buffer* b, u32 kind) {
        if (!fake) {
            fake = static_cast<journal1_transaction*>(sized_alloc(sizeof(journal1_transaction), alloc_kernel | alloc_zero));
            fake->journal = j;
            fake->tid = j->next_tid++;
            fake->state = j1_committing_log;
            j->committing = fake;
        }
        journal1_buffer_tracker* t = journal1_tracker_attach(b);
        journal1_list_attach_locked(t, fake, kind);
        journal1_tracker_put(t);
    }
    // The stand-in commit ends: what it held is refiled or let go.
    void fake_end() {
        if (!fake)
            return;
        for (u32 k = 1; k <= j1_list_kinds; ++k) {
            while (journal1_buffer_tracker* t = fake->lists[k - 1]) {
                block_buffer* b = t->buffer;
                buffer_hold(b);
                journal1_state_lock(b);
                spinlock_acquire(&j->list_lock);
                if (t->frozen_copy) {
                    cold_journal1_free_buffer_copy(t->frozen_copy, bs);
                    t->frozen_copy = nullptr;
                }
                bb_clear(b, bb_journal_dirty);
                bool gone = journal1_list_move_core(t);
                spinlock_release(&j->list_lock);
                journal1_state_unlock(b);
                if (gone)
                    buffer_release(b);
                buffer_release(b);
            }
        }
        j->committing = nullptr;
        j->commit_sequence = fake->tid;
        object_free(fake);
        fake = nullptr;
    }
};

const access_row rows[] = {
    {"write, untracked", none, 0, op_write, running, j1_list_reserved, false, false, false, 0, 0},
    {"write and mark", none, 0, op_write_meta, running, j1_list_metadata, false, false, false, 1, 0},
    {"marking twice charges once", none, 0, op_write_meta_meta, running, j1_list_metadata, false, false, false, 1, 0},
    {"write, committing metadata: frozen copy", committing, j1_list_metadata, op_write, committing, j1_list_metadata,
     true, true, false, 0, 0},
    {"write, committing forget: no copy", committing, j1_list_forget, op_write, committing, j1_list_forget, true, false,
     false, 0, 0},
    {"undo, committing forget: copy anyway", committing, j1_list_forget, op_undo, committing, j1_list_forget, true, true,
     true, 0, 0},
    {"undo, untracked", none, 0, op_undo, running, j1_list_reserved, false, false, true, 0, 0},
    {"create, untracked", none, 0, op_create, running, j1_list_reserved, false, false, false, 0, 0},
    {"create, committing forget", committing, j1_list_forget, op_create, committing, j1_list_forget, true, false, false,
     0, 0},
    {"mark while the commit holds it", committing, j1_list_metadata, op_write_meta, committing, j1_list_metadata, true,
     true, false, 1, 0},
    {"forget what this transaction made: credit back", none, 0, op_create_meta_drop, none, 0, false, false, false, 0, 0},
    {"forget what the commit holds: next owner gone", committing, j1_list_metadata, op_write_drop, committing,
     j1_list_metadata, false, true, false, 0, 0},
    {"data, untracked", none, 0, op_data, running, j1_list_data, false, false, false, 0, 0},
    {"data under the commit's write-out moves over", committing, j1_list_data_locked, op_data, running, j1_list_data,
     false, false, false, 0, 0},
    {"data of committing metadata stays", committing, j1_list_metadata, op_data, committing, j1_list_metadata, false,
     false, false, 0, 0},
    {"forget with a committed copy refused", none, 0, op_undo_drop, running, j1_list_reserved, false, false, true, 0, -5},
};

TEST_F(journal_access_test, access_list_owner_table) {
    u64 block = 5000;
    for (const access_row& r : rows) {
        SCOPED_TRACE(r.name);
        block_buffer* b = buffer_read_block(dev, block++, bs);
        ASSERT_NE(b, nullptr);
        if (r.owner == committing)
            fake_hold(b, r.kind);
        journal1_handle* h = journal1_handle_open(j, 8);
        ASSERT_FALSE(is_err(h));
        int result = 0;
        switch (r.op) {
        case op_write:
            result = journal1_access_for_write(h, b);
            break;
        case op_write_meta:
            EXPECT_EQ(journal1_access_for_write(h, b), 0);
            result = journal1_meta_mark(h, b);
            break;
        case op_write_meta_meta:
            EXPECT_EQ(journal1_access_for_write(h, b), 0);
            EXPECT_EQ(journal1_meta_mark(h, b), 0);
            result = journal1_meta_mark(h, b);
            break;
        case op_undo:
            result = journal1_access_for_undo(h, b);
            break;
        case op_create:
            buffer_lock(b);
            result = journal1_access_for_create(h, b);
            buffer_unlock(b);
            break;
        case op_create_meta_drop:
            buffer_lock(b);
            EXPECT_EQ(journal1_access_for_create(h, b), 0);
            buffer_unlock(b);
            EXPECT_EQ(journal1_meta_mark(h, b), 0);
            buffer_hold(b);
            result = journal1_buffer_drop(h, b);
            break;
        case op_write_drop:
            EXPECT_EQ(journal1_access_for_write(h, b), 0);
            buffer_hold(b);
            result = journal1_buffer_drop(h, b);
            break;
        case op_data:
            result = journal1_data_mark(h, b);
            break;
        case op_undo_drop:
            EXPECT_EQ(journal1_access_for_undo(h, b), 0);
            buffer_hold(b);
            result = journal1_buffer_drop(h, b);
            break;
        }
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(8 - h->credits, r.credits_used);
        journal1_transaction* want = r.end_owner == running ? j->running : r.end_owner == committing ? fake : nullptr;
        if (r.end_owner == none) {
            EXPECT_FALSE(buffer_tracked(b));
        } else {
            ASSERT_TRUE(buffer_tracked(b));
            journal1_buffer_tracker* t = buffer_tracker(b);
            EXPECT_EQ(t->transaction, want);
            EXPECT_EQ(t->kind, r.end_kind);
            EXPECT_EQ(t->next_owner, r.next_running ? j->running : nullptr);
            EXPECT_EQ(t->frozen_copy != nullptr, r.frozen);
            EXPECT_EQ(t->committed_copy != nullptr, r.committed);
            if (r.end_kind == j1_list_metadata && r.end_owner == running) {
                EXPECT_EQ(j->running->metadata_count, 1u);
            }
        }
        EXPECT_EQ(journal1_handle_close(h), 0);
        fake_end();
        buffer_release(b);
        EXPECT_EQ(journal1_flush(j), 0);
        EXPECT_EQ(j->running, nullptr);
    }
}

TEST_F(journal_access_test, credits_at_the_limit_nesting_and_extension) {
    journal1_handle* h = journal1_handle_open(j, s32(j->max_credits));
    ASSERT_FALSE(is_err(h));
    EXPECT_EQ(journal1_credits_add(h, 1), 1);  // the transaction is full
    // A nested open is the same handle and reserves nothing more.
    EXPECT_EQ(journal1_handle_open(j, 5), h);
    EXPECT_EQ(h->nesting, 2);
    EXPECT_EQ(j->running->reserved_credits, j->max_credits);
    EXPECT_EQ(journal1_handle_close(h), 0);
    EXPECT_EQ(journal1_current_handle(), h);
    EXPECT_EQ(journal1_handle_close(h), 0);
    EXPECT_EQ(journal1_current_handle(), nullptr);

    journal1_handle* over = journal1_handle_open(j, s32(j->max_credits + 1));
    EXPECT_EQ(reinterpret_cast<long>(over), -28L);
    EXPECT_EQ(journal1_current_handle(), nullptr);

    h = journal1_handle_open(j, 4);
    ASSERT_FALSE(is_err(h));
    EXPECT_EQ(journal1_credits_add(h, 6), 0);
    EXPECT_EQ(h->credits, 10);
    EXPECT_EQ(journal1_handle_close(h), 0);
    EXPECT_EQ(j->running->reserved_credits, 0u);
    EXPECT_EQ(j->running->handles_started, 2u);
}

TEST_F(journal_access_test, a_full_transaction_commits_and_the_handle_starts_in_the_next) {
    journal1_handle* h = journal1_handle_open(j, s32(j->max_credits - 2));
    ASSERT_FALSE(is_err(h));
    u32 first = j->running->tid;
    h->flags &= ~j1_handle_sync;
    // Another task's handle does not fit: the first must close before its transaction can
    // commit, so close it first and then ask for more than what is left.
    EXPECT_EQ(journal1_handle_close(h), 0);
    j->running->reserved_credits = j->max_credits - 2;  // as if another handle still held them
    j->running->open_handles = 0;
    h = journal1_handle_open(j, 5);
    ASSERT_FALSE(is_err(h));
    EXPECT_TRUE(tid_after(h->transaction->tid, first));
    EXPECT_EQ(j->commit_sequence, first);
    EXPECT_EQ(journal1_handle_close(h), 0);
}

TEST_F(journal_access_test, the_tag_keeps_other_handle_words_out) {
    EXPECT_EQ(journal1_current_handle(), nullptr);
    task_record* me = current_task();
    me->journal_handle = reinterpret_cast<void*>(uptr(1));  // another journal's no-journal marker
    EXPECT_EQ(journal1_current_handle(), nullptr);
    alignas(8) static u8 other[64];
    me->journal_handle = other;  // another journal's handle
    EXPECT_EQ(journal1_current_handle(), nullptr);
    me->journal_handle = nullptr;
}

// A committing transaction's buffer on a page that goes whole stays (with the page) until the
// commit lets go, whether or not a running transaction wants it: the commit still reads it.
TEST_F(journal_access_test, whole_page_invalidation_keeps_what_the_commit_reads) {
    block_buffer* b = buffer_read_block(dev, 5000, bs);
    ASSERT_NE(b, nullptr);
    fake_hold(b, j1_list_forget);
    page_record* page = b->page;
    page_lock(page);
    journal1_page_invalidate(j, page, 0);
    EXPECT_TRUE(page_has_buffers(page));
    EXPECT_TRUE(bb_test(b, bb_mapped));
    EXPECT_TRUE(bb_test(b, bb_journal_freed));
    ASSERT_TRUE(buffer_tracked(b));
    EXPECT_EQ(buffer_tracker(b)->transaction, fake);
    page_unlock_and_wake(page);
    fake_end();
    bb_clear(b, bb_journal_freed);
    buffer_release(b);
}

// Forgetting a running transaction's buffer gives its credit back and the buffer loses its
// tracker; revoking it records the block for the commit.
TEST_F(journal_access_test, revoke_is_written_and_cancelled_by_new_access) {
    journal1_handle* h = journal1_handle_open(j, 4);
    ASSERT_FALSE(is_err(h));
    ASSERT_EQ(journal1_revoke(h, 5100, nullptr), 0);
    ASSERT_EQ(journal1_revoke(h, 5101, nullptr), 0);
    block_buffer* b = buffer_read_block(dev, 5101, bs);
    EXPECT_EQ(journal1_access_for_write(h, b), 0);  // reused in the same transaction: no revoke
    buffer_release(b);
    EXPECT_EQ(journal1_handle_close(h), 0);
    EXPECT_EQ(journal1_sync_commit(j), 0);
    crash();
    std::string dump = s.debugfs("logdump -a");
    EXPECT_NE(dump.find("Revoke FS block 5100"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Revoke FS block 5101"), std::string::npos) << dump;
}

// A buffer already in the running transaction, accessed again: what a repeated access must
// still do. Undo access after write access makes the committed copy; a revoke recorded since
// the first access is cancelled (the commit writes no revoke of it); an aborted journal
// refuses the access.
TEST_F(journal_access_test, a_second_access_in_the_same_transaction) {
    journal1_handle* h = journal1_handle_open(j, 4);
    ASSERT_FALSE(is_err(h));
    block_buffer* b = buffer_read_block(dev, 5200, bs);
    block_buffer* r = buffer_read_block(dev, 5201, bs);
    ASSERT_TRUE(b && r);
    ASSERT_EQ(journal1_access_for_write(h, b), 0);
    ASSERT_EQ(journal1_meta_mark(h, b), 0);
    ASSERT_EQ(journal1_access_for_undo(h, b), 0);
    EXPECT_NE(buffer_tracker(b)->committed_copy, nullptr);
    ASSERT_EQ(journal1_access_for_write(h, r), 0);
    ASSERT_EQ(journal1_revoke(h, 5201, nullptr), 0);  // the cached buffer is marked revoked
    ASSERT_TRUE(bb_test(r, bb_journal_revoked));
    EXPECT_EQ(journal1_access_for_write(h, r), 0);
    EXPECT_FALSE(bb_test(r, bb_journal_revoked));
    ASSERT_EQ(journal1_meta_mark(h, r), 0);
    EXPECT_EQ(journal1_handle_close(h), 0);
    EXPECT_EQ(journal1_sync_commit(j), 0);
    block_completions_run();
    std::string dump = s.debugfs("logdump -a");
    EXPECT_EQ(dump.find("Revoke FS block 5201"), std::string::npos) << dump;

    h = journal1_handle_open(j, 4);
    ASSERT_FALSE(is_err(h));
    ASSERT_EQ(journal1_access_for_write(h, b), 0);
    journal1_abort(j, -5);
    EXPECT_EQ(journal1_access_for_write(h, b), -30);
    EXPECT_EQ(journal1_access_for_undo(h, b), -30);
    journal1_handle_close(h);
    buffer_release(r);
    buffer_release(b);
}

}  // namespace
}  // namespace kern
