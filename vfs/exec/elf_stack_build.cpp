// The initial stack of a new program: what the start code finds at its stack pointer.
#include "vfs/exec/elf_stack_build.h"

#include "base/lib/random.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/identity/host_identity.h"
#include "core/identity/namespace_set.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "vfs/exec/elf_load.h"
#include "vfs/exec/elf_stack.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_internal.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/task/thread_copy.h"

namespace kern {

int elf_stack_tables_create(exec_request* request, const elf32_header* program, const elf_load_values* v,
                            u32 interpreter_base) {
    task_record* self = current_task();
    address_space_record* space = current_address_space();
    u32 p = stack_top_align_random(request->arg_top);
    u32 platform = 0;
    const char* machine = nullptr;
    if (self->namespaces && self->namespaces->host_ns) machine = self->namespaces->host_ns->name.machine;
    if (machine && machine[0]) {
        u32 len = u32(strnlen(machine, host_identity_field - 1)) + 1;
        p -= len;
        char copy[host_identity_field];
        memcpy(copy, machine, len - 1);
        copy[len - 1] = 0;
        if (copy_to_user_space(reinterpret_cast<void*>(uptr(p)), copy, len)) return -efault;
        platform = p;
    }
    u8 random[16];
    random_bytes_fill(random, sizeof random);
    p -= 16;
    if (copy_to_user_space(reinterpret_cast<void*>(uptr(p)), random, sizeof random)) return -efault;

    const credentials* c = current_creds();
    elf_aux_inputs in{};
    in.vdso_base = u32(space->vdso_base);
    in.hardware_caps = boot_cpu_info.features[0];
    in.phdr = v->load_address + program->program_header_offset;
    in.phnum = program->program_header_count;
    in.interpreter_base = interpreter_base;
    in.entry = v->entry;
    in.uid = c->real_uid;
    in.euid = c->effective_uid;
    in.gid = c->real_gid;
    in.egid = c->effective_gid;
    in.secure = u32(sechook_exec_secure(request));
    in.random = p;
    in.exec_name = request->exec_position;
    in.platform = platform;
    in.has_exec_fd = request->interpreter_flags & exec_interp_fd_valid;
    in.exec_fd = request->interpreter_fd;
    u32 n = elf_aux_vector_fill(space->saved_auxv, in);

    u32 argc = u32(request->argc), envc = u32(request->envc);
    u32 sp = elf_stack_pointer(p, n, argc, envc);
    request->arg_top = sp;
    if (!region_find_or_grow(space, sp)) return -efault;
    u32* at = reinterpret_cast<u32*>(uptr(sp));
    if (user_write_4(at++, argc)) return -efault;
    u32 s = u32(space->arg_start);
    for (u32 pass = 0; pass < 2; pass++) {
        u32 count = pass ? envc : argc;
        for (u32 i = 0; i < count; i++) {
            if (user_write_4(at++, s)) return -efault;
            u32 len = u32(user_string_length(reinterpret_cast<const char*>(uptr(s)), exec_string_max));
            if (!len || len > exec_string_max) return -einval;
            s += len;
        }
        if (user_write_4(at++, 0)) return -efault;
        if (!pass) space->arg_end = space->env_start = s;
    }
    space->env_end = s;
    if (copy_to_user_space(at, space->saved_auxv, (n + 2) * 4)) return -efault;
    return 0;
}

}  // namespace kern
