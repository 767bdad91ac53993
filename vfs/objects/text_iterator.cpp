// Sequential text files: rendering records into the iterator's buffer, handing the text out
// across reads, replaying to a position on seeks, and the output primitives.
#include "vfs/objects/text_iterator.h"

#include <cstdarg>

#include "base/assertion.h"
#include "base/lib/bitmap_format.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_render.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

// Turns records produced by start, next and show callbacks into a byte stream that can be read in
// pieces of any size. Text waits in buffer between from and from + count, index names the record
// that text ends in, and read_position is the file offset the iterator stands at. text_read hands
// out waiting text first, then renders more; if the asked position differs from read_position, it
// replays from the first record. A buffer with count equal to size means overflow: the record is
// discarded and rendered again, into a doubled buffer when it stood alone. The lock is held
// throughout each read and seek.
text_iterator* of(open_file* f) { return static_cast<text_iterator*>(f->private_data); }

bool full(const text_iterator* it) { return it->count == it->size; }

// Setting count to size is the sign that full() looks for. The -1 is a convenience for the caller:
// a show callback that passes it on ends the read with an error before the buffer can grow, so on
// overflow it should return 0.
int overflow(text_iterator* it) {
    it->count = it->size;
    return -1;
}

// A doubled buffer after a record overflowed the current one.
int buffer_grow(text_iterator* it) {
    // The old text is not copied over, so callers must render it again. If the allocation fails,
    // buffer stays null and size keeps its doubled value for buffer_ensure to use later.
    object_free(it->buffer);
    it->size *= 2;
    it->buffer = static_cast<char*>(sized_alloc(it->size, alloc_kernel));
    return it->buffer ? 0 : -enomem;
}

int buffer_ensure(text_iterator* it) {
    if (it->buffer) return 0;
    // A freshly zeroed iterator has size 0 and gets the default; a size set earlier is kept.
    if (!it->size) it->size = text_buffer_start;
    it->buffer = static_cast<char*>(sized_alloc(it->size, alloc_kernel));
    return it->buffer ? 0 : -enomem;
}

// Renders records from the start up to offset; the iterator ends inside the record that holds
// it. -11: a record overflowed, the buffer was doubled and the caller replays again.
int text_replay(text_iterator* it, u64 offset) {
    it->version = 0;
    it->from = 0;
    it->count = 0;
    // Offset 0 needs no rendering, so neither the callbacks nor the buffer are touched.
    if (offset == 0) {
        it->index = 0;
        return 0;
    }
    if (int err = buffer_ensure(it)) return err;
    u64 pos = 0, index = 0;
    int err = 0;
    void* p = it->ops->start(it, &index);
    while (p) {
        if (is_err(p)) {
            err = int(ptr_err(p));
            break;
        }
        int r = it->ops->show(it, p);
        if (r < 0) {
            err = r;
            break;
        }
        // A positive result means skip: whatever show wrote is thrown away and adds nothing to the
        // offset.
        if (r > 0) it->count = 0;
        if (full(it)) {
            it->ops->stop(it, p);
            if (int e = buffer_grow(it)) return e;
            it->count = 0;
            return -eagain;
        }
        // The target lies inside this record. With pos 4, a 4-byte record and offset 5, from
        // becomes 1 and count 3; index stays on this record until those 3 bytes have been read.
        if (pos + it->count > offset) {
            it->from = u32(offset - pos);
            it->count -= it->from;
            break;
        }
        pos += it->count;
        it->count = 0;
        // The record ends exactly at the target, so the next read must start with the one after
        // it.
        if (pos == offset) {
            index++;
            break;
        }
        p = it->ops->next(it, p, &index);
    }
    // Also reached when the records run out before offset. That is no error: err stays 0 and a
    // later read finds nothing.
    it->ops->stop(it, p);
    it->index = index;
    return err;
}

int replay_until_done(text_iterator* it, u64 offset) {
    int r;
    while ((r = text_replay(it, offset)) == -eagain) {}
    return r;
}

// After a failed replay the iterator stands at the first record and offset 0. The buffer and its
// size are kept.
void reset(text_iterator* it) {
    it->read_position = 0;
    it->version = 0;
    it->index = 0;
    it->count = 0;
}

