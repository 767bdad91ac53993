// TLS descriptors: conversion from and to the user record, the thread-area calls and the TLS
// register set. Every user copy happens before the task is changed, so a fault changes nothing.
#include "x86/task/tls.h"

#include "base/lib/string.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "x86/task/task_arch.h"

namespace kern {

void tls_descriptor_load(task_record* t, u32 first, const user_desc_record* records, u32 count) {
    preempt_guard g;
    for (u32 i = 0; i < count; i++) {
        const user_desc_record& r = records[i];
        t->arch.tls_descriptors[first - tls_first_entry + i] = user_desc_empty(r) ? 0 : user_desc_encode(r);
    }
    if (t == current_task()) {
        cpu_gdt_record* gdt = this_cpu_ptr(&cpu_gdt_page);
        for (u32 i = 0; i < tls_entry_count; i++) gdt->entries[gdt_tls_first + i] = t->arch.tls_descriptors[i];
    }
}

void tls_descriptors_clear(task_record* t) {
    preempt_guard g;
    for (u64& d : t->arch.tls_descriptors) d = 0;
    if (t == current_task()) {
        cpu_gdt_record* gdt = this_cpu_ptr(&cpu_gdt_page);
        for (u32 i = 0; i < tls_entry_count; i++) gdt->entries[gdt_tls_first + i] = 0;
    }
}

void tls_descriptor_to_user_form(user_desc_record* out, u32 entry, u64 d) { user_desc_decode(out, entry, d); }

int tls_descriptor_set(task_record* t, s32 entry, uptr user_record, bool search) {
    user_desc_record r;
    auto* up = reinterpret_cast<user_desc_record*>(user_record);
    if (copy_from_user_space(&r, up, sizeof(r))) return -efault;
    if (entry == -1) entry = s32(r.entry_number);
    if (entry == -1 && search) {
        task_record* cur = current_task();
        u32 i = 0;
        while (i < tls_entry_count && cur->arch.tls_descriptors[i]) i++;
        if (i == tls_entry_count) return -esrch;
        entry = s32(i + tls_first_entry);
        if (user_write_4(&up->entry_number, u32(entry))) return -efault;
    }
    if (entry < s32(tls_first_entry) || entry > s32(tls_last_entry)) return -einval;
    tls_descriptor_load(t, u32(entry), &r, 1);
    return 0;
}

int tls_descriptor_get(task_record* t, s32 entry, uptr user_record) {
    auto* up = reinterpret_cast<user_desc_record*>(user_record);
    if (entry == -1) {
        u32 e;
        if (user_read_4(&up->entry_number, &e)) return -efault;
        entry = s32(e);
    }
    if (entry < s32(tls_first_entry) || entry > s32(tls_last_entry)) return -einval;
    user_desc_record r;
    tls_descriptor_to_user_form(&r, u32(entry), t->arch.tls_descriptors[entry - tls_first_entry]);
    return copy_to_user_space(up, &r, sizeof(r)) ? -efault : 0;
}

int thread_area_set_call(uptr user_record) { return tls_descriptor_set(current_task(), -1, user_record, true); }

int thread_area_get_call(uptr user_record) { return tls_descriptor_get(current_task(), -1, user_record); }

int tls_regset_active(task_record* t) {
    int n = int(tls_entry_count);
    while (n > 0 && !t->arch.tls_descriptors[n - 1]) n--;
    return n;
}

namespace {
// Whole records inside the three: the end may not pass the last one.
bool regset_range_ok(u32 pos, u32 count) {
    return pos % 16 == 0 && count % 16 == 0 && pos < tls_regset_bytes && count <= tls_regset_bytes - pos;
}
}  // namespace

int tls_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf) {
    if (!regset_range_ok(pos, count)) return -einval;
    user_desc_record r[tls_entry_count];
    u32 first = pos / 16, n = count / 16;
    for (u32 i = 0; i < n; i++)
        tls_descriptor_to_user_form(&r[i], tls_first_entry + first + i, t->arch.tls_descriptors[first + i]);
    if (kbuf) {
        memcpy(kbuf, r, count);
        return 0;
    }
    return copy_to_user_space(ubuf, r, count) ? -efault : 0;
}

int tls_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf) {
    if (!regset_range_ok(pos, count)) return -einval;
    user_desc_record r[tls_entry_count];
    if (kbuf)
        memcpy(r, kbuf, count);
    else if (copy_from_user_space(r, ubuf, count))
        return -efault;
    tls_descriptor_load(t, tls_first_entry + pos / 16, r, count / 16);
    return 0;
}

}  // namespace kern
