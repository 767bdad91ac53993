#pragma once
// The timer listing: per online CPU its precise-timer queues with every queued timer and its
// precise-timer and tickless statistics, then the tick devices. Shown as a file, or sent to the
// kernel log as a debugging dump.
#include "base/types.h"

namespace kern {

struct inode_record;
struct open_file;
struct text_iterator;
struct tick_device_slot;

int timer_report_open(inode_record* inode, open_file* file);
// The whole listing into the file, or with a null file into the kernel log; 0.
int timer_report_show(text_iterator* it, void* data);
void timer_report_log_dump();
int timer_report_print_cpu(text_iterator* it, int cpu, s64 now);
int timer_report_print_tick_device(text_iterator* it, tick_device_slot* slot, int cpu);
int timer_report_print_symbol(text_iterator* it, uptr address);

}  // namespace kern
