#pragma once
// Same-CPU atomics: read-modify-write instructions without the lock prefix. One instruction
// cannot be split by an interrupt or an NMI on the same CPU, so a word that only its own
// CPU changes needs no bus lock; other CPUs may read it at any time and see either the old
// or the new value, never a mix.
#include "base/types.h"

namespace kern {

struct local_word {
    u32 value;
};

#define KERN_LOCAL_INIT(v) {(v)}

inline u32 local_read(const local_word* l) { return __atomic_load_n(&l->value, __ATOMIC_RELAXED); }
inline void local_set(local_word* l, u32 v) { __atomic_store_n(&l->value, v, __ATOMIC_RELAXED); }

inline void local_add(local_word* l, u32 d) { asm volatile("addl %1, %0" : "+m"(l->value) : "ir"(d) : "memory"); }
inline void local_sub(local_word* l, u32 d) { asm volatile("subl %1, %0" : "+m"(l->value) : "ir"(d) : "memory"); }
inline void local_inc(local_word* l) { asm volatile("incl %0" : "+m"(l->value) : : "memory"); }
inline void local_dec(local_word* l) { asm volatile("decl %0" : "+m"(l->value) : : "memory"); }

// Adds d and returns the new value.
inline u32 local_add_return(local_word* l, u32 d) {
    u32 old = d;
    asm volatile("xaddl %0, %1" : "+r"(old), "+m"(l->value) : : "memory");
    return old + d;
}

// Stores v when the word holds `expected`; returns the value found.
inline u32 local_cmpxchg(local_word* l, u32 expected, u32 v) {
    u32 found;
    asm volatile("cmpxchgl %2, %1" : "=a"(found), "+m"(l->value) : "r"(v), "0"(expected) : "memory");
    return found;
}

// The same for a pointer-sized word outside a local_word (a list link, a page pointer).
inline uptr local_cmpxchg_word(uptr* w, uptr expected, uptr v) {
    uptr found;
    asm volatile("cmpxchgl %2, %1" : "=a"(found), "+m"(*w) : "r"(v), "0"(expected) : "memory");
    return found;
}

}  // namespace kern