// One record rendered into an empty buffer, growing it until the record fits. Returns the
// record (positioned), null at the end, or an error value; *err gets a show error.
void* render_first(text_iterator* it, u64* index, int* err) {
    for (;;) {
        // start gets a copy, so *index still names the record to retry if the buffer has to grow.
        u64 pos = *index;
        void* p = it->ops->start(it, &pos);
        while (p && !is_err(p)) {
            int r = it->ops->show(it, p);
            if (r < 0) {
                *err = r;
                break;
            }
            if (r > 0) it->count = 0;  // skipped
            // Empty and skipped records are passed over here, because a read that returned 0 bytes
            // would look like the end of the file. *index moves along, so a retry does not visit
            // them again.
            if (!it->count) {
                p = it->ops->next(it, p, &pos);
                *index = pos;
                continue;
            }
            // Returns without calling stop: the caller goes on from this record and must call stop
            // itself.
            if (!full(it)) return p;
            break;
        }
        if (!p || is_err(p) || *err) {
            if (p && is_err(p)) *err = int(ptr_err(p));
            // Error pointers are not handed to stop; it gets null in their place.
            it->ops->stop(it, p && !is_err(p) ? p : nullptr);
            it->count = 0;
            return nullptr;
        }
        // The record filled the buffer: again from the same index with twice the room.
        it->ops->stop(it, p);
        it->count = 0;
        it->version = 0;
        if (int e = buffer_grow(it)) {
            *err = e;
            return nullptr;
        }
    }
}

}  // namespace

int text_open(open_file* file, const text_iterator_ops* ops) {
    text_iterator* it = static_cast<text_iterator*>(file->private_data);
    // An iterator already stored in private_data is used as it is, without being zeroed. Its
    // buffer must be null or heap memory, since text_release frees both.
    if (!it) {
        it = static_cast<text_iterator*>(sized_alloc(sizeof(text_iterator), alloc_kernel | alloc_zero));
        if (!it) return -enomem;
        file->private_data = it;
    }
    mutex_init(&it->lock);
    it->ops = ops;
    file->version = 0;
    file->mode &= ~file_mode_pwrite;
    return 0;
}

long text_read(open_file* file, char* user_buffer, u32 size, s64* position) {
    text_iterator* it = of(file);
    mutex_acquire(&it->lock);
    it->version = file->version;
    long copied = 0;
    int err = 0;
    // True after a positioned read or when the position was changed from outside. Sequential reads
    // keep the two equal and never replay.
    if (u64(*position) != it->read_position) {
        err = replay_until_done(it, u64(*position));
        if (err) {
            reset(it);
            mutex_release(&it->lock);
            return err;
        }
        it->read_position = u64(*position);
    }
    if ((err = buffer_ensure(it))) goto done;
    if (it->count) {
        u32 n = it->count < size ? it->count : size;
        // from and count are still unchanged here, so a failed copy loses no text and the next
        // read offers it again.
        if (copy_to_user_space(user_buffer, it->buffer + it->from, n)) {
            err = -efault;
            goto done;
        }
        it->from += n;
        it->count -= n;
        copied += n;
        size -= n;
        // The record is fully handed out, so index moves past it. While text remains, index has to
        // stay.
        if (!it->count) it->index++;
        if (!size) goto done;
    }
    {
        it->from = 0;
        u64 index = it->index;
        void* p = render_first(it, &index, &err);
        it->index = index;
        if (!p) goto done;
        // Fill further records behind it while the reader wants more.
        while (it->count < size) {
            // Remembers where the complete records end, so that a skipped, failed or overflowing
            // one can be cut off again.
            u32 kept = it->count;
            u64 pos = index;
            void* q = it->ops->next(it, p, &pos);
            if (!q || is_err(q)) {
                // Text already gathered is still delivered, and the byte count then takes
                // precedence over this error in the return value.
                if (q && is_err(q)) err = int(ptr_err(q));
                p = q;
                break;
            }
            p = q;
            int r = it->ops->show(it, p);
            if (r > 0) {
                it->count = kept;  // skipped: on with the record after it
                index = pos;
                continue;
            }
            // The buffer does not grow here, since it already holds at least one complete record
            // to return. The dropped one is rendered first on the next read, where render_first
            // can enlarge the buffer.
            if (r < 0 || full(it)) {
                it->count = kept;  // dropped: rendered again on the next read
                if (r < 0) err = r;
                break;
            }
            index = pos;
        }
        it->ops->stop(it, p && !is_err(p) ? p : nullptr);
        it->index = index;
        // Whole records are rendered, so count may exceed size. With 100 bytes rendered and 10
        // wanted, from becomes 10 and 90 wait for later reads.
        u32 n = it->count < size ? it->count : size;
        if (copy_to_user_space(user_buffer + copied, it->buffer, n)) {
            err = -efault;
            it->count = 0;
            goto done;
        }
        it->from = n;
        it->count -= n;
        copied += n;
        if (!it->count) it->index = index + 1;
    }
done:
    if (copied) {
        *position += copied;
        // Both positions advance by the same amount, which lets the next sequential read skip the
        // replay.
        it->read_position += u64(copied);
    }
    file->version = it->version;
    mutex_release(&it->lock);
    // An error after some bytes were copied is not reported by this call.
    return copied ? copied : err;
}

