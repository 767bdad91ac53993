#pragma once
// Non-maskable interrupts: lists of named handlers, one list per NMI type, walked by the NMI
// dispatcher without locks.
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "x86/entry/register_frame.h"

namespace kern {

constexpr u32 nmi_type_local = 0;    // this CPU's own sources; CPU-stop handlers run here first
constexpr u32 nmi_type_unknown = 1;  // nobody claimed the NMI
constexpr u32 nmi_type_serr = 2;     // system error line of the board
constexpr u32 nmi_type_io_check = 3; // I/O channel check
constexpr u32 nmi_type_count = 4;

constexpr u32 nmi_flag_first = 0x1;  // run before the other handlers of the type
constexpr u32 nmi_name_size = 16;

// Returns the number of events it handled (0: not this handler's NMI).
using nmi_handler_fn = int (*)(u32 type, register_frame* frame);

struct nmi_action {
    list_node link;
    nmi_handler_fn handler;
    u32 flags;
    char* name;
};

struct nmi_type_record {
    spinlock lock;
    list_node handlers;
};
extern nmi_type_record nmi_type_table[nmi_type_count];
extern u32 nmi_ignore_count;
extern KERN_PERCPU(u32, nmi_last_ip);

// 0, -22 without a handler or for an unknown type, -12 without memory.
int nmi_handler_register(u32 type, nmi_handler_fn handler, u32 flags, const char* name);
// Removes the first handler of the type with that name; 0 also when none matched. From NMI
// context a removal would have to wait for the NMI itself: it is refused with -16.
int nmi_handler_unregister(u32 type, const char* name);
void nmi_ignore_begin();
void nmi_ignore_end();
void nmi_last_ip_clear();

// The dispatcher: runs the handlers of a type; the sum of what they handled.
int nmi_handlers_run(u32 type, register_frame* frame);
// The NMI vector's handler (entry stub, NMI context marked by the caller or here).
void nmi_entry(register_frame* frame);

}  // namespace kern
