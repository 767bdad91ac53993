#pragma once
// The interrupt directory of the process-information file system: per line its affinity (as
// a mask and as a list), the driver's hint, the memory node and the spurious counters, a
// directory per named action, and the default affinity for lines set up later.
#include "irq_time/irq/irq_descriptor.h"

namespace kern {

struct pifs_entry;
extern pifs_entry* irq_files_root;

// 0 or -12.
int irq_files_init();
void irq_line_files_add(u32 irq, irq_descriptor* d);
void irq_line_files_remove(u32 irq, irq_descriptor* d);
void irq_action_files_add(u32 irq, irq_action* action);
void irq_action_files_remove(u32 irq, irq_action* action);

// The written masks: hexadecimal (32-bit words, comma-separated, most significant first) or
// a range list, into a four-CPU mask; 0, -22, or -75 for CPUs beyond the four.
int irq_mask_parse_hex(const char* text, u32 length, irq_cpu_mask* mask);
int irq_mask_parse_list(const char* text, u32 length, irq_cpu_mask* mask);

// A mask written to a line's affinity file (text without its newline): applied, or the line's
// default choice when no online CPU is in it; 0, the parsers' errors, or the chip's refusal.
int irq_affinity_text_apply(u32 irq, const char* text, u32 length, bool list);

}  // namespace kern
