#pragma once
// Consoles: the drivers that show the kernel log line by line (without level prefixes), the
// preferred-console table from the command line, and the console lock through which one CPU
// at a time prints.
#include "base/types.h"
#include "sched/waits/semaphore.h"

namespace kern {

struct terminal_driver;

struct console_driver {
    char name[16];
    void (*write)(console_driver* con, const char* text, u32 len);
    void* unused_slot;
    terminal_driver* (*device)(console_driver* con, int* index);
    void (*unblank)();
    int (*setup)(console_driver* con, const char* options);
    void (*early_setup)();
    u16 flags;
    s16 index;
    u32 unused_words[2];
    console_driver* next;
};
static_assert(sizeof(console_driver) == 56);
static_assert(offsetof(console_driver, flags) == 40);
static_assert(offsetof(console_driver, next) == 52);

// console_driver flags
constexpr u16 con_replay = 0x1;        // replay the stored text when registered
constexpr u16 con_console_device = 0x2;
constexpr u16 con_enabled = 0x4;
constexpr u16 con_boot = 0x8;
constexpr u16 con_any_time = 0x10;     // may print while its CPU is offline
constexpr u16 con_all_levels = 0x40;

struct console_choice {
    char name[8];
    s32 index;
    const char* options;
};
constexpr int preferred_console_entries = 8;
extern console_choice preferred_console_table[preferred_console_entries];
extern int selected_console_index;
extern int preferred_console_index;

extern console_driver* console_driver_list;
extern counting_semaphore console_semaphore;
extern u32 console_locked_flag;
extern u32 console_may_sleep;
extern u32 consoles_suspended;
extern console_driver* replay_only_console;

void console_driver_add(console_driver* con);
int console_driver_remove(console_driver* con);

void console_take();
void console_release_and_flush();
u32 console_lock_held();
// The log's own path: takes the console lock without sleeping; true when taken.
bool console_try_take();
// The log may print from here: this CPU is online or some console prints from offline CPUs.
bool console_may_print_here();

void console_output_on(console_driver* con);
void console_output_off(console_driver* con);

int console_choice_add(const char* name, int index, const char* options);
// "name[index][,options]" from the command line; 1 when used.
int console_choice_boot_option(char* text);
int console_choice_update(const char* name, int index, const char* new_name, int new_index,
                          const char* new_options);

void console_output_suspend_all();
void console_output_resume_all();
void console_unblank_all();
terminal_driver* console_terminal_driver(int* index);

// Told after every change of the console list (no watchers exist yet).
void console_list_change_notify();

// Whether this CPU counts as online for printing (every CPU that runs kernel code does until
// CPU hotplug keeps an online mask).
bool console_cpu_online();

// Tests: forget every console and preferred choice.
void console_state_reset();

}  // namespace kern
