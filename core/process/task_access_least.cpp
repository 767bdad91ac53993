// Until processes can be looked up by number, the only process a caller can name is itself.
#include "core/process/task_access.h"

#include "core/process/task_record.h"
#include "memory/space/address_space.h"

namespace kern {

address_space_record* task_address_space_for_access(s32 id, u32) {
    task_record* t = current_task();
    if (!t || (id != t->thread_group_id && id != t->id_number)) return err_ptr<address_space_record>(-esrch);
    address_space_record* s = t->own_address_space;
    if (!s) return err_ptr<address_space_record>(-esrch);
    __atomic_fetch_add(&s->user_count, 1, __ATOMIC_RELAXED);
    return s;
}

}  // namespace kern
