// The least pseudo-terminal pair: opening the multiplexer takes a terminal index, makes a pair
// and its secondary node; bytes written on one side are read on the other, unchanged (no line
// discipline). The pair lives while the multiplexer file or a secondary open holds it; closing
// the multiplexer removes the node and frees the index, after which the secondary reads the
// end and its writes fail with -5.
//
//   multiplexer write --> to_secondary --> secondary read
//   multiplexer read  <-- to_primary   <-- secondary write
#include "base/device_numbers.h"
#include "base/init_calls.h"
#include "base/sched_api.h"
#include "base/terminal.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "pseudofs/ptynode_fs.h"
#include "sched/mutex.h"
#include "sched/wait.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/poll.h"
#include "x86/thread.h"

namespace kern {

terminal_driver pty_secondary_driver = {pty_secondary_major, 0, terminal_type_pty, terminal_subtype_secondary};

namespace {

constexpr u32 status_nonblock = 0x800;
constexpr long restart_signal = 512;

struct byte_ring {
    u32 head;  // head and tail only grow; head - tail is the fill
    u32 tail;
    u8 bytes[pty_ring_size];
};

struct pty_pair {
    terminal_record terminal;  // first: the node's private pointer leads here
    spinlock lock;
    s32 refs;  // the multiplexer file's and one per secondary open
    bool primary_open;
    bool secondary_seen;  // a secondary was opened once: its last close is a hang-up
    bool locked;
    u32 secondary_opens;
    byte_ring to_secondary;
    byte_ring to_primary;
    wait_head_record waiters;  // readers and writers of both sides
};

// Orders a secondary open's look-up of the node's pair against the multiplexer's close.
sleeping_mutex pty_pairs_mutex = SLEEPING_MUTEX_INIT(pty_pairs_mutex);

void pair_put(pty_pair* p) {
    if (__atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) == 0) object_free(p);
}

bool signal_pending_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

pty_pair* pair_of(open_file* file) { return static_cast<pty_pair*>(file->private_data); }

bool is_primary(open_file* file);

// The ring a side reads, the ring it writes, and whether the other side has gone.
struct side {
    byte_ring* in;
    byte_ring* out;
};
side side_of(pty_pair* p, bool primary) {
    return primary ? side{&p->to_primary, &p->to_secondary} : side{&p->to_secondary, &p->to_primary};
}
bool peer_gone(pty_pair* p, bool primary) {
    return primary ? p->secondary_seen && p->secondary_opens == 0 : !p->primary_open;
}

// Sleeps until ready(p) holds under the pair's lock (returned held) or a signal/nonblocking
// file ends the wait: 0, -11 or -512.
template <typename Ready>
int wait_until(open_file* file, pty_pair* p, Ready ready) {
    spinlock_acquire(&p->lock);
    while (!ready()) {
        spinlock_release(&p->lock);
        if (file->status_flags & status_nonblock) return -eagain;
        wait_entry_record e;
        wait_entry_init(&e, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&p->waiters, &e, task_interruptible);
        spinlock_acquire(&p->lock);
        bool now = ready();
        spinlock_release(&p->lock);
        if (!now && !signal_pending_here()) run_scheduler();
        wait_entry_finish(&p->waiters, &e);
        spinlock_acquire(&p->lock);
        if (!ready() && signal_pending_here()) {
            spinlock_release(&p->lock);
            return -restart_signal;
        }
    }
    return 0;
}

long pty_read(open_file* file, char* user_buffer, u32 count, s64*) {
    if (count == 0) return 0;
    pty_pair* p = pair_of(file);
    bool primary = is_primary(file);
    side s = side_of(p, primary);
    int err = wait_until(file, p, [&] { return s.in->head != s.in->tail || peer_gone(p, primary); });
    if (err) return err;
    u8 chunk[256];
    u32 n = s.in->head - s.in->tail;
    if (n > count) n = count;
    if (n > sizeof chunk) n = sizeof chunk;
    for (u32 i = 0; i < n; i++) chunk[i] = s.in->bytes[(s.in->tail + i) % pty_ring_size];
    spinlock_release(&p->lock);
    if (n == 0) return primary ? -eio : 0;  // the other side hung up
    // Consumed only once copied: a faulting buffer loses nothing. One reader per side at a
    // time moves the tail, so the bytes peeked are still the oldest.
    if (copy_to_user_space(user_buffer, chunk, n)) return -efault;
    spinlock_acquire(&p->lock);
    s.in->tail += n;
    spinlock_release(&p->lock);
    wait_queue_wake(&p->waiters, task_interruptible, 0, nullptr);
    return long(n);
}

long pty_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    pty_pair* p = pair_of(file);
    bool primary = is_primary(file);
    side s = side_of(p, primary);
    u32 done = 0;
    while (done < count) {
        u8 chunk[256];
        u32 want = count - done < sizeof chunk ? count - done : u32(sizeof chunk);
        if (copy_from_user_space(chunk, user_buffer + done, want)) return done ? long(done) : -efault;
        int err = wait_until(file, p, [&] { return s.out->head - s.out->tail < pty_ring_size || peer_gone(p, primary); });
        if (err) return done ? long(done) : err;
        u32 room = pty_ring_size - (s.out->head - s.out->tail);
        // Nobody will read: the multiplexer's bytes are kept while room lasts (a secondary
        // may open again), the secondary's are refused once the multiplexer closed.
        if (peer_gone(p, primary) && (!primary || room == 0)) {
            spinlock_release(&p->lock);
            return done ? long(done) : -eio;
        }
        u32 n = want < room ? want : room;
        for (u32 i = 0; i < n; i++) s.out->bytes[(s.out->head + i) % pty_ring_size] = chunk[i];
        s.out->head += n;
        spinlock_release(&p->lock);
        wait_queue_wake(&p->waiters, task_interruptible, 0, nullptr);
        done += n;
    }
    return long(done);
}

