// The security hooks of program execution, for the one policy this system has: capabilities
// held in the credentials.
//
// A set-id exec computes new effective ids from the file (exec_header_prepare); this hook turns
// them into the credentials the program gets. Where the caller cannot be trusted with a change
// of identity (its file-system context is shared with another process, or it is traced by a
// tracer without the tracing capability), the change is refused quietly: the effective ids
// stay the real ones unless the caller may set ids itself, and no capability is gained.
#include "base/security_hooks.h"
#include "core/identity/credentials.h"
#include "vfs/exec/exec.h"

namespace kern {
namespace {

constexpr int cap_setuid = 7;

bool ids_change(const credentials* old, const credentials* fresh) {
    return fresh->effective_uid != old->real_uid || fresh->effective_gid != old->real_gid ||
           !capability_subset(fresh->cap_permitted, old->cap_permitted);
}

}  // namespace

void exec_creds_apply_unsafe(const credentials* old, credentials* fresh, u32 unsafe, bool may_override) {
    // Without a file's own capabilities: an administrator (real or effective user 0) gets the
    // full permitted set within the bounding set; everyone else none.
    bool root = fresh->effective_uid == 0 || fresh->real_uid == 0;
    for (int w = 0; w < 2; w++)
        fresh->cap_permitted.word[w] = root ? (old->cap_inheritable.word[w] | fresh->cap_bounding.word[w]) &
                                                  fresh->cap_bounding.word[w]
                                            : 0;
    if (ids_change(old, fresh) && (unsafe & (exec_unsafe_shared_fs | exec_unsafe_traced))) {
        if (!may_override) {
            fresh->effective_uid = fresh->real_uid;
            fresh->effective_gid = fresh->real_gid;
        }
        for (int w = 0; w < 2; w++) fresh->cap_permitted.word[w] &= old->cap_permitted.word[w];
    }
    fresh->saved_uid = fresh->fs_uid = fresh->effective_uid;
    fresh->saved_gid = fresh->fs_gid = fresh->effective_gid;
    bool effective = fresh->effective_uid == 0;
    for (int w = 0; w < 2; w++) fresh->cap_effective.word[w] = effective ? fresh->cap_permitted.word[w] : 0;
}

int sechook_exec_set_creds(exec_request* request) {
    const credentials* old = current_creds();
    bool may_override = security_capable(old, old->user_ns, cap_setuid, false) == 0;
    exec_creds_apply_unsafe(old, request->creds, request->unsafe, may_override);
    return 0;
}

int sechook_exec_check(exec_request*) { return 0; }

int sechook_exec_secure(exec_request*) {
    const credentials* c = current_creds();
    return c->effective_uid != c->real_uid || c->effective_gid != c->real_gid;
}

void sechook_exec_committing_creds(exec_request*) {}
void sechook_exec_committed_creds(exec_request*) {}

}  // namespace kern
