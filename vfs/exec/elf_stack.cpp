// The initial stack's tables (auxiliary vector, pointer arrays, stack pointer) as plain words,
// built before any of it is copied to the new program's stack.
#include "vfs/exec/elf_stack.h"

#include "x86/vdso/vdso.h"

namespace kern {

u32 elf_aux_vector_fill(u32* words, const elf_aux_inputs& in) {
    u32 n = 0;
    auto put = [&](u32 type, u32 value) {
        words[n++] = type;
        words[n++] = value;
    };
    if (in.vdso_base) {
        put(aux_sysinfo, in.vdso_base + vdso_entry_offset);
        put(aux_sysinfo_ehdr, in.vdso_base);
    }
    put(aux_hwcap, in.hardware_caps);
    put(aux_pagesz, 4096);
    put(aux_clktck, 100);
    put(aux_phdr, in.phdr);
    put(aux_phent, 32);
    put(aux_phnum, in.phnum);
    put(aux_base, in.interpreter_base);
    put(aux_flags, 0);
    put(aux_entry, in.entry);
    put(aux_uid, in.uid);
    put(aux_euid, in.euid);
    put(aux_gid, in.gid);
    put(aux_egid, in.egid);
    put(aux_secure, in.secure);
    put(aux_random, in.random);
    put(aux_execfn, in.exec_name);
    if (in.platform) put(aux_platform, in.platform);
    if (in.has_exec_fd) put(aux_execfd, in.exec_fd);
    // 21 pairs at most: the terminating pair always fits in the 44 words.
    static_assert(elf_aux_words >= 2 * 21 + 2);
    for (u32 i = n; i < elf_aux_words; i++) words[i] = 0;
    return n;
}

u32 elf_stack_pointer(u32 p, u32 aux_filled, u32 argc, u32 envc) {
    return (p - (aux_filled * 4 + 8) - (argc + envc + 3) * 4) & ~15u;
}

u32 elf_stack_words(u32* out, u32 argc, const u32* argv, u32 envc, const u32* envp, const u32* aux,
                    u32 aux_filled) {
    u32 n = 0;
    out[n++] = argc;
    for (u32 i = 0; i < argc; i++) out[n++] = argv[i];
    out[n++] = 0;
    for (u32 i = 0; i < envc; i++) out[n++] = envp[i];
    out[n++] = 0;
    for (u32 i = 0; i < aux_filled; i++) out[n++] = aux[i];
    out[n++] = 0;
    out[n++] = 0;
    return n;
}

}  // namespace kern
