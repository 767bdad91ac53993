// Process and thread directories: the root's numeric names, the tables that fill each
// directory, revalidation (owners follow the task; a gone task drops its names), the hide
// levels, the links to a task's program, working directory and root, and the clean-up of a
// task's names when it exits.
#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/group_list.h"
#include "core/process/process_id.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/trace_access.h"
#include "memory/objects/sized_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "pseudofs/pifs_net.h"
#include "pseudofs/pifs_task.h"
#include "sched/rcu/rcu.h"
#include "services/control_group.h"
#include "vfs/exec/dumpable.h"
#include "vfs/files/file_status.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/path_render.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

constexpr u16 pid_dir_mode = inode_mode_directory | 0555;  // 0x416D
constexpr u32 dir_type = 4;
constexpr s64 root_list_end = 0x8101;
constexpr s64 root_list_first_pid = 257;

task_record* id_task_get(process_id_record* id) { return id ? id_record_task_get(id, id_link_task) : nullptr; }

}  // namespace

s64 pifs_name_to_number(const char* name, u32 length) {
    if (length == 0)
        return 0;
    if (length > 1 && name[0] == '0')
        return -1;
    u32 value = 0;
    for (u32 i = 0; i < length; i++) {
        char c = name[i];
        if (!is_digit(c))
            return -1;
        u32 digit = u32(c - '0');
        if (value > 0x19999999u || (value == 0x19999999u && digit > 5))
            return -1;  // past 0xFFFFFFFF
        value = value * 10 + digit;
    }
    return value;
}

task_record* pifs_inode_task_get(const inode_record* inode) { return id_task_get(pifs_inode_of(inode)->id_ref); }
task_record* pifs_file_task_get(open_file* file) { return pifs_inode_task_get(file->path.entry->inode); }
id_namespace* pifs_file_namespace(open_file* file) { return pifs_sb_namespace(file->path.entry->sb); }

bool pifs_task_memory_dumpable(task_record* task) {
    address_space_record* space = task_address_space_get(task);
    if (!space)
        return false;
    bool yes = mm_dumpable_get(space) == 1;
    address_space_put(space);
    return yes;
}

// The read-level trace test: the caller's own thread group, or a caller whose ids match the
// task's and which may look into its memory, or a caller allowed to trace anything.
bool pifs_may_trace(task_record* task) { return trace_access_allowed(task, trace_mode_read) == 1; }

address_space_record* pifs_task_mm_get(task_record* task) {
    if (!pifs_may_trace(task))
        return err_ptr<address_space_record>(-eacces);
    return task_address_space_get(task);
}

void pifs_owner_from_task(inode_record* inode, task_record* task) {
    inode->owner = inode->group = 0;
    if (inode->mode == pid_dir_mode || pifs_task_memory_dumpable(task)) {
        rcu_reader_enter();
        const credentials* c = __atomic_load_n(&task->real_credentials, __ATOMIC_ACQUIRE);
        inode->owner = c->effective_uid;
        inode->group = c->effective_gid;
        rcu_reader_exit();
    }
}

