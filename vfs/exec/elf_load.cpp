// The ELF format: checks the program and its interpreter while the old image still stands,
// then flushes it, maps the new image and its interpreter, builds the initial stack and
// points the frame at the entry.
#include "vfs/exec/elf_load.h"

#include "base/init_calls.h"
#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "vfs/exec/elf_core_dump.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/exec/elf_stack_build.h"
#include "vfs/exec/exec.h"
#include "vfs/files/open_file.h"
#include "x86/paging/mmap_layout.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread_copy.h"
#include "x86/vdso/vdso.h"

namespace kern {
namespace {

constexpr u32 personality_read_implies_exec = 0x400000;
constexpr u32 personality_no_randomise = 0x40000;
constexpr u32 personality_map_page_zero = 0x100000;
constexpr u32 task_flag_randomised = 0x400000;

long current_map(void*, open_file* file, uptr address, u32 length, u32 prot, u32 flags, u32 offset) {
    return map_region_locked(file, address, length, prot, flags, offset);
}
int current_unmap(void*, uptr address, u32 length) { return region_unmap_locked(address, length); }
long current_break(void*, uptr address, u32 length) { return break_extend_locked(address, length); }
int current_clear(void*, uptr address, u32 length) {
    static const u8 zeros[256] = {};
    while (length) {
        u32 n = length < sizeof zeros ? length : u32(sizeof zeros);
        if (copy_to_user_space(reinterpret_cast<void*>(address), zeros, n)) return 1;
        address += n;
        length -= n;
    }
    return 0;
}

bool file_mappable(open_file* f) { return f && f->ops && f->ops->mmap; }

// Reads exactly count bytes: -5 for a short read, the error for a failed one.
int read_exact(open_file* file, u32 offset, void* buffer, u32 count) {
    long n = file_read_kernel(file, offset, buffer, count);
    if (n < 0) return int(n);
    return u32(n) == count ? 0 : -eio;
}

struct elf_work {
    elf32_header program;
    elf32_header interpreter;
};

exec_format elf_format_record = {
    .link = {},
    .owner = nullptr,
    .load_program = elf_format_load,
    .load_library = elf_library_load,
    .core_dump = elf_core_dump_write,
    .minimum_dump_size = 4096,
};

}  // namespace

const elf_memory_ops elf_current_memory = {current_map, current_unmap, current_break, current_clear, nullptr};

int elf_format_load(exec_request* request, register_frame* frame) {
    task_record* self = current_task();
    auto* work = static_cast<elf_work*>(sized_alloc(sizeof(elf_work), alloc_kernel));
    if (!work) return -enomem;
    memcpy(&work->program, request->header, sizeof work->program);
    elf32_program_header* table = nullptr;
    elf32_program_header* interp_table = nullptr;
    char* interp_path = nullptr;
    open_file* interp = nullptr;
    elf_table_scan scan{};
    elf_load_values v{};
    long interp_base = 0;
    u32 start_ip = 0;
    int err = elf_header_check(&work->program, file_mappable(request->file));
    u32 table_bytes = u32(work->program.program_header_count) * sizeof(elf32_program_header);
    if (!err) {
        table = static_cast<elf32_program_header*>(sized_alloc(table_bytes, alloc_kernel));
        if (!table) err = -enomem;
    }
    if (!err) err = read_exact(request->file, work->program.program_header_offset, table, table_bytes);
    if (!err) scan = elf_program_headers_scan(table, work->program.program_header_count);
    if (!err && scan.interpreter_index >= 0) {
        const elf32_program_header& ih = table[scan.interpreter_index];
        err = elf_interpreter_size_check(ih.file_size);
        if (!err) {
            interp_path = static_cast<char*>(sized_alloc(ih.file_size, alloc_kernel));
            if (!interp_path) err = -enomem;
        }
        if (!err) err = read_exact(request->file, ih.offset, interp_path, ih.file_size);
        if (!err) err = elf_interpreter_path_check(interp_path, ih.file_size);
        if (!err) {
            interp = exec_file_open(interp_path);
            if (is_err(interp)) {
                err = int(ptr_err(interp));
                interp = nullptr;
            }
        }
        if (!err) {
            exec_dumpability_check(request, interp);
            memset(request->header, 0, sizeof request->header);
            err = read_exact(interp, 0, request->header, sizeof request->header);
        }
        if (!err) {
            memcpy(&work->interpreter, request->header, sizeof work->interpreter);
            err = elf_interpreter_ident_check(&work->interpreter);
        }
    }
    if (err) goto out;

    // Past this point the old image is gone: a failure can only end the process.
    err = exec_switch_mm(request);
    if (err) goto out;

    self->personality &= ~personality_read_implies_exec;
    current_address_space()->default_flags = 0;
    if (scan.stack_request != elf_stack_disable) self->personality |= personality_read_implies_exec;
    if (!(self->personality & personality_no_randomise) && address_space_randomization)
        self->task_flags |= task_flag_randomised;
    exec_new_image_setup(request);
    {
        address_space_record* space = current_address_space();
        space->free_area_hint = space->mmap_base;
        space->cached_hole_size = 0;
        u32 top = elf_user_limit;
        if ((self->task_flags & task_flag_randomised) && !(self->personality & personality_no_randomise))
            top -= (random_u32() & 0x7ff) * 4096;
        err = exec_args_setup(request, top, scan.stack_request);
        if (err) {
            signal_send(sig_kill, self, true);
            goto out;
        }
        space->stack_start = request->arg_top;
    }

    err = elf_program_segments_map(&elf_current_memory, request->file, &work->program, table,
                                   (self->task_flags & task_flag_randomised) != 0, &v);
    if (err) {
        if (v.signal) signal_send(v.signal, self, true);
        goto out;
    }

    if (interp) {
        err = elf_interpreter_header_check(&work->interpreter, file_mappable(interp));
        u32 bytes = u32(work->interpreter.program_header_count) * sizeof(elf32_program_header);
        if (!err) {
            interp_table = static_cast<elf32_program_header*>(sized_alloc(bytes, alloc_kernel));
            if (!interp_table) err = -1;
        }
        if (!err) err = read_exact(interp, work->interpreter.program_header_offset, interp_table, bytes);
        if (!err) {
            interp_base = elf_interpreter_segments_map(&elf_current_memory, interp, &work->interpreter,
                                                       interp_table, v.bias);
            if (u32(interp_base) >= 0xfffff001u) err = int(interp_base);
        }
        if (!err && u32(interp_base) + work->interpreter.entry >= elf_user_limit) err = -einval;
        if (err) {
            signal_force(sig_segv, self);
            goto out;
        }
        start_ip = u32(interp_base) + work->interpreter.entry;
    } else {
        start_ip = v.entry;
        if (v.entry >= elf_user_limit) {
            signal_force(sig_segv, self);
            err = -einval;
            goto out;
        }
    }

    object_free(table);
    table = nullptr;
    exec_format_set(&elf_format_record);
    err = vdso_map_for_exec(request, interp != nullptr);
    if (err) {
        signal_send(sig_kill, self, true);
        goto out;
    }
    exec_credentials_install(request);
    err = elf_stack_tables_create(request, &work->program, &v, u32(interp_base));
    if (err) {
        signal_send(sig_kill, self, true);
        goto out;
    }
    {
        address_space_record* space = current_address_space();
        space->code_start = v.code_start + v.bias;
        space->code_end = v.code_end + v.bias;
        space->data_start = v.data_start + v.bias;
        space->data_end = v.data_end + v.bias;
        space->break_start = v.break_start;
        space->break_end = v.break_end;
        space->stack_start = request->arg_top;
        if ((self->task_flags & task_flag_randomised) && address_space_randomization > 1)
            space->break_start = space->break_end = heap_start_randomize(space);
    }
    if (self->personality & personality_map_page_zero) map_region_locked(nullptr, 0, 4096, 5, 0x12 | map_anonymous, 0);
    frame->bx = frame->cx = frame->dx = frame->si = frame->di = frame->bp = frame->ax = 0;
    user_thread_start(frame, start_ip, request->arg_top);
    err = 0;

out:
    if (interp) exec_file_allow_write(interp);
    object_free(interp_table);
    object_free(interp_path);
    object_free(table);
    object_free(work);
    return err;
}

// The obsolete one-segment library loader.
int elf_library_load(open_file* file) {
    elf32_header h;
    if (file_read_kernel(file, 0, &h, sizeof h) != long(sizeof h)) return -enoexec;
    if (elf_interpreter_ident_check(&h) || h.type != elf_type_executable || h.program_header_count > 2 ||
        !file_mappable(file))
        return -enoexec;
    u32 bytes = u32(h.program_header_count) * sizeof(elf32_program_header);
    if (!bytes) return -enoexec;
    auto* table = static_cast<elf32_program_header*>(sized_alloc(bytes, alloc_kernel));
    if (!table) return -enomem;
    int err = 0;
    const elf32_program_header* load = nullptr;
    if (file_read_kernel(file, h.program_header_offset, table, bytes) != long(bytes)) err = -enoexec;
    for (u32 i = 0; !err && i < h.program_header_count; i++) {
        if (table[i].type != elf_segment_load) continue;
        if (load) err = -enoexec;
        load = &table[i];
    }
    if (!err && !load) err = -enoexec;
    if (!err && elf_segment_bounds_check(load, 0)) err = -einval;
    if (!err) {
        u32 in_page = load->vaddr & 4095, start = load->vaddr - in_page;
        long a = map_region_locked(file, start, load->file_size + in_page, 7, 0x812, load->offset - in_page);
        if (a != long(start)) err = elf_bad_address(a) && a < 0 ? int(a) : -einval;
    }
    if (!err) {
        u32 file_end = load->vaddr + load->file_size;
        if (elf_page_tail_clear(&elf_current_memory, file_end)) err = -efault;
        u32 rounded = u32(page_round_up(file_end)), mem_end = load->vaddr + load->memory_size;
        if (!err && mem_end > rounded) break_extend_locked(rounded, mem_end - rounded);
    }
    object_free(table);
    return err;
}

int elf_format_init() { return exec_format_register(&elf_format_record, 0); }
KERN_INIT_CALL(elf_format_init);

}  // namespace kern