s64 text_seek(open_file* file, s64 offset, int whence) {
    text_iterator* it = of(file);
    mutex_acquire(&it->lock);
    it->version = file->version;
    s64 r = -einval;
    if (whence == seek_current) {
        // Overflow is turned into a negative offset, which the check below rejects with -einval,
        // leaving the position alone. seek_end ends the same way, as no total length is known.
        if (__builtin_add_overflow(offset, file->position, &offset)) offset = -1;
        whence = seek_set;
    }
    if (whence == seek_set && offset >= 0) {
        r = offset;
        // At the position already held, buffered text stays valid and nothing is rendered.
        if (u64(offset) != it->read_position) {
            int err = replay_until_done(it, u64(offset));
            if (err) {
                reset(it);
                // Matches the read_position of 0 that reset has just set.
                file->position = 0;
                r = err;
            } else {
                it->read_position = u64(offset);
                file->position = offset;
            }
        } else {
            file->position = offset;
        }
    }
    file->version = it->version;
    mutex_release(&it->lock);
    return r;
}

int text_release(inode_record*, open_file* file) {
    text_iterator* it = of(file);
    object_free(it->buffer);
    object_free(it);
    file->private_data = nullptr;
    return 0;
}

namespace {

// The one record sits at position 0. Its pointer is just a non-null token, so show finds its data
// through it->private_data.
void* single_start(text_iterator*, u64* position) { return *position == 0 ? text_start_token() : nullptr; }
void* single_next(text_iterator*, void*, u64* position) {
    ++*position;
    return nullptr;
}
void single_stop(text_iterator*, void*) {}

}  // namespace

// The callback table is allocated per file because show differs from file to file. Such a file
// must be closed with text_single_release, as plain text_release would leak the table.
int text_single_open(open_file* file, int (*show)(text_iterator* it, void* record), void* private_data) {
    auto* ops = static_cast<text_iterator_ops*>(sized_alloc(sizeof(text_iterator_ops), alloc_kernel));
    if (!ops) return -enomem;
    *ops = {.start = single_start, .stop = single_stop, .next = single_next, .show = show};
    int err = text_open(file, ops);
    if (err) {
        object_free(ops);
        return err;
    }
    of(file)->private_data = private_data;
    return 0;
}

int text_single_release(inode_record* inode, open_file* file) {
    // The pointer is fetched first, because text_release frees the iterator that holds it.
    const text_iterator_ops* ops = of(file)->ops;
    text_release(inode, file);
    object_free(ops);
    return 0;
}

// Returns the zeroed private area, or null with nothing left allocated by this call. The area
// belongs to the file and is freed by text_release_private.
void* text_open_private_alloc(open_file* file, const text_iterator_ops* ops, u32 private_size) {
    void* area = sized_alloc(private_size, alloc_kernel | alloc_zero);
    if (!area) return nullptr;
    if (text_open(file, ops)) {
        object_free(area);
        return nullptr;
    }
    of(file)->private_data = area;
    return area;
}

int text_open_private(open_file* file, const text_iterator_ops* ops, u32 private_size) {
    return text_open_private_alloc(file, ops, private_size) ? 0 : -enomem;
}

int text_release_private(inode_record* inode, open_file* file) {
    object_free(of(file)->private_data);
    return text_release(inode, file);
}

// Output primitives.

int text_putc(text_iterator* it, char c) {
    // Filling the last byte returns 0, yet count then equals size and the reader treats the record
    // as overflowed.
    if (it->count >= it->size) return overflow(it);
    it->buffer[it->count++] = c;
    return 0;
}

int text_write_bytes(text_iterator* it, const void* bytes, u32 length) {
    // Strictly below size, because an exact fill could not be told from overflow: 15 bytes fit in
    // an empty 16-byte buffer, 16 do not.
    if (it->count + length < it->size) {
        memcpy(it->buffer + it->count, bytes, length);
        it->count += length;
        return 0;
    }
    return overflow(it);
}