namespace {

constexpr auto owner_from_task = pifs_owner_from_task;

bool caller_in_hide_group(id_namespace* ns) {
    const credentials* c = current_task()->active_credentials;
    return c->fs_gid == ns->pifs_hide_gid || (c->groups && group_list_search(c->groups, ns->pifs_hide_gid));
}

// May the caller see the task under the namespace's hide level?
bool hide_allows(id_namespace* ns, task_record* task, u32 above_level) {
    if (ns->pifs_hide_level <= above_level)
        return true;
    return caller_in_hide_group(ns) || pifs_may_trace(task);
}

inode_record* pifs_pid_make_inode(superblock_record* sb, task_record* task) {
    inode_record* inode = inode_new(sb);
    if (!inode)
        return nullptr;
    inode->number = inode_number_next();
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    pifs_inode* pi = pifs_inode_of(inode);
    pi->id_ref = id_record_get(task_id_record(task, id_link_task));
    if (!pi->id_ref) {
        inode_put(inode);
        return nullptr;
    }
    owner_from_task(inode, task);
    return inode;
}

int pifs_pid_entry_recheck(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    if (st && (st->flags & lookup_rcu))
        return -echild;
    inode_record* inode = d->inode;
    task_record* task = pifs_inode_task_get(inode);
    if (!task) {
        direntry_unhash(d);
        return 0;
    }
    owner_from_task(inode, task);
    inode->mode &= u16(~06000);
    task_record_put(task);
    return 1;
}

// An unused name of a gone task is not kept.
int pifs_tiny_callback_a(const direntry* d) {
    if (!d->inode)
        return 0;
    process_id_record* id = pifs_inode_of(d->inode)->id_ref;
    return id && !id_record_first_task(id, id_link_task);
}

const direntry_ops pid_entry_ops = {.revalidate = pifs_pid_entry_recheck, .delete_test = pifs_tiny_callback_a};

int pifs_attr_change(direntry* d, attr_change_request* r) {
    if (r->valid & attr_mode)
        return -eperm;
    if (int err = attr_change_allowed(d->inode, r))
        return err;
    attr_copy_to_inode(d->inode, r);
    inode_mark_dirty(d->inode, inode_dirty_all);
    return 0;
}

int pifs_pid_attr_fetch(mount_record*, direntry* d, kernel_stat_record* stat) {
    inode_record* inode = d->inode;
    attr_fill(inode, stat);
    stat->user = stat->group = 0;
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return 0;
    int r = 0;
    if (!hide_allows(pifs_sb_namespace(inode->sb), task, 1)) {
        r = -enoent;
    } else if (inode->mode == pid_dir_mode || pifs_task_memory_dumpable(task)) {
        // The task may change credentials meanwhile: read the record once, inside a read section.
        rcu_reader_enter();
        const credentials* c = __atomic_load_n(&task->real_credentials, __ATOMIC_ACQUIRE);
        stat->user = c->effective_uid;
        stat->group = c->effective_gid;
        rcu_reader_exit();
    }
    task_record_put(task);
    return r;
}

int pid_dir_permission(inode_record* inode, int mask) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -enoent;
    id_namespace* ns = pifs_sb_namespace(inode->sb);
    bool allowed = hide_allows(ns, task, 0);
    task_record_put(task);
    if (!allowed)
        return ns->pifs_hide_level >= 2 ? -enoent : -eperm;
    return inode_mode_permission(inode, mask);
}

// Tables.
int pifs_table_name_lookup(inode_record* dir, direntry* d, const pifs_task_entry* table, u32 count);
int pifs_table_dir_list(open_file* file, void* buffer, dir_fill_fn fill, const pifs_task_entry* table, u32 count);

extern const pifs_task_entry tgid_table[];
extern const u32 tgid_table_count;
extern const pifs_task_entry tid_table[];
extern const u32 tid_table_count;

direntry* tgid_lookup(inode_record* dir, direntry* d, void*) {
    int r = pifs_table_name_lookup(dir, d, tgid_table, tgid_table_count);
    return r ? err_ptr<direntry>(r) : nullptr;
}
int tgid_list(open_file* file, void* buffer, dir_fill_fn fill) {
    return pifs_table_dir_list(file, buffer, fill, tgid_table, tgid_table_count);
}
direntry* tid_lookup(inode_record* dir, direntry* d, void*) {
    int r = pifs_table_name_lookup(dir, d, tid_table, tid_table_count);
    return r ? err_ptr<direntry>(r) : nullptr;
}
int tid_list(open_file* file, void* buffer, dir_fill_fn fill) {
    return pifs_table_dir_list(file, buffer, fill, tid_table, tid_table_count);
}

const inode_ops tgid_dir_inode_ops = {
    .lookup = tgid_lookup, .permission = pid_dir_permission, .setattr = pifs_attr_change,
    .getattr = pifs_pid_attr_fetch};
const file_ops tgid_dir_file_ops = {.readdir = tgid_list};
const inode_ops tid_dir_inode_ops = {
    .lookup = tid_lookup, .permission = pid_dir_permission, .setattr = pifs_attr_change,
    .getattr = pifs_pid_attr_fetch};
const file_ops tid_dir_file_ops = {.readdir = tid_list};

u32 table_dirs(const pifs_task_entry* table, u32 count) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++)
        n += mode_is_dir(table[i].mode);
    return n;
}

using maker_fn = int (*)(inode_record* dir, direntry* child, task_record* task, const void* extra);

int attach_checked(direntry* d, inode_record* inode) {
    direntry_ops_set(d, &pid_entry_ops);
    direntry_instantiate(d, inode);
    direntry_rehash(d);
    return pifs_pid_entry_recheck(d, nullptr) ? 0 : -enoent;
}

int pifs_pid_dir_inode_make(inode_record* dir, direntry* d, task_record* task, const void*) {
    inode_record* inode = pifs_pid_make_inode(dir->sb, task);
    if (!inode)
        return -enoent;
    inode->flags |= inode_flag_immutable;
    inode->mode = pid_dir_mode;
    inode->ops = &tgid_dir_inode_ops;
    inode->default_file_ops = &tgid_dir_file_ops;
    inode_link_set(inode, 2 + table_dirs(tgid_table, tgid_table_count));
    owner_from_task(inode, task);
    return attach_checked(d, inode);
}

