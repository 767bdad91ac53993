// The ELF core file: an ELF header of the core type, one note header, one load header per
// region, the notes (process status per thread, process information, the start-up vector,
// floating-point registers), then the dumped memory from a page boundary on.
#include "vfs/exec/elf_core_dump.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/process/core_dump_hooks.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "memory/space/high_map.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "vfs/exec/core_dump.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"
#include "x86/fpu/fpu.h"
#include "x86/entry/register_frame.h"
#include "x86/task/tls.h"
#include "x86/vdso/vdso.h"

namespace kern {

namespace {

constexpr u32 page = 4096;
constexpr u32 elf_header_size = 52, program_header_size = 32, section_header_size = 40;
constexpr u32 note_status = 1, note_fp = 2, note_info = 3, note_auxv = 6;
constexpr u32 task_flag_dumping = 0x200;
const char core_note_name[] = "CORE";

struct [[gnu::packed]] elf_header {
    u8 ident[16];
    u16 type, machine;
    u32 version, entry, phoff, shoff, flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(elf_header) == elf_header_size);

struct program_header {
    u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(program_header) == program_header_size);

struct section_header {
    u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(section_header) == section_header_size);

struct time_pair {
    s32 seconds, microseconds;
};

struct process_status {
    s32 signal, code, error;
    u16 current_signal, pad;
    u32 pending, blocked;
    s32 pid, ppid, pgrp, sid;
    time_pair user, system, child_user, child_system;
    register_frame regs;
    s32 fp_valid;
};
static_assert(sizeof(process_status) == 144);

struct process_information {
    u8 state;
    char state_letter;
    u8 zombie;
    s8 nice;
    u32 flags;
    u16 uid, gid;
    s32 pid, ppid, pgrp, sid;
    char command[16];
    char arguments[80];
};
static_assert(sizeof(process_information) == 124);

struct core_note {
    const char* name;
    u32 type;
    u32 size;
    const void* data;
};

struct thread_notes {
    thread_notes* next;
    task_record* task;
    process_status status;
    u8 fp[fsave_env_size];
    core_note notes[2];   // status, floating point
    int count;
};

struct note_information {
    thread_notes* threads;
    core_note info_note, auxv_note;
    process_information* info;
    u32 size;
};

u32 round4(u32 v) { return (v + 3) & ~3u; }

time_pair ticks_pair(u32 ticks) { return {s32(ticks / 100), s32((ticks % 100) * 10000)}; }

s32 number_of(const task_record* t, int type) {
    rcu_reader_enter();
    s32 n = task_number_ns(t, type, task_id_namespace(current_task()));
    rcu_reader_exit();
    return n;
}

s32 process_number(const task_record* t) {
    const task_record* leader = t->leader_task ? t->leader_task : t;
    return number_of(leader, id_link_task);
}

s32 parent_number(const task_record* t) {
    const task_record* leader = t->leader_task ? t->leader_task : t;
    return leader->natural_parent ? process_number(leader->natural_parent) : 0;
}

void status_fill(process_status* ps, task_record* t, int signal, const register_frame* frame) {
    *ps = {};
    ps->signal = signal;
    ps->current_signal = u16(signal);
    ps->pending = u32(t->pending.signals.bits);
    ps->blocked = u32(t->blocked.bits);
    ps->pid = number_of(t, id_link_task);
    ps->ppid = parent_number(t);
    ps->pgrp = number_of(t, id_link_group);
    ps->sid = number_of(t, id_link_session);
    process_signal_record* s = t->signal_record;
    u32 user = t->user_time, system = t->system_time;
    if (s && t->leader_task == t) {
        // The leader speaks for the whole process.
        user += s->user_time;
        system += s->system_time;
        for (task_record* o = thread_group_next(t); o != t; o = thread_group_next(o)) {
            user += o->user_time;
            system += o->system_time;
        }
    }
    ps->user = ticks_pair(user);
    ps->system = ticks_pair(system);
    if (s) {
        ps->child_user = ticks_pair(s->children_user_time);
        ps->child_system = ticks_pair(s->children_system_time);
    }
    ps->regs = *frame;
}

void info_fill(process_information* pi, task_record* t, address_space_record* space) {
    *pi = {};
    task_record* leader = t->leader_task ? t->leader_task : t;
    u32 length = space->arg_end > space->arg_start ? u32(space->arg_end - space->arg_start) : 0;
    if (length > sizeof pi->arguments - 1) length = sizeof pi->arguments - 1;
    if (copy_from_user_space(pi->arguments, reinterpret_cast<const void*>(space->arg_start), length)) {
        *pi = {};
        return;
    }
    for (u32 i = 0; i < length; i++)
        if (!pi->arguments[i]) pi->arguments[i] = ' ';
    pi->arguments[length] = 0;
    pi->pid = process_number(leader);
    pi->ppid = parent_number(leader);
    pi->pgrp = number_of(leader, id_link_group);
    pi->sid = number_of(leader, id_link_session);
    static const char letters[] = "RSDTZW";
    u32 state = u32(leader->run_state);
    u32 number = state ? u32(__builtin_ctz(state)) + 1 : 0;
    pi->state = u8(number);
    pi->state_letter = number < 6 ? letters[number] : '.';
    pi->zombie = pi->state_letter == 'Z';
    pi->flags = leader->task_flags;
    const credentials* c = leader->real_credentials;
    pi->uid = u16(c->real_uid > 65535 ? 65534 : c->real_uid);
    pi->gid = u16(c->real_gid > 65535 ? 65534 : c->real_gid);
    for (u32 i = 0; i < sizeof pi->command && leader->command_name[i]; i++) pi->command[i] = leader->command_name[i];
}

thread_notes* thread_notes_make(task_record* t, int signal, const register_frame* frame, u32* total) {
    auto* n = static_cast<thread_notes*>(sized_alloc(sizeof(thread_notes), alloc_kernel | alloc_zero));
    if (!n) return nullptr;
    n->task = t;
    status_fill(&n->status, t, signal, frame);
    n->notes[0] = {core_note_name, note_status, sizeof n->status, &n->status};
    n->count = 1;
    if (fpu_regset_active(t) && fsave_regset_get(t, 0, fsave_env_size, n->fp, nullptr) == 0) {
        n->status.fp_valid = 1;
        n->notes[1] = {core_note_name, note_fp, fsave_env_size, n->fp};
        n->count = 2;
    }
    for (int i = 0; i < n->count; i++) *total += core_note_size(n->notes[i].name, n->notes[i].size);
    return n;
}

void notes_free(note_information* info) {
    while (thread_notes* t = info->threads) {
        info->threads = t->next;
        object_free(t);
    }
    object_free(info->info);
}

int core_notes_prepare(elf_header* h, u32 segments, note_information* info, int signal, register_frame* frame) {
    task_record* self = current_task();
    address_space_record* space = self->own_address_space;
    *info = {};
    info->info = static_cast<process_information*>(sized_alloc(sizeof(process_information), alloc_kernel));
    if (!info->info) return 0;
    *h = {};
    const u8 ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    memcpy(h->ident, ident, sizeof ident);
    h->type = 4;
    h->machine = 3;
    h->version = 1;
    h->phoff = elf_header_size;
    h->ehsize = elf_header_size;
    h->phentsize = program_header_size;
    h->phnum = u16(segments >= 0xffff ? 0xffff : segments);
    // The dumping thread first, then every thread that stopped for the dump.
    info->threads = thread_notes_make(self, signal, frame, &info->size);
    if (!info->threads) return 0;
    thread_notes* last = info->threads;
    for (core_dumper_node* d = core_dumpers(space) ? core_dumpers(space)->next : nullptr; d; d = d->next) {
        task_record* t = __atomic_load_n(&d->task, __ATOMIC_ACQUIRE);
        if (!t) continue;
        thread_notes* n = thread_notes_make(t, signal, task_user_frame(t), &info->size);
        if (!n) return 0;
        last->next = n;
        last = n;
    }
    info_fill(info->info, self, space);
    info->info_note = {core_note_name, note_info, sizeof(process_information), info->info};
    u32 auxv_words = 0;
    while (auxv_words + 1 < sizeof space->saved_auxv / 4) {
        auxv_words += 2;
        if (space->saved_auxv[auxv_words - 2] == 0) break;
    }
    info->auxv_note = {core_note_name, note_auxv, auxv_words * 4, space->saved_auxv};
    info->size += core_note_size(info->info_note.name, info->info_note.size) +
                  core_note_size(info->auxv_note.name, info->auxv_note.size);
    return 1;
}

int core_note_write(const core_note* n, open_file* file, u32* offset) {
    u32 name_size = u32(strlen(n->name)) + 1;
    u32 header[3] = {name_size, n->size, n->type};
    static const u8 zeros[4] = {};
    if (!core_write_bytes(file, header, sizeof header)) return 0;
    if (!core_write_bytes(file, n->name, name_size)) return 0;
    if (round4(name_size) > name_size && !core_write_bytes(file, zeros, round4(name_size) - name_size)) return 0;
    if (n->size && !core_write_bytes(file, n->data, n->size)) return 0;
    if (round4(n->size) > n->size && !core_write_bytes(file, zeros, round4(n->size) - n->size)) return 0;
    *offset += core_note_size(n->name, n->size);
    return 1;
}

// A running count of the bytes that count against the limit.
struct limited_writer {
    open_file* file;
    u32 limit;
    u64 written;
    bool write(const void* data, u32 count) {
        if (written + count > limit) return false;
        if (!core_write_bytes(file, data, count)) return false;
        written += count;
        return true;
    }
};

region_record* region_after(address_space_record* space, region_record* r, const region_record* gate) {
    if (r && r == gate) return nullptr;
    region_record* next = r ? r->next : space->first_region;
    return next ? next : const_cast<region_record*>(gate);
}

}  // namespace

u32 core_note_size(const char* name, u32 data_size) {
    return 12 + round4(u32(strlen(name)) + 1) + round4(data_size);
}

u32 core_region_dump_size(const region_record* r, u32 filter, const region_record* gate, bool* is_elf_header) {
    u32 whole = u32(r->end - r->start);
    if (r == gate || vdso_region_name(r)) return whole;
    if (r->flags & rf_dont_dump) return 0;
    if (r->flags & rf_huge) {
        if ((r->flags & rf_shared) && (filter & dump_huge_shared)) return whole;
        if (!(r->flags & rf_shared) && (filter & dump_huge_private)) return whole;
    }
    if (r->flags & (rf_io | rf_reserved)) return 0;
    if (r->flags & rf_shared) {
        inode_record* inode = r->file ? r->file->inode : nullptr;
        bool linked = inode && inode->link_count;
        if ((!linked && (filter & dump_anon_shared)) || (linked && (filter & dump_file_shared))) return whole;
        return 0;
    }
    if (r->anon && (filter & dump_anon_private)) return whole;
    if (!r->file) return 0;
    if (filter & dump_file_private) return whole;
    if ((filter & dump_elf_headers) && r->page_offset == 0 && (r->flags & rf_read)) {
        // Only the caller can read the first word; it says whether this is an ELF image.
        if (is_elf_header) *is_elf_header = true;
        u32 word = 0;
        if (copy_from_user_space(&word, reinterpret_cast<const void*>(r->start), 4)) return 0;
        return word == 0x464c457f ? page : 0;
    }
    return 0;
}

int elf_core_dump_write(void* p) {
    auto* params = static_cast<core_dump_parameters*>(p);
    task_record* self = current_task();
    address_space_record* space = self->own_address_space;
    register_frame* frame = params->frame ? params->frame : task_user_frame(self);
    const region_record* gate = gate_area_region(space);
    u32 segments = u32(space->region_count) + core_extra_headers_count() + (gate ? 1 : 0) + 1;
    auto* h = static_cast<elf_header*>(sized_alloc(sizeof(elf_header), alloc_kernel));
    if (!h) return 0;
    note_information info;
    if (!core_notes_prepare(h, segments, &info, params->signal, frame)) {
        notes_free(&info);
        object_free(h);
        return 0;
    }
    kernel_address_limit_guard whole_range;
    __atomic_fetch_or(&self->task_flags, task_flag_dumping, __ATOMIC_RELAXED);
    limited_writer out = {params->file, params->limit, 0};
    u32 offset = elf_header_size + segments * program_header_size;
    program_header note_header = {4, offset, 0, 0, info.size, 0, 0, 0};
    offset += info.size;
    u32 data_offset = (offset + page - 1) & ~(page - 1);
    // Dump sizes are taken once, so that the headers and the data agree.
    struct dumped_range {
        u32 start, size, length, flags;
    };
    u32 ranges = 0, data_size = 0;
    auto* range = static_cast<dumped_range*>(sized_alloc(sizeof(dumped_range) * segments, alloc_kernel));
    if (!range) {
        notes_free(&info);
        object_free(h);
        return 0;
    }
    rw_sem_read(&space->region_sem);
    for (region_record* r = region_after(space, nullptr, gate); r && ranges < segments; r = region_after(space, r, gate)) {
        u32 size = core_region_dump_size(r, params->space_flags, gate, nullptr);
        range[ranges++] = {u32(r->start), size, u32(r->end - r->start), r->flags};
        data_size += size;
    }
    rw_sem_release_read(&space->region_sem);
    section_header* extended = nullptr;
    bool ok = true;
    if (segments >= 0xffff) {
        extended = static_cast<section_header*>(sized_alloc(sizeof(section_header), alloc_kernel | alloc_zero));
        if (!extended) ok = false;
        else {
            h->shoff = data_offset + data_size + core_extra_data_size();
            h->shentsize = section_header_size;
            h->shnum = 1;
            h->shstrndx = 0;
            extended->size = 1;
            extended->info = segments;
        }
    }
    ok = ok && out.write(h, sizeof *h) && out.write(&note_header, sizeof note_header);
    u32 file_offset = data_offset;
    for (u32 i = 0; ok && i < ranges; i++) {
        program_header ph = {1, file_offset, range[i].start, 0, range[i].size, range[i].length, 0, page};
        if (range[i].flags & rf_read) ph.flags |= 4;
        if (range[i].flags & rf_write) ph.flags |= 2;
        if (range[i].flags & rf_exec) ph.flags |= 1;
        file_offset += range[i].size;
        ok = out.write(&ph, sizeof ph);
    }
    u32 at = u32(out.written);
    ok = ok && core_extra_headers_write(params->file, &at);
    // Notes do not count against the limit.
    if (ok) {
        thread_notes* first = info.threads;
        ok = core_note_write(&first->notes[0], params->file, &at) && core_note_write(&info.info_note, params->file, &at) &&
             core_note_write(&info.auxv_note, params->file, &at);
        for (int i = 1; ok && i < first->count; i++) ok = core_note_write(&first->notes[i], params->file, &at);
        for (thread_notes* t = first->next; ok && t; t = t->next)
            for (int i = 0; ok && i < t->count; i++) ok = core_note_write(&t->notes[i], params->file, &at);
    }
    ok = ok && at <= data_offset && core_seek(params->file, data_offset - at);
    // The memory, page by page; pages never touched are left as holes.
    for (u32 i = 0; ok && i < ranges; i++) {
        for (uptr a = range[i].start; ok && a < uptr(range[i].start) + range[i].size; a += page) {
            rw_sem_read(&space->region_sem);
            page_record* pg = core_dump_page_get(a);
            rw_sem_release_read(&space->region_sem);
            if (!pg) {
                ok = core_seek(params->file, page);
                continue;
            }
            if (out.written + page > out.limit) {
                ok = false;
            } else {
                void* k = high_page_map(pg);
                ok = core_write_bytes(params->file, k, page);
                high_page_unmap(pg);
                out.written += page;
            }
            page_ref_drop(pg);
        }
    }
    ok = ok && core_extra_data_write(params->file);
    if (ok && extended) ok = out.write(extended, sizeof *extended);
    __atomic_fetch_and(&self->task_flags, ~task_flag_dumping, __ATOMIC_RELAXED);
    object_free(extended);
    object_free(range);
    notes_free(&info);
    object_free(h);
    return 1;
}

}  // namespace kern
