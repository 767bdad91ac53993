#pragma once
// The system-call table: one slot per number of the published table (0 to 348), each a thunk
// that takes the handler's arguments from the caller's registers (bx, cx, dx, si, di, bp, in
// that order) or passes the register frame itself to the handlers that take it. Numbers
// without a handler, and every number past the table, answer -38.
#include <type_traits>
#include <utility>

#include "base/types.h"
#include "x86/entry/register_frame.h"

namespace kern {

constexpr u32 syscall_count = 349;

using syscall_handler = long (*)(register_frame* frame);

struct syscall_table_record {
    syscall_handler slots[syscall_count];
};
extern const syscall_table_record syscall_table;

// A boot option's trace of system calls, off by default: syscall.trace=nosys logs every call
// that answered -38, syscall.trace=all every call, syscall.trace=<number> every call of that
// number, with the caller and the result.
enum : u32 { syscall_trace_off, syscall_trace_nosys, syscall_trace_all, syscall_trace_one };
extern u32 syscall_trace_mode;
extern u32 syscall_trace_number;
void syscall_trace_options_parse(const char* line, size_t max);

// Runs the call the frame's orig_ax names and stores its result in the frame's ax.
void syscall_dispatch(register_frame* frame);

// The slot of a number (the not-implemented thunk past the table's end).
syscall_handler syscall_handler_of(u32 number);
// The thunk every empty slot holds.
extern const syscall_handler syscall_empty_slot;

namespace syscall_detail {

template <typename T>
inline T argument(u32 word) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(uptr(word));
    else
        return static_cast<T>(word);
}

template <typename T, size_t I>
inline T pick(register_frame* f) {
    if constexpr (std::is_same_v<T, register_frame*>) {
        return f;
    } else {
        static_assert(I < 6, "a system call takes at most six register arguments");
        // Each argument is one caller's register: a 64-bit value comes as two words.
        static_assert(sizeof(T) <= 4, "a handler takes a 64-bit argument as two 32-bit words");
        const u32 words[6] = {f->bx, f->cx, f->dx, f->si, f->di, f->bp};
        return argument<T>(words[I]);
    }
}

// Every argument is one register word (or the frame): the handler can sit in a slot as is.
template <typename R, typename... A>
constexpr bool word_arguments(R (*)(A...)) {
    return ((sizeof(A) <= 4) && ...);
}

template <auto F>
struct thunk;

template <typename R, typename... A, R (*F)(A...)>
struct thunk<F> {
    static long call(register_frame* f) { return run(f, std::index_sequence_for<A...>{}); }

    template <size_t... I>
    static long run(register_frame* f, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            F(pick<A, I>(f)...);
            return 0;
        } else {
            return long(F(pick<A, I>(f)...));
        }
    }
};

}  // namespace syscall_detail

// The slot value for a handler: syscall_entry<getpid_call>.
template <auto F>
constexpr syscall_handler syscall_entry = &syscall_detail::thunk<F>::call;

}  // namespace kern