int pifs_thread_dir_inode_make(inode_record* dir, direntry* d, task_record* task, const void*) {
    inode_record* inode = pifs_pid_make_inode(dir->sb, task);
    if (!inode)
        return -enoent;
    inode->flags |= inode_flag_immutable;
    inode->mode = pid_dir_mode;
    inode->ops = &tid_dir_inode_ops;
    inode->default_file_ops = &tid_dir_file_ops;
    inode_link_set(inode, 2 + table_dirs(tid_table, tid_table_count));
    owner_from_task(inode, task);
    return attach_checked(d, inode);
}

int pifs_table_entry_inode_make(inode_record* dir, direntry* d, task_record* task, const void* extra) {
    auto* e = static_cast<const pifs_task_entry*>(extra);
    inode_record* inode = pifs_pid_make_inode(dir->sb, task);
    if (!inode)
        return -enoent;
    inode->mode = e->mode;
    if (mode_is_dir(e->mode))
        inode_link_set(inode, 2);
    if (e->iops)
        inode->ops = e->iops;
    if (e->fops)
        inode->default_file_ops = e->fops;
    pifs_inode_of(inode)->op = e->op;
    owner_from_task(inode, task);
    return attach_checked(d, inode);
}

// Emits one name, making its entry and inode through the name cache when absent.
int pifs_dir_emit_cached(open_file* file, void* buffer, dir_fill_fn fill, const char* name, u32 length,
                         maker_fn maker, task_record* task, const void* extra) {
    direntry* dir = file->path.entry;
    name_record q = {name_hash_words(name, length), length, name};
    direntry* child = direntry_lookup(dir, &q);
    if (!child) {
        child = direntry_alloc_child(dir, &q);
        if (child && maker(dir->inode, child, task, extra)) {
            direntry_put(child);
            child = nullptr;
        }
    }
    u64 number = 1;
    u32 type = 0;
    if (child && child->inode) {
        number = child->inode->number;
        type = child->inode->mode >> 12;
    } else if (u32 n = direntry_inode_number_find(dir, &q)) {
        number = n;
    }
    if (child)
        direntry_put(child);
    return fill(buffer, name, int(length), file->position, number, type);
}

int dots(open_file* file, void* buffer, dir_fill_fn fill) {
    direntry* dir = file->path.entry;
    if (file->position == 0) {
        if (fill(buffer, ".", 1, 0, dir->inode->number, dir_type))
            return 0;
        file->position = 1;
    }
    if (file->position == 1) {
        u64 parent_number;
        {
            spinlock_guard g(&dir->lock);
            parent_number = dir->parent->inode->number;
        }
        if (fill(buffer, "..", 2, 1, parent_number, dir_type))
            return 0;
        file->position = 2;
    }
    return 1;
}

int pifs_table_name_lookup(inode_record* dir, direntry* d, const pifs_task_entry* table, u32 count) {
    task_record* task = pifs_inode_task_get(dir);
    if (!task)
        return -enoent;
    int r = -enoent;
    for (u32 i = 0; i < count; i++)
        if (table[i].length == d->name.length && !memcmp(table[i].name, d->name.name, d->name.length)) {
            r = pifs_table_entry_inode_make(dir, d, task, &table[i]);
            break;
        }
    task_record_put(task);
    return r;
}

int pifs_table_dir_list(open_file* file, void* buffer, dir_fill_fn fill, const pifs_task_entry* table, u32 count) {
    task_record* task = pifs_file_task_get(file);
    if (!task)
        return 0;
    int r = dots(file, buffer, fill);
    for (; r > 0 && file->position - 2 < s64(count); file->position++) {
        const pifs_task_entry* e = &table[file->position - 2];
        if (pifs_dir_emit_cached(file, buffer, fill, e->name, e->length, pifs_table_entry_inode_make, task, e))
            r = 0;
    }
    task_record_put(task);
    return r;
}

