// The special tunable handlers: bitmaps written as range lists, the taint word, the process
// that receives the keyboard's interrupt signal, and integers whose change is passed on to
// the magic-key switch.
#include "base/lib/bitmap.h"
#include "base/lib/bitmap_format.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/setting.h"
#include "core/log/taint.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

constexpr size_t text_max = 4095;

int copy_out(const char* text, size_t used, void* buffer, size_t* length, u64* position) {
    if (used > *length) used = *length;
    if (copy_to_user_space(buffer, text, u32(used))) return -efault;
    *length = used;
    *position += used;
    return 0;
}

// The user's text in a fresh page, terminated: the page or null (*err set).
char* text_copy_in(const void* buffer, size_t len, int* err) {
    char* text = static_cast<char*>(pages_get_free_address(alloc_kernel, 0));
    if (!text) {
        *err = -enomem;
        return nullptr;
    }
    if (copy_from_user_space(text, buffer, u32(len))) {
        pages_free_by_address(text, 0);
        *err = -efault;
        return nullptr;
    }
    text[len] = 0;
    return text;
}

constexpr u32 word_bits = 8 * sizeof(unsigned long);

}  // namespace

int magic_key_enable;

void magic_key_switch(int enable) { __atomic_store_n(&magic_key_enable, enable, __ATOMIC_RELAXED); }

int setting_bitmap_parse(const char* text, size_t length, unsigned long* out, u32 bits) {
    const char* p = text;
    size_t left = length;
    int err = 0;
    while (left && *p == '\n') p++, left--;
    while (left && !err) {
        u64 first, last;
        bool neg = false;
        char term = 0;
        if ((err = setting_parse_number(&p, &left, &first, &neg, "-,\n", &term))) break;
        if (neg || first >= bits) {
            err = -einval;
            break;
        }
        last = first;
        if (left && *p == '-') {
            p++, left--;
            bool neg2 = false;
            if ((err = setting_parse_number(&p, &left, &last, &neg2, ",\n", &term))) break;
            if (neg2 || last >= bits || last < first) {
                err = -einval;
                break;
            }
        }
        for (u64 b = first; b <= last; b++) out[b / word_bits] |= 1ul << (b % word_bits);
        // The separator and any line feeds after it.
        if (left && (*p == ',' || *p == '\n')) p++, left--;
        while (left && *p == '\n') p++, left--;
    }
    return err;
}

int setting_bitmap_list(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    u32 bits = u32(e->max_length > 0 ? e->max_length : 0);
    if (!*length || !bits || !e->data) {
        *length = 0;
        return 0;
    }
    auto* stored = static_cast<unsigned long*>(e->data);
    u32 words = (bits + word_bits - 1) / word_bits;
    if (!write) {
        if (*position) {
            *length = 0;
            return 0;
        }
        // Small bitmaps are shown from the stack, larger ones through a page.
        char small[256];
        char* text = bits <= 64 ? small : static_cast<char*>(pages_get_free_address(alloc_kernel, 0));
        if (!text) return -enomem;
        int n = bitmap_format_list(text, bits <= 64 ? sizeof small - 1 : 4094, stored, bits);
        text[n++] = '\n';
        int r = copy_out(text, size_t(n), buffer, length, position);
        if (text != small) pages_free_by_address(text, 0);
        return r;
    }
    size_t len = *length < text_max ? *length : text_max;
    int err = 0;
    char* text = text_copy_in(buffer, len, &err);
    if (!text) return err;
    // Bitmaps of up to a page of bits take a page for the written one, larger ones a block.
    size_t bytes = words * sizeof(unsigned long);
    unsigned long small[8];
    bool on_stack = bytes <= sizeof small;
    bool in_page = !on_stack && bytes <= 4096;
    auto* fresh = on_stack ? small
                           : static_cast<unsigned long*>(in_page ? pages_get_free_address(alloc_kernel, 0)
                                                                 : sized_alloc(bytes, alloc_kernel | alloc_zero));
    if (fresh && (on_stack || in_page)) memset(fresh, 0, bytes);  // a block comes zeroed
    if (!fresh) {
        pages_free_by_address(text, 0);
        return -enomem;
    }
    err = setting_bitmap_parse(text, strlen(text), fresh, bits);
    if (!err) {
        for (u32 i = 0; i < words; i++) stored[i] = *position ? (stored[i] | fresh[i]) : fresh[i];
        *length = len;
        *position += len;
    }
    if (in_page)
        pages_free_by_address(fresh, 0);
    else if (!on_stack)
        object_free(fresh);
    pages_free_by_address(text, 0);
    return err;
}

int setting_taint_write(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    u32 value = write ? 0 : taint_mask_get();
    tunable_entry local = *e;
    local.data = &value;
    local.max_length = 4;
    if (write && !capability_check(capability_sys_admin)) return -eperm;
    int r = setting_ulong_vector_minmax(&local, write, buffer, length, position);
    if (r || !write) return r;
    // Taint is only ever added.
    for (int bit = 0; bit < 32; bit++)
        if (value & (1u << bit)) taint_flag_add(bit);
    return 0;
}

int setting_kill_target_pid(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    auto** slot = static_cast<process_id_record**>(e->data);
    s32 number = 0;
    if (!write) {
        rcu_reader_enter();
        process_id_record* rec = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        number = rec ? id_record_number_ns(rec, task_id_namespace(current_task())) : 0;
        rcu_reader_exit();
    }
    tunable_entry local = *e;
    local.data = &number;
    local.max_length = 4;
    local.bound_min = local.bound_max = nullptr;
    int r = setting_int_vector(&local, write, buffer, length, position);
    if (r || !write) return r;
    process_id_record* fresh = id_record_get_by_number(number);
    if (!fresh) return -esrch;
    process_id_record* old = __atomic_exchange_n(slot, fresh, __ATOMIC_ACQ_REL);
    if (old) id_record_put(old);
    return 0;
}

int setting_int_vector_reapply(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector(e, write, buffer, length, position);
    if (!r && write) magic_key_switch(__atomic_load_n(static_cast<s32*>(e->data), __ATOMIC_RELAXED));
    return r;
}

}  // namespace kern