int text_puts(text_iterator* it, const char* s) { return text_write_bytes(it, s, u32(strlen(s))); }

int text_printf(text_iterator* it, const char* fmt, ...) {
    if (it->count < it->size) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(it->buffer + it->count, it->size - it->count, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted without the terminator, so n bytes fit only if
        // the terminator had room too. The terminator is not counted and the next write covers it.
        if (n >= 0 && it->count + u32(n) < it->size) {
            it->count += u32(n);
            return 0;
        }
    }
    return overflow(it);
}

namespace {

// The test for c matters because strchr also finds the terminating zero of the escape set.
bool escaped(char c, const char* escape) { return escape && c && strchr(escape, c); }

}  // namespace

int text_put_escaped(text_iterator* it, const char* s, const char* escape) {
    // Works on a local position, so count covers the new text only after the whole string has
    // fitted.
    u32 at = it->count;
    for (; *s; ++s) {
        u8 c = u8(*s);
        if (escaped(char(c), escape)) {
            if (it->size - at < 4) return overflow(it);
            it->buffer[at++] = '\\';
            it->buffer[at++] = char('0' + ((c >> 6) & 3));
            // Three octal digits hold the byte's 2, 3 and 3 bits: a space, 32, gives 0, 4 and 0,
            // written as \040.
            it->buffer[at++] = char('0' + ((c >> 3) & 7));
            it->buffer[at++] = char('0' + (c & 7));
        } else {
            if (at >= it->size) return overflow(it);
            it->buffer[at++] = char(c);
        }
    }
    it->count = at;
    return 0;
}

char* text_escape_chars(char* destination, const char* source, const char* escape) {
    KERN_ASSERT(destination <= source);
    for (; *source; ++source) {
        u8 c = u8(*source);
        if (escaped(char(c), escape)) {
            // An escape writes 4 bytes for 1 read, so a smaller gap would overwrite source text
            // not yet read. Each escape shrinks the gap by 3. The result is not terminated; its
            // length follows from the returned end.
            if (source - destination < 4) return nullptr;
            *destination++ = '\\';
            *destination++ = char('0' + ((c >> 6) & 3));
            *destination++ = char('0' + ((c >> 3) & 7));
            *destination++ = char('0' + (c & 7));
        } else {
            *destination++ = char(c);
        }
    }
    return destination;
}

int text_put_decimal_u64(text_iterator* it, char delimiter, u64 number) {
    // Reserves a delimiter and one digit, even when the delimiter is 0, and still ends below size.
    if (it->count + 2 >= it->size) return overflow(it);
    if (delimiter) it->buffer[it->count++] = delimiter;
    if (number < 10) {
        it->buffer[it->count++] = char('0' + number);
        return 0;
    }
    int n = snprintf(it->buffer + it->count, it->size - it->count, "%llu", static_cast<unsigned long long>(number));
    if (n <= 0 || it->count + u32(n) >= it->size) return overflow(it);
    it->count += u32(n);
    return 0;
}

int text_put_decimal_s64(text_iterator* it, char delimiter, s64 number) {
    if (number >= 0) return text_put_decimal_u64(it, delimiter, u64(number));
    if (it->count + 3 >= it->size) return overflow(it);
    if (delimiter) it->buffer[it->count++] = delimiter;
    it->buffer[it->count++] = '-';
    // Subtracting as unsigned gives the right magnitude even for the smallest s64, whose negation
    // does not fit in s64. The sign is already out, so the delimiter is 0.
    return text_put_decimal_u64(it, 0, u64(0) - u64(number));
}

int text_bitmap_hex(text_iterator* it, const unsigned long* bits, u32 nbits) {
    if (it->count < it->size) {
        int n = bitmap_format_hex(it->buffer + it->count, it->size - it->count, bits, nbits);
        if (it->count + u32(n) < it->size) {
            it->count += u32(n);
            return 0;
        }
    }
    return overflow(it);
}

int text_bitmap_list(text_iterator* it, const unsigned long* bits, u32 nbits) {
    if (it->count < it->size) {
        int n = bitmap_format_list(it->buffer + it->count, it->size - it->count, bits, nbits);
        // As in text_printf, text that reaches size counts as overflow.
        if (it->count + u32(n) < it->size) {
            it->count += u32(n);
            return 0;
        }
    }
    return overflow(it);
}