// The self link names the caller's process, as the mount's namespace numbers it.
void* self_follow(direntry* d, void* state) {
    auto* st = static_cast<lookup_state*>(state);
    s32 n = task_process_number_ns(current_task(), pifs_sb_namespace(d->sb));
    if (!n)
        return err_ptr<void>(-enoent);
    char* text = static_cast<char*>(sized_alloc(12, alloc_kernel));
    if (!text)
        return err_ptr<void>(-enomem);
    u32 len = 0;
    char digits[12];
    do {
        digits[len++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    for (u32 i = 0; i < len; i++)
        text[i] = digits[len - 1 - i];
    text[len] = 0;
    st->saved_names[st->depth] = text;
    return text;
}
void self_put(direntry*, void*, void* cookie) {
    if (!is_err_or_null(cookie))
        object_free(cookie);
}
int self_read_link(direntry* d, char* user_buffer, int length) { return int(link_readlink_generic(d, user_buffer, length)); }
const inode_ops self_link_ops = {.follow_link = self_follow, .read_link = self_read_link, .put_link = self_put};

const pifs_task_entry base_table[] = {{"self", 4, inode_mode_link | 0777, &self_link_ops, nullptr, nullptr}};

int pifs_base_inode_make(inode_record* dir, direntry* d, task_record* task, const void* extra) {
    auto* e = static_cast<const pifs_task_entry*>(extra);
    inode_record* inode = inode_new(dir->sb);
    if (!inode)
        return -enoent;
    inode->number = inode_number_next();
    inode->mode = e->mode;
    inode->access_time = inode->modify_time = inode->change_time = wall_time_coarse();
    inode->ops = e->iops;
    pifs_inode_of(inode)->id_ref = id_record_get(task_id_record(task, id_link_task));
    direntry_instantiate(d, inode);
    direntry_rehash(d);
    return 0;
}

// The first process numbered n or more (a group leader), with a use taken.
task_record* pifs_next_visible_process(id_namespace* ns, s32 n, task_record* previous, s32* number) {
    if (previous)
        task_record_put(previous);
    rcu_reader_enter();
    task_record* found = nullptr;
    for (;;) {
        process_id_record* id = id_record_next_used(n, ns);
        if (!id)
            break;
        task_record* t = id_record_first_task(id, id_link_task);
        if (t && t->leader_task == t) {
            __atomic_fetch_add(&t->use_count, 1, __ATOMIC_RELAXED);
            found = t;
            *number = id_record_number_ns(id, ns);
            break;
        }
        n = id_record_number_ns(id, ns) + 1;
    }
    rcu_reader_exit();
    return found;
}

int pifs_pid_entry_cb(void*, const char*, int, s64, u64, u32) { return 0; }

}  // namespace

direntry* pifs_pid_dir_lookup(inode_record* root, direntry* d) {
    id_namespace* ns = pifs_sb_namespace(root->sb);
    process_id_record* first = pifs_inode_of(root)->id_ref;
    if (d->name.length == 4 && !memcmp(d->name.name, "self", 4)) {
        task_record* init = id_task_get(first);
        if (!init)
            return err_ptr<direntry>(-enoent);
        int r = pifs_base_inode_make(root, d, init, &base_table[0]);
        task_record_put(init);
        return r ? err_ptr<direntry>(r) : nullptr;
    }
    s64 n = pifs_name_to_number(d->name.name, d->name.length);
    if (n < 0 || n > 0x7FFFFFFF)
        return err_ptr<direntry>(-enoent);
    rcu_reader_enter();
    task_record* task = id_number_first_task(s32(n), ns);
    if (task)
        __atomic_fetch_add(&task->use_count, 1, __ATOMIC_RELAXED);
    rcu_reader_exit();
    if (!task)
        return err_ptr<direntry>(-enoent);
    int r = pifs_pid_dir_inode_make(root, d, task, nullptr);
    task_record_put(task);
    return r ? err_ptr<direntry>(-enoent) : nullptr;
}

int pifs_pid_dir_list(open_file* file, void* buffer, dir_fill_fn fill) {
    if (file->position > 0x8100)
        return 0;
    inode_record* root = file->path.entry->inode;
    id_namespace* ns = pifs_sb_namespace(root->sb);
    task_record* init = id_task_get(pifs_inode_of(root)->id_ref);
    if (!init)
        return 0;
    if (file->position == 256) {
        if (pifs_dir_emit_cached(file, buffer, fill, "self", 4, pifs_base_inode_make, init, &base_table[0])) {
            task_record_put(init);
            return 0;
        }
        file->position++;
    }
    task_record_put(init);
    s32 n = s32(file->position - root_list_first_pid);
    task_record* task = nullptr;
    s32 number = 0;
    while ((task = pifs_next_visible_process(ns, n, task, &number))) {
        if (number > 0x7FFF)
            break;
        file->position = number + root_list_first_pid;
        char name[12];
        u32 len = 0;
        char digits[12];
        for (s32 v = number; v || !len; v /= 10)
            digits[len++] = char('0' + v % 10);
        for (u32 i = 0; i < len; i++)
            name[i] = digits[len - 1 - i];
        dir_fill_fn to = hide_allows(ns, task, 1) ? fill : pifs_pid_entry_cb;
        if (pifs_dir_emit_cached(file, buffer, to, name, len, pifs_pid_dir_inode_make, task, nullptr)) {
            task_record_put(task);
            return 0;
        }
        n = number + 1;
    }
    if (task)
        task_record_put(task);
    file->position = root_list_end;
    return 1;
}

namespace {

// The cached child of dir of that name with a reference, or null.
direntry* cached_child(direntry* dir, const char* name, u32 len) {
    name_record q = {name_hash_words(name, len), len, name};
    return direntry_lookup(dir, &q);
}
direntry* cached_number(direntry* dir, s32 number) {
    char name[12];
    u32 len = 0;
    char digits[12];
    for (s32 v = number; v || !len; v /= 10)
        digits[len++] = char('0' + v % 10);
    for (u32 i = 0; i < len; i++)
        name[i] = digits[len - 1 - i];
    return cached_child(dir, name, len);
}

// Drops a name and the names under it.
void flush_entry(direntry* d) {
    direntry_subtree_shrink(d);
    direntry_unhash(d);
    direntry_put(d);
}

// A thread's name under its leader's thread directory: <leader>/task/<thread>.
void flush_thread_name(direntry* root, s32 leader_number, s32 number) {
    direntry* leader = cached_number(root, leader_number);
    if (!leader)
        return;
    if (direntry* threads = cached_child(leader, "task", 4)) {
        if (direntry* d = cached_number(threads, number))
            flush_entry(d);
        direntry_put(threads);
    }
    direntry_put(leader);
}

}  // namespace

void pifs_task_exit_flush(task_record* task) {
    process_id_record* id = task_id_record(task, id_link_task);
    if (!id)
        return;
    task_record* leader = task->leader_task;
    process_id_record* leader_id = leader && leader != task ? task_id_record(leader, id_link_task) : nullptr;
    for (u32 level = 0; level <= id->level; level++) {
        id_namespace* ns = id->numbers[level].ns;
        mount_public* m = ns->pifs_mount;
        if (!m)
            continue;
        s32 number = id->numbers[level].number;
        if (direntry* d = cached_number(m->root, number))
            flush_entry(d);
        if (leader_id && level <= leader_id->level && leader_id->numbers[level].ns == ns)
            flush_thread_name(m->root, leader_id->numbers[level].number, number);
    }
    if (id->numbers[id->level].number == 1 && id->level > 0)
        pifs_pidns_unmount(id->numbers[id->level].ns);
}

// Links of a task: program, working directory and root.
namespace {

int pifs_exe_path(inode_record* inode, path_pair* path) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -enoent;
    address_space_record* space = task_address_space_get(task);
    task_record_put(task);
    if (!space)
        return -enoent;
    open_file* exe = address_space_exe_file_get(space);
    address_space_put(space);
    if (!exe)
        return -enoent;
    *path = exe->path;
    path_hold(path);
    file_put(exe);
    return 0;
}

int fs_path(inode_record* inode, path_pair* path, bool root) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return -enoent;
    int r = -enoent;
    spinlock_acquire(&task->task_pointer_lock);
    if (fs_context* fs = task->fs) {
        spinlock_guard g(&fs->lock);
        *path = root ? fs->root : fs->pwd;
        path_hold(path);
        r = 0;
    }
    spinlock_release(&task->task_pointer_lock);
    task_record_put(task);
    return r;
}
int pifs_cwd_path(inode_record* inode, path_pair* path) { return fs_path(inode, path, false); }
int pifs_root_path(inode_record* inode, path_pair* path) { return fs_path(inode, path, true); }

