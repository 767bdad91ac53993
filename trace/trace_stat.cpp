// Statistics files. Insertion sends an entry left when compare(new, node) >= 0, so the
// in-order walk lists the largest first and equal entries newest first; with the default
// compare (always -1) every entry goes right and the provider's order is kept.
#include "trace/trace_stat.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/debug_fs.h"
#include "trace/trace_files.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

struct stat_node {
    rbtree_node node;
    void* stat;
};

list_node stat_files = {&stat_files, &stat_files};
sleeping_mutex all_stat_sessions_mutex = SLEEPING_MUTEX_INIT(all_stat_sessions_mutex);
direntry* stat_dir;

void tree_free(stat_file_record* session) {
    rbtree_node* n = rbtree_first(&session->stat_root);
    while (n) {
        rbtree_node* next = rbtree_next(n);
        auto* s = container_of(n, stat_node, node);
        rbtree_erase(n, &session->stat_root);
        if (session->ts->stat_release) session->ts->stat_release(s->stat);
        object_free(s);
        n = next;
    }
    session->stat_root.node = nullptr;
}

int stat_entry_insert(stat_file_record* session, void* stat) {
    auto* data = static_cast<stat_node*>(sized_alloc(sizeof(stat_node), alloc_kernel | alloc_zero));
    if (!data) return -12;
    data->stat = stat;
    int (*cmp)(void*, void*) = session->ts->stat_cmp ? session->ts->stat_cmp : stat_compare_default;
    rbtree_node** link = &session->stat_root.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        auto* that = container_of(*link, stat_node, node);
        parent = *link;
        link = cmp(stat, that->stat) >= 0 ? &(*link)->left : &(*link)->right;
    }
    rbtree_link_node(&data->node, parent, link);
    rbtree_insert_fixup(&data->node, &session->stat_root);
    return 0;
}

}  // namespace

int stat_compare_default(void*, void*) { return -1; }

void stat_snapshot_free(stat_file_record* session) { tree_free(session); }

int stat_snapshot_take(stat_file_record* session) {
    mutex_acquire(&session->stat_mutex);
    tree_free(session);
    int err = 0;
    void* stat = session->ts->stat_start();
    for (int i = 1; stat; i++) {
        if ((err = stat_entry_insert(session, stat))) {
            tree_free(session);
            break;
        }
        stat = session->ts->stat_next(stat, i);
    }
    mutex_release(&session->stat_mutex);
    return err;
}

namespace {

stat_file_record* session_of(text_iterator* it) { return static_cast<stat_file_record*>(it->private_data); }

void* stat_seq_start(text_iterator* it, u64* position) {
    stat_file_record* session = session_of(it);
    mutex_acquire(&session->stat_mutex);
    u64 n = *position;
    if (session->ts->stat_headers) {
        if (n == 0) return text_start_token();
        n--;
    }
    rbtree_node* node = rbtree_first(&session->stat_root);
    while (node && n--) node = rbtree_next(node);
    return node;
}

void* stat_seq_next(text_iterator* it, void* record, u64* position) {
    stat_file_record* session = session_of(it);
    ++*position;
    if (record == text_start_token()) return rbtree_first(&session->stat_root);
    return rbtree_next(static_cast<rbtree_node*>(record));
}

void stat_seq_stop(text_iterator* it, void*) { mutex_release(&session_of(it)->stat_mutex); }

int stat_seq_show(text_iterator* it, void* record) {
    stat_file_record* session = session_of(it);
    if (record == text_start_token()) return session->ts->stat_headers(it);
    return session->ts->stat_show(it, container_of(static_cast<rbtree_node*>(record), stat_node, node)->stat);
}

const text_iterator_ops stat_seq_ops = {stat_seq_start, stat_seq_stop, stat_seq_next, stat_seq_show};

int stat_file_open(inode_record* inode, open_file* file) {
    auto* session = static_cast<stat_file_record*>(inode->private_data);
    if (int err = stat_snapshot_take(session)) return err;
    if (int err = text_open(file, &stat_seq_ops)) {
        mutex_acquire(&session->stat_mutex);
        tree_free(session);
        mutex_release(&session->stat_mutex);
        return err;
    }
    static_cast<text_iterator*>(file->private_data)->private_data = session;
    return 0;
}

int stat_file_release(inode_record* inode, open_file* file) {
    auto* session = static_cast<stat_file_record*>(inode->private_data);
    mutex_acquire(&session->stat_mutex);
    tree_free(session);
    mutex_release(&session->stat_mutex);
    return text_release(inode, file);
}

const file_ops stat_file_ops = {.seek = text_seek, .read = text_read, .open = stat_file_open,
                                .release = stat_file_release};

}  // namespace

int statistics_tracer_add(stat_tracer_ops* trace) {
    if (!trace || !trace->name || !trace->stat_start || !trace->stat_next || !trace->stat_show) return -22;
    mutex_acquire(&all_stat_sessions_mutex);
    for (list_node* n = stat_files.next; n != &stat_files; n = n->next)
        if (container_of(n, stat_file_record, link)->ts == trace) {
            mutex_release(&all_stat_sessions_mutex);
            return -22;
        }
    auto* session = static_cast<stat_file_record*>(sized_alloc(sizeof(stat_file_record), alloc_kernel | alloc_zero));
    if (!session) {
        mutex_release(&all_stat_sessions_mutex);
        return -12;
    }
    session->ts = trace;
    mutex_init(&session->stat_mutex);
    if (!stat_dir) {
        if (direntry* top = trace_top_dir_get()) {
            direntry* d = debug_fs_dir_create("stat", top);
            if (is_err_or_null(d)) log_printf(KERN_WARNING "trace: could not create the statistics directory\n");
            else stat_dir = d;
        }
    }
    if (stat_dir) {
        direntry* f = debug_fs_file_create(trace->name, 0644, stat_dir, session, &stat_file_ops);
        if (is_err_or_null(f)) {
            object_free(session);
            mutex_release(&all_stat_sessions_mutex);
            return -12;
        }
        session->file = f;
    }
    list_add_tail(&session->link, &stat_files);
    mutex_release(&all_stat_sessions_mutex);
    return 0;
}

void statistics_tracer_remove(stat_tracer_ops* trace) {
    mutex_acquire(&all_stat_sessions_mutex);
    for (list_node* n = stat_files.next; n != &stat_files; n = n->next) {
        auto* session = container_of(n, stat_file_record, link);
        if (session->ts != trace) continue;
        list_del(&session->link);
        if (session->file) debug_fs_remove(session->file);
        tree_free(session);
        object_free(session);
        break;
    }
    mutex_release(&all_stat_sessions_mutex);
}

#if !KERN_IMAGE
void stat_files_forget() {
    stat_files = {&stat_files, &stat_files};
    stat_dir = nullptr;
}
#endif

}  // namespace kern
