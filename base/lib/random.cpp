// One generator per CPU (xoshiro128**: 128 bits of state, period 2^128 - 1), seeded on first
// use from the time-stamp counter and the CPU number and stepped with interrupts off.
#include "base/lib/random.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/percpu.h"

namespace kern {

namespace {

struct random_state {
    u32 s[4];
};

KERN_PERCPU(random_state, random_states);

u32 rotl(u32 x, int k) { return (x << k) | (x >> (32 - k)); }

// splitmix-style mixer to spread the seed over the state words.
u32 mix(u32& x) {
    u32 z = (x += 0x9e3779b9u);
    z = (z ^ (z >> 16)) * 0x85ebca6bu;
    z = (z ^ (z >> 13)) * 0xc2b2ae35u;
    return z ^ (z >> 16);
}

u32 next(random_state& st) {
    u32* s = st.s;
    if (kern_unlikely(!(s[0] | s[1] | s[2] | s[3]))) {
        u64 t = tsc_read();
        u32 seed = u32(t) ^ rotl(u32(t >> 32), 7) ^ (u32(this_cpu_id()) * 0x27d4eb2du);
        for (int i = 0; i < 4; i++) s[i] = mix(seed);
        if (!(s[0] | s[1] | s[2] | s[3])) s[0] = 1;  // the all-zero state never leaves zero
    }
    u32 result = rotl(s[1] * 5, 7) * 9;
    u32 t = s[1] << 9;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 11);
    return result;
}

}  // namespace

u32 random_u32() {
    irq_guard g;
    return next(this_cpu(random_states));
}

void random_bytes_fill(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len) {
        u32 v = random_u32();
        size_t n = len < 4 ? len : 4;
        memcpy(p, &v, n);
        p += n, len -= n;
    }
}

uptr random_range(uptr start, uptr end, uptr len) {
    if (end <= start || end - start <= len) return 0;
    uptr span = end - start - len;
    return (start + uptr(random_u32()) % span) & ~uptr(4095);
}

}  // namespace kern