bool pifs_link_access_allowed(inode_record* inode) {
    task_record* task = pifs_inode_task_get(inode);
    if (!task)
        return false;
    bool ok = pifs_may_trace(task);
    task_record_put(task);
    return ok;
}

int pifs_link_text_read(direntry* d, char* user_buffer, int length) {
    inode_record* inode = d->inode;
    if (!pifs_link_access_allowed(inode))
        return -eacces;
    path_pair path;
    auto resolve = reinterpret_cast<pifs_resolve_fn>(const_cast<void*>(pifs_inode_of(inode)->op));
    if (int r = resolve(inode, &path))
        return r;
    char* page = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    int r = -enomem;
    if (page) {
        char* text = path_render(&path, page, 4096);
        if (is_err(text)) {
            r = int(ptr_err(text));
        } else {
            u32 len = u32(page + 4096 - 1 - text);
            if (len > u32(length))
                len = u32(length);
            r = copy_to_user_space(user_buffer, text, len) ? -efault : int(len);
        }
        object_free(page);
    }
    path_drop(&path);
    return r;
}

void* pifs_link_resolve(direntry* d, void* state) {
    inode_record* inode = d->inode;
    auto* st = static_cast<lookup_state*>(state);
    if (!pifs_link_access_allowed(inode))
        return err_ptr<void>(-eacces);
    path_pair path;
    auto resolve = reinterpret_cast<pifs_resolve_fn>(const_cast<void*>(pifs_inode_of(inode)->op));
    if (int r = resolve(inode, &path))
        return err_ptr<void>(r);
    path_drop(&st->path);
    st->path = path;
    st->last_type = last_bound;
    return nullptr;
}

