#pragma once
// The notes a crash kernel reads about the one that crashed: one register note per CPU and a
// text of crash information, each an ELF note list ended by an empty note.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct register_frame;

constexpr u32 elf_note_status = 1;       // type of a register note
constexpr u32 crash_status_size = 144;   // its descriptor
constexpr u32 crash_status_pid = 24;
constexpr u32 crash_status_registers = 72;
constexpr u32 crash_info_note_max_size = 1024;
// A note's header, name and descriptor, padded.
constexpr u32 elf_note_size(u32 name_len, u32 desc_len) {
    return 12 + ((name_len + 1 + 3) & ~3u) + ((desc_len + 3) & ~3u);
}
constexpr char crash_note_name[] = "CORE";
constexpr char crash_info_name[] = "KERN_CRASH";
constexpr u32 crash_cpu_note_size = elf_note_size(sizeof crash_note_name - 1, crash_status_size) + 12;

// Writes one note at buf; returns the word after it.
u32* elf_note_write(u32* buf, const char* name, u32 type, const void* data, u32 len);

// The notes live in one block at crash_info_note_physical(): the information note (its buffer
// crash_info_note_max_size bytes), then each CPU's register note buffer in CPU order, so that
// a crash kernel told the one address finds them all.
struct crash_note_area {
    u32 info[crash_info_note_max_size / 4];
    u32 cpus[max_cpus][crash_cpu_note_size / 4];
};
constexpr u32 crash_note_area_size = sizeof(crash_note_area);
static_assert(crash_note_area_size == 1024 + 4 * 176);
extern crash_note_area crash_notes_block;
inline u32 (&crash_cpu_notes)[max_cpus][crash_cpu_note_size / 4] = crash_notes_block.cpus;
void crash_save_cpu_registers(const register_frame* frame, int cpu);
u64 crash_cpu_note_physical(int cpu);

// The information text: appended in pieces of at most 80 characters, cut at the maximum.
void crash_info_append(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void crash_info_note_update();
void crash_time_note_save();
u64 crash_info_note_physical();
// The text so far (tests, the note's update).
const char* crash_info_text();
u32 crash_info_text_size();
void crash_info_reset();

}  // namespace kern
