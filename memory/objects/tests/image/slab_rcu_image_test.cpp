// Destroying a cache whose slab pages wait for a grace period before they are freed: the
// destruction returns only once every callback queued before it has run, so none of them
// reads the cache record after it is gone.
#include "base/image_test.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

bool earlier_callback_ran;
rcu_callback_head earlier_head;

void mark_ran(rcu_callback_head*) { __atomic_store_n(&earlier_callback_ran, true, __ATOMIC_RELEASE); }

KERN_IMAGE_TEST(slab_destroying_a_deferred_free_cache_waits_for_its_callbacks) {
    slab_cache_record* s = slab_cache_create("deferred-free", 200, 0, slab_destroy_by_rcu, nullptr);
    image_expect(s != nullptr);
    constexpr int count = 200;  // several slabs
    static void* objects[count];
    for (void*& p : objects) {
        p = slab_cache_alloc_plain(s, alloc_kernel);
        image_expect(p != nullptr);
    }
    for (void* p : objects) cache_object_free(s, p);
    image_expect_eq(slab_cache_shrink(s), 0);  // empty slabs queue their pages for a grace period
    earlier_callback_ran = false;
    rcu_defer_call(&earlier_head, mark_ran);
    slab_cache_destroy(s);
    image_expect(__atomic_load_n(&earlier_callback_ran, __ATOMIC_ACQUIRE));
}

}  // namespace
}  // namespace kern