int pifs_pid_access_check(inode_record* inode, int mask) {
    int r = inode_mode_permission(inode, mask);
    if (r) {
        task_record* task = pifs_inode_task_get(inode);
        if (task) {
            if (task->leader_task == current_task()->leader_task)
                r = 0;
            task_record_put(task);
        }
    }
    return r;
}

}  // namespace

const inode_ops pifs_task_link_inode_ops = {
    .follow_link = pifs_link_resolve, .read_link = pifs_link_text_read, .setattr = pifs_attr_change};
const inode_ops task_file_inode_ops = {.permission = pifs_pid_access_check, .setattr = pifs_attr_change};

#define PIFS_TEXT(name, mode, show) {name, sizeof(name) - 1, u16(inode_mode_regular | (mode)), &task_file_inode_ops, &pifs_single_text_ops, reinterpret_cast<const void*>(show)}
#define PIFS_FILE(name, mode, fops) {name, sizeof(name) - 1, u16(inode_mode_regular | (mode)), &task_file_inode_ops, &fops, nullptr}
#define PIFS_LINK(name, resolve) {name, sizeof(name) - 1, u16(inode_mode_link | 0777), &pifs_task_link_inode_ops, nullptr, reinterpret_cast<const void*>(resolve)}
#define PIFS_DIR(name, iops, fops) {name, sizeof(name) - 1, u16(inode_mode_directory | 0555), &iops, &fops, nullptr}

#define PIFS_OPS(name, mode, fops, show) {name, sizeof(name) - 1, u16(inode_mode_regular | (mode)), &task_file_inode_ops, &fops, reinterpret_cast<const void*>(show)}

