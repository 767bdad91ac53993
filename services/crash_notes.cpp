// Crash notes: each CPU's registers at the crash and a text about the crashed kernel, kept as
// ELF notes at fixed physical addresses so that the crash kernel can read them unaided.
#include "services/crash_notes.h"

#include <cstdarg>

#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "x86/cpu/replacement_kernel.h"
#include "x86/entry/register_frame.h"

namespace kern {

crash_note_area crash_notes_block;

namespace {

constexpr u32 info_overhead = elf_note_size(sizeof crash_info_name - 1, 0) + 12;
constexpr u32 info_text_max = crash_info_note_max_size - info_overhead;
static_assert(info_text_max % 4 == 0);

u32 (&info_note)[crash_info_note_max_size / 4] = crash_notes_block.info;
char info_text[info_text_max];
u32 info_size;

void put32(u8* p, u32 v) { memcpy(p, &v, 4); }

}  // namespace

u32* elf_note_write(u32* buf, const char* name, u32 type, const void* data, u32 len) {
    u32 name_len = u32(strlen(name)) + 1;
    buf[0] = name_len;
    buf[1] = len;
    buf[2] = type;
    u8* p = reinterpret_cast<u8*>(buf + 3);
    u32 name_room = (name_len + 3) & ~3u, data_room = (len + 3) & ~3u;
    memset(p, 0, name_room + data_room);
    memcpy(p, name, name_len);
    memcpy(p + name_room, data, len);
    return reinterpret_cast<u32*>(p + name_room + data_room);
}

void crash_save_cpu_registers(const register_frame* frame, int cpu) {
    if (cpu < 0 || cpu >= max_cpus || !frame) return;
    u8 status[crash_status_size] = {};
    task_record* t = current_task();
    put32(status + crash_status_pid, t ? u32(t->id_number) : 0);
    const u32 words[17] = {frame->bx, frame->cx, frame->dx, frame->si, frame->di, frame->bp,
                           frame->ax, frame->ds & 0xffff, frame->es & 0xffff, frame->fs & 0xffff,
                           0,         frame->orig_ax, frame->ip, frame->cs & 0xffff, frame->flags,
                           frame->sp, frame->ss & 0xffff};
    memcpy(status + crash_status_registers, words, sizeof words);
    u32* end = elf_note_write(crash_cpu_notes[cpu], crash_note_name, elf_note_status, status, sizeof status);
    end[0] = end[1] = end[2] = 0;
}

u64 crash_cpu_note_physical(int cpu) { return virt_to_phys(crash_cpu_notes[cpu]); }

void crash_info_append(const char* fmt, ...) {
    char piece[81];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(piece, sizeof piece, fmt, ap);
    va_end(ap);
    u32 n = u32(strlen(piece));
    if (n > info_text_max - info_size) n = info_text_max - info_size;
    memcpy(info_text + info_size, piece, n);
    info_size += n;
}

void crash_info_note_update() {
    u32* end = elf_note_write(info_note, crash_info_name, 0, info_text, info_size);
    end[0] = end[1] = end[2] = 0;
}

void crash_time_note_save() {
    crash_info_append("CRASHTIME=%d\n", int(wall_seconds()));
    crash_info_note_update();
}

u64 crash_info_note_physical() { return virt_to_phys(info_note); }
const char* crash_info_text() { return info_text; }
u32 crash_info_text_size() { return info_size; }
void crash_info_reset() { info_size = 0; }

namespace {
int crash_info_init() {
    crash_info_append("RELEASE=0.1.0\n");
    crash_info_append("PAGESIZE=%u\n", 4096u);
    crash_info_arch_append();
    crash_info_note_update();
    return 0;
}
KERN_INIT_CALL(crash_info_init);
}  // namespace

}  // namespace kern
