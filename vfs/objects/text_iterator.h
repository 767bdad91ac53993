#pragma once
// Sequential text files: four callbacks (start, next, stop, show) turned into the read and
// seek operations of an open file. Records are rendered into a kernel buffer that doubles
// when one does not fit; the undelivered rest of a record waits there for the next read, and
// a seek replays the records from the start up to the new position.
//
//   buffer: [ handed out | from .. from+count: waiting | free ]
//
// Every output primitive appends completely or marks the buffer full (count = size) and
// returns -1; a record that leaves the buffer full is rendered again into a larger one.
#include "base/lib/hash_list.h"
#include "base/lib/list.h"
#include "sched/waits/mutex.h"
#include "base/types.h"

namespace kern {

struct text_iterator;
struct open_file;
struct inode_record;
struct path_pair;
struct direntry;

struct text_iterator_ops {
    void* (*start)(text_iterator* it, u64* position);
    void (*stop)(text_iterator* it, void* record);
    void* (*next)(text_iterator* it, void* record, u64* position);
    int (*show)(text_iterator* it, void* record);  // 0, an error, or > 0: skip the record
};

struct text_iterator {
    char* buffer;
    u32 size;
    u32 from;
    u32 count;
    u64 index;
    u64 read_position;
    u64 version;
    sleeping_mutex lock;
    const text_iterator_ops* ops;
    u32 poll_event;
    void* private_data;
};

// The record single-record files and head-returning list walkers give at position 0.
inline void* text_start_token() { return reinterpret_cast<void*>(uptr(1)); }
constexpr u32 text_buffer_start = 4096;

int text_open(open_file* file, const text_iterator_ops* ops);
int text_single_open(open_file* file, int (*show)(text_iterator* it, void* record), void* private_data);
void* text_open_private_alloc(open_file* file, const text_iterator_ops* ops, u32 private_size);
int text_open_private(open_file* file, const text_iterator_ops* ops, u32 private_size);
long text_read(open_file* file, char* user_buffer, u32 size, s64* position);
s64 text_seek(open_file* file, s64 offset, int whence);
int text_release(inode_record* inode, open_file* file);
int text_release_private(inode_record* inode, open_file* file);
int text_single_release(inode_record* inode, open_file* file);

// Output: 0, or -1 when the piece does not fit (count becomes size).
int text_putc(text_iterator* it, char c);
int text_puts(text_iterator* it, const char* s);
int text_write_bytes(text_iterator* it, const void* bytes, u32 length);
int text_printf(text_iterator* it, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int text_put_escaped(text_iterator* it, const char* s, const char* escape);
char* text_escape_chars(char* destination, const char* source, const char* escape);
int text_put_decimal_u64(text_iterator* it, char delimiter, u64 number);
int text_put_decimal_s64(text_iterator* it, char delimiter, s64 number);
int text_bitmap_hex(text_iterator* it, const unsigned long* bits, u32 nbits);
int text_bitmap_list(text_iterator* it, const unsigned long* bits, u32 nbits);
int text_put_path(text_iterator* it, const path_pair* path, const char* escape);
int text_put_entry_path(text_iterator* it, direntry* entry, const char* escape);
int text_put_path_under_root(text_iterator* it, const path_pair* path, const path_pair* root, const char* escape);

// List walkers for start and next callbacks.
list_node* text_list_start(list_node* head, u64 position);
list_node* text_list_start_head(list_node* head, u64 position);
list_node* text_list_next(list_node* current, list_node* head, u64* position);
// Hash chains (one head pointer, ending with null).
hash_link* text_slist_start(hash_head* head, u64 position);
void* text_slist_start_head(hash_head* head, u64 position);
hash_link* text_slist_next(void* current, hash_head* head, u64* position);
// The same walks for chains read under read-copy-update (the caller is in a read section).
hash_link* text_slist_start_rcu(hash_head* head, u64 position);
void* text_slist_start_head_rcu(hash_head* head, u64 position);
hash_link* text_slist_next_rcu(void* current, hash_head* head, u64* position);

}  // namespace kern