namespace {

// Security attributes of the task, named as the security hooks know them.
const pifs_task_entry attr_table[] = {
    PIFS_FILE("current", 0666, pifs_attr_file_ops),  PIFS_FILE("prev", 0444, pifs_attr_file_ops),
    PIFS_FILE("exec", 0666, pifs_attr_file_ops),     PIFS_FILE("fscreate", 0666, pifs_attr_file_ops),
    PIFS_FILE("keycreate", 0666, pifs_attr_file_ops), PIFS_FILE("sockcreate", 0666, pifs_attr_file_ops),
};
const u32 attr_table_count = sizeof(attr_table) / sizeof(attr_table[0]);
direntry* attr_lookup(inode_record* dir, direntry* d, void*) {
    int r = pifs_table_name_lookup(dir, d, attr_table, attr_table_count);
    return r ? err_ptr<direntry>(r) : nullptr;
}
int attr_list(open_file* file, void* buffer, dir_fill_fn fill) {
    return pifs_table_dir_list(file, buffer, fill, attr_table, attr_table_count);
}
const inode_ops attr_dir_inode_ops = {.lookup = attr_lookup, .setattr = pifs_attr_change};
const file_ops attr_dir_file_ops = {.readdir = attr_list};

direntry* task_dir_lookup(inode_record* dir, direntry* d, void*);
int pifs_thread_dir_list(open_file* file, void* buffer, dir_fill_fn fill);
int task_dir_getattr(mount_record*, direntry* d, kernel_stat_record* stat);
const inode_ops task_dir_inode_ops = {
    .lookup = task_dir_lookup, .permission = pid_dir_permission, .setattr = pifs_attr_change,
    .getattr = task_dir_getattr};
const file_ops task_dir_file_ops = {.readdir = pifs_thread_dir_list};

const pifs_task_entry tgid_table[] = {
    PIFS_DIR("task", task_dir_inode_ops, task_dir_file_ops),
    PIFS_TEXT("status", 0444, pifs_task_status),
    PIFS_TEXT("stat", 0444, pifs_process_stat),
    PIFS_TEXT("statm", 0444, pifs_task_memory_counts_show),
    PIFS_TEXT("cmdline", 0444, pifs_task_arguments_show),
    PIFS_FILE("comm", 0644, pifs_comm_file_ops),
    PIFS_FILE("maps", 0444, pifs_maps_pid_file_ops),
    PIFS_FILE("mounts", 0444, pifs_mounts_file_ops),
    PIFS_FILE("mountinfo", 0444, pifs_mountinfo_file_ops),
    PIFS_FILE("mountstats", 0400, pifs_mountstats_file_ops),
    PIFS_LINK("cwd", pifs_cwd_path),
    PIFS_LINK("root", pifs_root_path),
    PIFS_LINK("exe", pifs_exe_path),
    PIFS_DIR("ns", pifs_ns_dir_inode_ops, pifs_ns_dir_file_ops),
    PIFS_DIR("fd", pifs_fd_dir_inode_ops, pifs_fd_dir_file_ops),
    PIFS_FILE("mem", 0600, pifs_task_memory_file_ops),
    PIFS_FILE("pagemap", 0400, pifs_frame_map_file_ops),
    PIFS_DIR("fdinfo", pifs_fd_info_dir_inode_ops, pifs_fd_info_dir_file_ops),
    PIFS_DIR("attr", attr_dir_inode_ops, attr_dir_file_ops),
    PIFS_FILE("environ", 0400, pifs_env_file_ops),
    PIFS_DIR("net", pifs_net_dir_inode_ops, pifs_net_dir_file_ops),
    PIFS_TEXT("auxv", 0400, pifs_task_aux_vector_show),
    PIFS_TEXT("personality", 0400, pifs_exec_domain_show),
    PIFS_TEXT("limits", 0444, pifs_limits_show),
    PIFS_TEXT("groups", 0444, task_groups_show),
    PIFS_OPS("sched", 0644, pifs_sched_file_ops, pifs_task_show_e),
    PIFS_OPS("autogroup", 0644, pifs_auto_group_file_ops, pifs_task_show_d),
    PIFS_TEXT("syscall", 0400, pifs_syscall_show),
    PIFS_TEXT("wchan", 0444, pifs_wait_point_show),
    PIFS_TEXT("stack", 0400, pifs_stack_show),
    PIFS_TEXT("schedstat", 0444, pifs_number_text),
    PIFS_TEXT("oom_score", 0444, pifs_oom_rating_show),
    PIFS_FILE("oom_adj", 0644, pifs_oom_old_file_ops),
    PIFS_FILE("oom_score_adj", 0644, pifs_oom_score_adj_file_ops),
    PIFS_FILE("coredump_filter", 0644, pifs_dump_filter_file_ops),
    PIFS_TEXT("io", 0400, pifs_io_process_show),
    PIFS_FILE("clear_refs", 0200, pifs_clear_refs_file_ops),
    PIFS_FILE("smaps", 0444, pifs_smaps_pid_file_ops),
    PIFS_TEXT("children", 0444, pifs_task_children_show),
    PIFS_TEXT("timerslack_ns", 0444, pifs_timer_slack_show),
    PIFS_TEXT("placement", 0444, pifs_placement_show),
};
const u32 tgid_table_count = sizeof(tgid_table) / sizeof(tgid_table[0]);

const pifs_task_entry tid_table[] = {
    PIFS_TEXT("status", 0444, pifs_task_status),
    PIFS_TEXT("stat", 0444, pifs_tid_stat),
    PIFS_TEXT("statm", 0444, pifs_task_memory_counts_show),
    PIFS_TEXT("cmdline", 0444, pifs_task_arguments_show),
    PIFS_FILE("comm", 0644, pifs_comm_file_ops),
    PIFS_FILE("maps", 0444, pifs_maps_tid_file_ops),
    PIFS_LINK("cwd", pifs_cwd_path),
    PIFS_LINK("root", pifs_root_path),
    PIFS_LINK("exe", pifs_exe_path),
    PIFS_DIR("fd", pifs_fd_dir_inode_ops, pifs_fd_dir_file_ops),
    PIFS_FILE("mem", 0600, pifs_task_memory_file_ops),
    PIFS_FILE("pagemap", 0400, pifs_frame_map_file_ops),
    PIFS_DIR("fdinfo", pifs_fd_info_dir_inode_ops, pifs_fd_info_dir_file_ops),
    PIFS_DIR("attr", attr_dir_inode_ops, attr_dir_file_ops),
    PIFS_FILE("environ", 0400, pifs_env_file_ops),
    PIFS_TEXT("auxv", 0400, pifs_task_aux_vector_show),
    PIFS_TEXT("personality", 0400, pifs_exec_domain_show),
    PIFS_TEXT("limits", 0444, pifs_limits_show),
    PIFS_TEXT("groups", 0444, task_groups_show),
    PIFS_OPS("sched", 0644, pifs_sched_file_ops, pifs_task_show_e),
    PIFS_TEXT("syscall", 0400, pifs_syscall_show),
    PIFS_TEXT("wchan", 0444, pifs_wait_point_show),
    PIFS_TEXT("stack", 0400, pifs_stack_show),
    PIFS_TEXT("schedstat", 0444, pifs_number_text),
    PIFS_TEXT("oom_score", 0444, pifs_oom_rating_show),
    PIFS_FILE("oom_adj", 0644, pifs_oom_old_file_ops),
    PIFS_FILE("oom_score_adj", 0644, pifs_oom_score_adj_file_ops),
    PIFS_TEXT("io", 0400, pifs_io_thread_show),
    PIFS_FILE("clear_refs", 0200, pifs_clear_refs_file_ops),
    PIFS_FILE("smaps", 0444, pifs_smaps_tid_file_ops),
    PIFS_FILE("mounts", 0444, pifs_mounts_file_ops),
    PIFS_FILE("mountinfo", 0444, pifs_mountinfo_file_ops),
    PIFS_DIR("net", pifs_net_dir_inode_ops, pifs_net_dir_file_ops),
    PIFS_TEXT("children", 0444, pifs_task_children_show),
    PIFS_TEXT("timerslack_ns", 0444, pifs_timer_slack_show),
    PIFS_TEXT("placement", 0444, pifs_placement_show),
};
const u32 tid_table_count = sizeof(tid_table) / sizeof(tid_table[0]);

direntry* task_dir_lookup(inode_record* dir, direntry* d, void*) {
    task_record* leader = pifs_inode_task_get(dir);
    if (!leader)
        return err_ptr<direntry>(-enoent);
    s64 n = pifs_name_to_number(d->name.name, d->name.length);
    task_record* task = nullptr;
    if (n >= 0 && n <= 0x7FFFFFFF) {
        rcu_reader_enter();
        task = id_number_first_task(s32(n), pifs_sb_namespace(dir->sb));
        if (task && task->leader_task == leader->leader_task)
            __atomic_fetch_add(&task->use_count, 1, __ATOMIC_RELAXED);
        else
            task = nullptr;
        rcu_reader_exit();
    }
    task_record_put(leader);
    if (!task)
        return err_ptr<direntry>(-enoent);
    int r = pifs_thread_dir_inode_make(dir, d, task, nullptr);
    task_record_put(task);
    return r ? err_ptr<direntry>(-enoent) : nullptr;
}

int task_dir_getattr(mount_record* m, direntry* d, kernel_stat_record* stat) {
    int r = pifs_pid_attr_fetch(m, d, stat);
    if (r)
        return r;
    task_record* task = pifs_inode_task_get(d->inode);
    if (task) {
        rwlock_read_acquire(&task_list_lock);
        u32 threads = 0;
        task_record* t = task;
        do {
            threads++;
            t = thread_group_next(t);
        } while (t != task);
        rwlock_read_release(&task_list_lock);
        stat->links += threads;
        task_record_put(task);
    }
    return 0;
}

// Threads are listed in group order from position 2; a thread that left moves the rest up.
int pifs_thread_dir_list(open_file* file, void* buffer, dir_fill_fn fill) {
    task_record* leader = pifs_file_task_get(file);
    if (!leader)
        return 0;
    int r = dots(file, buffer, fill);
    id_namespace* ns = pifs_file_namespace(file);
    while (r > 0) {
        task_record* t = nullptr;
        rwlock_read_acquire(&task_list_lock);
        task_record* first = leader->leader_task;
        task_record* at = first;
        s64 skip = file->position - 2;
        bool alone = !__atomic_load_n(&first->id_links[id_link_task].id, __ATOMIC_ACQUIRE);
        if (!alone) {
            while (skip > 0) {
                at = thread_group_next(at);
                if (at == first)
                    break;
                skip--;
            }
            if (skip == 0) {
                t = at;
                __atomic_fetch_add(&t->use_count, 1, __ATOMIC_RELAXED);
            }
        }
        rwlock_read_release(&task_list_lock);
        if (!t)
            break;
        s32 number = task_number_ns(t, id_link_task, ns);
        char name[12];
        u32 len = 0;
        char digits[12];
        for (s32 v = number; v || !len; v /= 10)
            digits[len++] = char('0' + v % 10);
        for (u32 i = 0; i < len; i++)
            name[i] = digits[len - 1 - i];
        if (pifs_dir_emit_cached(file, buffer, fill, name, len, pifs_thread_dir_inode_make, t, nullptr))
            r = 0;
        else
            file->position++;
        task_record_put(t);
    }
    task_record_put(leader);
    return r;
}

}  // namespace

}  // namespace kern