u32 pty_poll(open_file* file, poll_table_record* table) {
    pty_pair* p = pair_of(file);
    bool primary = is_primary(file);
    side s = side_of(p, primary);
    poll_wait(file, &p->waiters, table);
    spinlock_guard g(&p->lock);
    u32 mask = 0;
    if (s.in->head != s.in->tail) mask |= 0x41;                    // readable
    if (s.out->head - s.out->tail < pty_ring_size) mask |= 0x104;  // writable
    if (peer_gone(p, primary)) mask |= 0x10;                       // hung up
    return mask;
}

long pty_mux_ioctl(open_file* file, u32 command, uptr argument) {
    pty_pair* p = pair_of(file);
    if (command == pty_request_index) {
        u32 index = u32(p->terminal.index);
        return copy_to_user_space(reinterpret_cast<void*>(argument), &index, sizeof index) ? -efault : 0;
    }
    if (command == pty_request_lock) {
        s32 value = 0;
        if (copy_from_user_space(&value, reinterpret_cast<const void*>(argument), sizeof value)) return -efault;
        spinlock_guard g(&p->lock);
        p->locked = value != 0;
        return 0;
    }
    return -enotty;
}

long pty_secondary_ioctl(open_file*, u32, uptr) { return -enotty; }

int pty_mux_open(inode_record* inode, open_file* file) {
    int index = ptynode_fs_index_new(inode);
    if (index < 0) return index;
    auto* p = static_cast<pty_pair*>(sized_alloc(sizeof(pty_pair), alloc_kernel | alloc_zero));
    if (!p) {
        ptynode_fs_index_free(inode, index);
        return -enomem;
    }
    p->terminal = {index, &pty_secondary_driver, nullptr};
    spinlock_init(&p->lock, "pty_pair");
    wait_head_init(&p->waiters);
    p->refs = 1;
    p->primary_open = true;
    p->locked = true;
    if (int err = ptynode_fs_node_create(inode, &p->terminal)) {
        ptynode_fs_index_free(inode, index);
        object_free(p);
        return err;
    }
    file->private_data = p;
    return 0;
}

int pty_mux_release(inode_record* inode, open_file* file) {
    pty_pair* p = pair_of(file);
    mutex_acquire(&pty_pairs_mutex);
    // No later secondary open finds the pair through the node.
    static_cast<inode_record*>(p->terminal.driver_data)->private_data = nullptr;
    spinlock_acquire(&p->lock);
    p->primary_open = false;
    spinlock_release(&p->lock);
    mutex_release(&pty_pairs_mutex);
    wait_queue_wake(&p->waiters, task_interruptible, 0, nullptr);
    ptynode_fs_node_remove(&p->terminal);
    ptynode_fs_index_free(inode, p->terminal.index);
    pair_put(p);
    return 0;
}

int pty_secondary_open(inode_record* inode, open_file* file) {
    mutex_acquire(&pty_pairs_mutex);
    // A node with these numbers made elsewhere (by mknod) leads to no pair.
    auto* p = reinterpret_cast<pty_pair*>(ptynode_fs_tty_get(inode));
    int err = p ? 0 : -eio;
    if (p) {
        spinlock_guard g(&p->lock);
        if (!p->primary_open || p->locked) {
            err = -eio;
        } else {
            p->secondary_opens++;
            p->secondary_seen = true;
            __atomic_add_fetch(&p->refs, 1, __ATOMIC_ACQ_REL);
            file->private_data = p;
        }
    }
    mutex_release(&pty_pairs_mutex);
    return err;
}

int pty_secondary_release(inode_record*, open_file* file) {
    pty_pair* p = pair_of(file);
    {
        spinlock_guard g(&p->lock);
        p->secondary_opens--;
    }
    wait_queue_wake(&p->waiters, task_interruptible, 0, nullptr);
    pair_put(p);
    return 0;
}

}  // namespace

const file_ops pty_mux_file_ops = {
    .read = pty_read,
    .write = pty_write,
    .poll = pty_poll,
    .ioctl = pty_mux_ioctl,
    .open = pty_mux_open,
    .release = pty_mux_release,
};

const file_ops pty_secondary_file_ops = {
    .read = pty_read,
    .write = pty_write,
    .poll = pty_poll,
    .ioctl = pty_secondary_ioctl,
    .open = pty_secondary_open,
    .release = pty_secondary_release,
};

namespace {

bool is_primary(open_file* file) { return file->ops == &pty_mux_file_ops; }

int pty_pair_init() {
    int r = chardev_register_whole(devnum::terminal_major, devnum::ptmx_minor, 1, "ptmx", &pty_mux_file_ops);
    if (r < 0) return r;
    return chardev_register_whole(pty_secondary_major, 0, u32(ptynode_index_limit), "pts", &pty_secondary_file_ops);
}
KERN_INIT_CALL(pty_pair_init);

}  // namespace

}  // namespace kern
