#include "base/image/user_exit.h"

#include "base/hw.h"
#include "x86/signal_frame.h"
#include "x86/thread.h"

namespace kern {

void user_exit_work(register_frame* frame) {
    if (!frame_from_user(frame)) return;
    constexpr u32 work = (1u << tif_notify_resume) | (1u << tif_signal_pending) | (1u << 10);
    thread_record* th = current_thread();
    u32 flags = __atomic_load_n(&th->flag_word, __ATOMIC_ACQUIRE);
    if (!(flags & work)) return;
    irq_enable();
    return_to_user_work(frame, 0, flags);
    irq_disable();
}

}  // namespace kern