namespace {

// The rendered text (inside the free space) moved to its start with escaping.
int place_rendered(text_iterator* it, char* rendered, const char* escape) {
    char* start = it->buffer + it->count;
    char* end = text_escape_chars(start, rendered, escape);
    if (!end) return overflow(it);
    u32 n = u32(end - start);
    it->count += n;
    KERN_ASSERT(it->count <= it->size);
    return int(n);
}

}  // namespace

int text_put_path(text_iterator* it, const path_pair* path, const char* escape) {
    if (it->count >= it->size) return overflow(it);
    char* p = path_render(path, it->buffer + it->count, int(it->size - it->count));
    if (!p || is_err(p)) return overflow(it);
    return place_rendered(it, p, escape);
}

int text_put_entry_path(text_iterator* it, direntry* entry, const char* escape) {
    if (it->count >= it->size) return overflow(it);
    char* p = direntry_path_render(entry, it->buffer + it->count, int(it->size - it->count));
    if (!p || is_err(p)) return overflow(it);
    return place_rendered(it, p, escape);
}

int text_put_path_under_root(text_iterator* it, const path_pair* path, const path_pair* root, const char* escape) {
    if (it->count >= it->size) {
        overflow(it);
        // Returns 0, not -1, so that a show callback can pass the result on: the reader then sees
        // a full buffer and retries with a larger one, where a negative value would end the read.
        return 0;
    }
    char* p = path_render_under_root(path, root, it->buffer + it->count, int(it->size - it->count));
    if (!p) return 1;  // not under the root: the record is skipped
    if (is_err(p)) {
        if (ptr_err(p) == -enametoolong) {
            overflow(it);
            return 0;
        }
        return int(ptr_err(p));
    }
    place_rendered(it, p, escape);  // a full buffer is the caller's sign to retry larger
    return 0;
}

// List walkers.

list_node* text_list_start(list_node* head, u64 position) {
    // position is compared before it is decremented, so 0 yields the first node. A position past
    // the last node yields null.
    for (list_node* n = head->next; n != head; n = n->next)
        if (position-- == 0) return n;
    return nullptr;
}

// Position 0 yields the head itself, which lets show print a header line; nodes then start at
// position 1.
list_node* text_list_start_head(list_node* head, u64 position) {
    if (position == 0) return head;
    return text_list_start(head, position - 1);
}

list_node* text_list_next(list_node* current, list_node* head, u64* position) {
    // Advances even when the end is reached, so a later start with this position finds nothing
    // instead of repeating the last node.
    ++*position;
    list_node* n = current->next;
    return n == head ? nullptr : n;
}

list_node* text_list_start_rcu(list_node* head, u64 position) {
    // Acquire loads make a node's contents visible along with the pointer when a writer links it
    // in with a release store during the walk.
    for (list_node* n = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE); n != head;
         n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE))
        if (position-- == 0) return n;
    return nullptr;
}

list_node* text_list_start_head_rcu(list_node* head, u64 position) {
    if (position == 0) return head;
    return text_list_start_rcu(head, position - 1);
}

list_node* text_list_next_rcu(list_node* current, list_node* head, u64* position) {
    ++*position;
    list_node* n = __atomic_load_n(&current->next, __ATOMIC_ACQUIRE);
    return n == head ? nullptr : n;
}

hash_link* text_slist_start(hash_head* head, u64 position) {
    for (hash_link* n = head->first; n; n = n->next)
        if (position-- == 0) return n;
    return nullptr;
}

void* text_slist_start_head(hash_head* head, u64 position) {
    // hash_head is not itself a link, so a token stands for the header position and
    // text_slist_next must recognise it.
    if (position == 0) return text_start_token();
    return text_slist_start(head, position - 1);
}

hash_link* text_slist_next(void* current, hash_head* head, u64* position) {
    ++*position;
    if (current == text_start_token()) return head->first;
    return static_cast<hash_link*>(current)->next;
}

hash_link* text_slist_start_rcu(hash_head* head, u64 position) {
    for (hash_link* n = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); n; n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE))
        if (position-- == 0) return n;
    return nullptr;
}

void* text_slist_start_head_rcu(hash_head* head, u64 position) {
    if (position == 0) return text_start_token();
    return text_slist_start_rcu(head, position - 1);
}

hash_link* text_slist_next_rcu(void* current, hash_head* head, u64* position) {
    ++*position;
    // Leaving the token means loading the chain's first link, which a writer may be replacing, so
    // it needs the same acquire load as any next pointer.
    if (current == text_start_token()) return __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
    return __atomic_load_n(&static_cast<hash_link*>(current)->next, __ATOMIC_ACQUIRE);
}

}  // namespace kern
