// Registrable formats: rules written at run time that hand a file to an interpreter, chosen by
// a magic at an offset of the header or by the file name's extension.
//
// A registration line is  :name:type:offset:magic:mask:interpreter:flags  where ':' stands for
// whatever the first byte is. Magic and mask may hold \xHH escapes; a backslash before any
// other byte stands for that byte, and an escaped byte never ends a field.
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/rwlock.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/exec/exec.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/exec/exec_internal.h"
#include "vfs/exec/script_line.h"

namespace kern {

bool misc_formats_enabled = true;

namespace {

constinit rwlock misc_lock = RWLOCK_INIT("misc_formats");
list_node misc_entries = {&misc_entries, &misc_entries};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The next delimiter at or after p (the padding guarantees one), stepping over escapes when
// asked.
char* field_end(char* p, char del, bool escapes) {
    while (*p != del) {
        if (escapes && p[0] == '\\' && p[1]) p++;
        p++;
    }
    return p;
}

// Decodes escapes in place; returns the decoded length, -1 for a bad escape.
int unescape(char* s) {
    char* out = s;
    for (char* p = s; *p;) {
        if (*p != '\\') {
            *out++ = *p++;
            continue;
        }
        if (p[1] == 'x' && hex_value(p[2]) >= 0 && hex_value(p[3]) >= 0) {
            *out++ = char(hex_value(p[2]) << 4 | hex_value(p[3]));
            p += 4;
        } else if (p[1]) {
            *out++ = p[1];  // any other escaped byte stands for itself (the delimiter among them)
            p += 2;
        } else {
            return -1;
        }
    }
    return int(out - s);
}

// An unsigned decimal ending exactly at the field's end, bounded by max.
bool number_parse(const char* p, const char* end, u32 max, u32* out) {
    if (p == end) return false;
    u32 v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + u32(*p - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

bool name_ok(const char* n) {
    if (!*n || !strcmp(n, ".") || !strcmp(n, "..")) return false;
    for (; *n; n++)
        if (*n == '/') return false;
    return true;
}

}  // namespace

misc_format_entry* misc_format_parse_line(const char* text, u32 length) {
    if (length < misc_line_min || length > misc_line_max) return err_ptr<misc_format_entry>(-einval);
    auto* e = static_cast<misc_format_entry*>(
        sized_alloc(sizeof(misc_format_entry) + length + 8 + 1, alloc_kernel | alloc_zero));
    if (!e) return err_ptr<misc_format_entry>(-enomem);
    list_init(&e->link);
    char* line = e->line;
    memcpy(line, text, length);
    char del = line[0];
    memset(line + length, del, 8);
    line[length + 8] = 0;
    char* limit = line + length;
    auto bad = [&]() {
        object_free(e);
        return err_ptr<misc_format_entry>(-einval);
    };
    // A delimiter of NUL would let the fields run into the spare bytes unnoticed.
    if (!del) return bad();
    char* p = line + 1;
    char* end = field_end(p, del, false);
    *end = 0;
    e->name = p;
    if (!name_ok(e->name) || end >= limit) return bad();
    p = end + 1;
    if ((p[0] != 'E' && p[0] != 'M') || p[1] != del) return bad();
    e->flags = p[0] == 'M' ? (misc_enabled | misc_magic) : misc_enabled;
    p += 2;
    if (e->flags & misc_magic) {
        end = field_end(p, del, false);
        if (!number_parse(p, end, exec_header_bytes, &e->offset)) return bad();
        p = end + 1;
        end = field_end(p, del, true);
        *end = 0;
        e->magic = p;
        p = end + 1;
        end = field_end(p, del, true);
        *end = 0;
        e->mask = *p ? p : nullptr;
        p = end + 1;
        int size = unescape(e->magic);
        if (size <= 0) return bad();
        if (e->mask && unescape(e->mask) != size) return bad();
        e->size = u32(size);
        if (e->offset > exec_header_bytes || e->size > exec_header_bytes - e->offset) return bad();
    } else {
        p = field_end(p, del, false) + 1;  // no offset for an extension
        end = field_end(p, del, false);
        *end = 0;
        e->magic = p;
        if (!*p || strchr(p, '/')) return bad();
        e->size = u32(end - p);
        p = field_end(end + 1, del, false) + 1;  // nor a mask
    }
    if (p > limit) return bad();
    end = field_end(p, del, false);
    *end = 0;
    e->interpreter = p;
    if (!*p || end >= limit) return bad();
    p = end + 1;
    for (;; p++) {
        if (*p == 'P')
            e->flags |= misc_keep_first_arg;
        else if (*p == 'O')
            e->flags |= misc_open_descriptor;
        else if (*p == 'C')
            e->flags |= misc_keep_credentials | misc_open_descriptor;
        else
            break;
    }
    if (p < limit && *p == '\n') p++;
    if (p != limit) return bad();
    return e;
}

misc_format_entry* misc_format_parse(const char* user_buffer, u32 length) {
    if (length < misc_line_min || length > misc_line_max) return err_ptr<misc_format_entry>(-einval);
    char copy[misc_line_max];
    if (copy_from_user_space(copy, user_buffer, length)) return err_ptr<misc_format_entry>(-efault);
    return misc_format_parse_line(copy, length);
}

bool misc_format_matches(const misc_format_entry* e, const u8* header, const char* file_name) {
    if (!(e->flags & misc_enabled)) return false;
    if (e->flags & misc_magic) {
        for (u32 i = 0; i < e->size; i++) {
            u8 m = e->mask ? u8(e->mask[i]) : 0xff;
            if ((header[e->offset + i] ^ u8(e->magic[i])) & m) return false;
        }
        return true;
    }
    const char* dot = nullptr;
    for (const char* p = file_name; *p; p++)
        if (*p == '.') dot = p;
    return dot && !strcmp(dot + 1, e->magic);
}

misc_format_entry* misc_format_find(const char* name) {
    rwlock_read_guard g(&misc_lock);
    list_for_each(n, &misc_entries) {
        auto* e = container_of(n, misc_format_entry, link);
        if (!strcmp(e->name, name)) return e;
    }
    return nullptr;
}

int misc_format_add(misc_format_entry* e) {
    rwlock_write_acquire(&misc_lock);
    list_for_each(n, &misc_entries) {
        if (!strcmp(container_of(n, misc_format_entry, link)->name, e->name)) {
            rwlock_write_release(&misc_lock);
            return -einval;
        }
    }
    list_add(&e->link, &misc_entries);
    rwlock_write_release(&misc_lock);
    return 0;
}

void misc_format_insert(misc_format_entry* e) {
    rwlock_write_acquire(&misc_lock);
    list_add(&e->link, &misc_entries);
    rwlock_write_release(&misc_lock);
}

namespace {

// Write lock held: out of the list; the rule's file, if it has one, to be dropped afterwards.
direntry* entry_detach_locked(misc_format_entry* e) {
    list_del_init(&e->link);
    direntry* file = e->control_entry;
    e->control_entry = nullptr;
    return file;
}

void entry_detached_finish(misc_format_entry* e, direntry* file) {
    if (file)
        misc_format_file_drop(file);  // the file's inode frees the rule when it goes
    else
        object_free(e);
}

}  // namespace

void misc_format_entry_remove(misc_format_entry* e) {
    rwlock_write_acquire(&misc_lock);
    bool linked = !list_empty(&e->link);
    direntry* file = linked ? entry_detach_locked(e) : nullptr;
    rwlock_write_release(&misc_lock);
    if (linked) entry_detached_finish(e, file);
}

namespace {

// "0", "1" or "-1", a trailing newline ignored: 0, 1, 2 (remove), or -22.
int command_parse(const char* text, u32 length) {
    if (length > 3) return -einval;
    char s[4] = {};
    memcpy(s, text, length);
    if (length && s[length - 1] == '\n') s[length - 1] = 0;
    if (!strcmp(s, "0")) return 0;
    if (!strcmp(s, "1")) return 1;
    if (!strcmp(s, "-1")) return 2;
    return -einval;
}

}  // namespace

int misc_format_status_command(const char* text, u32 length) {
    int c = command_parse(text, length);
    if (c < 0) return c;
    if (c == 2) {
        // Taken off one at a time under the lock, so no other remover sees a rule twice.
        for (;;) {
            misc_format_entry* e = nullptr;
            direntry* file = nullptr;
            rwlock_write_acquire(&misc_lock);
            if (!list_empty(&misc_entries)) {
                e = container_of(misc_entries.next, misc_format_entry, link);
                file = entry_detach_locked(e);
            }
            rwlock_write_release(&misc_lock);
            if (!e) break;
            entry_detached_finish(e, file);
        }
        return 0;
    }
    misc_formats_enabled = c == 1;
    return 0;
}

int misc_format_entry_command(misc_format_entry* e, const char* text, u32 length) {
    int c = command_parse(text, length);
    if (c < 0) return c;
    if (c == 2)
        misc_format_entry_remove(e);
    else if (c == 1)
        __atomic_fetch_or(&e->flags, misc_enabled, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&e->flags, ~misc_enabled, __ATOMIC_RELAXED);
    return 0;
}

u32 misc_format_entry_show(const misc_format_entry* e, char* out, u32 size) {
    u32 n = 0;
    auto put = [&](const char* s) {
        for (; *s && n + 1 < size; s++) out[n++] = *s;
    };
    auto hex = [&](const char* bytes, u32 count) {
        static const char digits[] = "0123456789abcdef";
        for (u32 i = 0; i < count && n + 2 < size; i++) {
            out[n++] = digits[u8(bytes[i]) >> 4];
            out[n++] = digits[u8(bytes[i]) & 15];
        }
    };
    put(e->flags & misc_enabled ? "enabled\n" : "disabled\n");
    put("interpreter ");
    put(e->interpreter);
    put("\nflags: ");
    if (e->flags & misc_keep_first_arg) put("P");
    if (e->flags & misc_open_descriptor) put("O");
    if (e->flags & misc_keep_credentials) put("C");
    put("\n");
    if (e->flags & misc_magic) {
        char number[12];
        u32 v = e->offset, k = sizeof number - 1;
        number[k] = 0;
        do number[--k] = char('0' + v % 10);
        while (v /= 10);
        put("offset ");
        put(number + k);
        put("\nmagic ");
        hex(e->magic, e->size);
        if (e->mask) {
            put("\nmask ");
            hex(e->mask, e->size);
        }
        put("\n");
    } else {
        put("extension .");
        put(e->magic);
        put("\n");
    }
    if (size) out[n] = 0;
    return n;
}

int misc_format_load(exec_request* request, register_frame* frame) {
    if (!misc_formats_enabled) return -enoexec;
    char interpreter[exec_header_bytes];
    u32 flags = 0;
    bool found = false, cut = false;
    {
        rwlock_read_guard g(&misc_lock);
        list_for_each(n, &misc_entries) {
            auto* e = container_of(n, misc_format_entry, link);
            if (!misc_format_matches(e, request->header, request->file_name)) continue;
            found = true;
            flags = e->flags;
            // A name cut to the buffer would be another program's: refused, not run.
            cut = strlcpy(interpreter, e->interpreter, sizeof interpreter) >= sizeof interpreter;
            break;
        }
    }
    if (!found || cut) return -enoexec;
    if (!(flags & misc_keep_first_arg))
        if (int err = exec_first_arg_remove(request)) return err;
    int fd = -1;
    open_file* file = request->file;
    if (flags & misc_open_descriptor) {
        // The interpreter reads the program through a descriptor (published in the vector):
        // the file's reference moves into the table, its writers are allowed again.
        fd = fd_alloc(0, 0);
        if (fd < 0) return fd;
        fd_slot_install(u32(fd), file);
        exec_dumpability_check(request, file);
        if (file->inode) __atomic_fetch_add(&file->inode->writers, 1, __ATOMIC_RELAXED);
        request->interpreter_flags |= exec_interp_fd_valid;
        request->interpreter_fd = u32(fd);
    } else {
        exec_file_allow_write(file);
    }
    request->file = nullptr;
    const char* pushed[2] = {request->file_name, interpreter};
    int err = exec_interpreter_hand_over(request, pushed, 2, interpreter, flags & misc_keep_credentials, frame);
    if (err < 0 && fd >= 0) {
        close_call(fd);
        request->interpreter_flags &= ~exec_interp_fd_valid;
        request->interpreter_fd = 0;
    }
    return err;
}

namespace {

exec_format misc_format = exec_format_of(misc_format_load);
int misc_format_init() { return exec_format_register(&misc_format, 0); }
KERN_INIT_CALL(misc_format_init);

}  // namespace

}  // namespace kern
