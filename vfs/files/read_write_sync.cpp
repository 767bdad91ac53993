// The synchronous adapter: one request on the caller's stack run through a file's
// asynchronous routine, retried while the routine asks for it. Requests complete before the
// routine returns (nothing is queued yet), so a queued result never reaches this point.
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"

namespace kern {

void sync_request_wait(async_request* request) {
    task_record* self = current_task();
    __atomic_store_n(&self->run_state, s32(task_state_uninterruptible), __ATOMIC_SEQ_CST);
    u32 flags = __atomic_load_n(&request->flags, __ATOMIC_ACQUIRE);
    if (flags & async_flag_kicked) __atomic_fetch_and(&request->flags, ~async_flag_kicked, __ATOMIC_ACQ_REL);
    else run_scheduler();
    __atomic_store_n(&self->run_state, s32(task_state_running), __ATOMIC_SEQ_CST);
}

long sync_vector_rw(open_file* file, const io_segment* segments, u32 count, u32 total, s64* position,
                    async_rw_fn routine) {
    async_request request;
    async_request_init_sync(&request, file, *position, total);
    long r;
    while ((r = routine(&request, segments, count, request.position)) == async_retry) sync_request_wait(&request);
    *position = request.position;
    return r;
}

long sync_read_wrapper(open_file* file, char* user_buffer, u32 count, s64* position) {
    io_segment seg = {u32(uptr(user_buffer)), count};
    return sync_vector_rw(file, &seg, 1, count, position, file->ops->aio_read);
}

long sync_write_wrapper(open_file* file, const char* user_buffer, u32 count, s64* position) {
    io_segment seg = {u32(uptr(user_buffer)), count};
    return sync_vector_rw(file, &seg, 1, count, position, file->ops->aio_write);
}

}  // namespace kern
