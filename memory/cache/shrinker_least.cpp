// The least registry of cache-shrink callbacks, until reclaim passes exist: a list that a
// caller (reclaim, tests) can run by hand.
#include "memory/cache/shrinker.h"

#include "base/spinlock.h"

namespace kern {
namespace {
list_node shrinkers = {&shrinkers, &shrinkers};
spinlock shrinker_lock = SPINLOCK_INIT("shrinker_lock");
}  // namespace

void shrinker_register(shrink_callback_record* s) {
    spinlock_guard g(&shrinker_lock);
    s->deferred = 0;
    list_add_tail(&s->link, &shrinkers);
}

void shrinker_unregister(shrink_callback_record* s) {
    spinlock_guard g(&shrinker_lock);
    list_del_init(&s->link);
}

long shrinkers_run(allocation_flags flags, u32 scan) {
    // Callbacks may sleep and unregister others: run them one at a time outside the lock,
    // each from a snapshot of the list taken under it.
    long total = 0;
    shrink_callback_record* batch[16];
    u32 n = 0;
    {
        spinlock_guard g(&shrinker_lock);
        for (list_node* l = shrinkers.next; l != &shrinkers && n < 16; l = l->next)
            batch[n++] = reinterpret_cast<shrink_callback_record*>(reinterpret_cast<char*>(l) -
                                                                   offsetof(shrink_callback_record, link));
    }
    for (u32 i = 0; i < n; ++i) {
        shrink_request r{flags, scan};
        long got = batch[i]->shrink(batch[i], &r);
        if (got > 0)
            total += got;
    }
    return total;
}

}  // namespace kern
