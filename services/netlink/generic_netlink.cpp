// Generic netlink families, the port table and delivery.
#include "services/netlink/generic_netlink.h"

#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// Keeps two lists under genl_lock, registered families and open endpoints, and moves messages
// between kernel callers through them. A request is matched to a family by the type in its header,
// copied, parsed into an attribute table and handed to the matching command's handler on the
// caller's own stack. Delivery goes the other way: a message is found an endpoint by port and
// queued there until the receiver takes it. Queue contents and byte counts are under each
// endpoint's own lock, taken inside genl_lock when both are needed.
constexpr u32 default_queue_limit = 64 * 1024;
constexpr u16 first_family_id = 16;  // ids below are the base protocol's own message types

// Guards both lists and both counters below; helpers ending in _locked expect it to be held.
spinlock genl_lock = SPINLOCK_INIT("genl_lock");
list_node families = KERN_LIST_HEAD_INIT(families);
list_node endpoints = KERN_LIST_HEAD_INIT(endpoints);
u16 next_family_id = first_family_id;
u32 next_port = 1;

genl_family* family_by_name_locked(const char* name) {
    list_for_each_entry(f, &families, genl_family, link) if (!strcmp(f->name, name)) return f;
    return nullptr;
}

genl_family* family_by_id_locked(u16 id) {
    list_for_each_entry(f, &families, genl_family, link) if (f->id == id) return f;
    return nullptr;
}

netlink_endpoint* endpoint_by_port_locked(u32 port) {
    list_for_each_entry(ep, &endpoints, netlink_endpoint, link) if (ep->port == port) return ep;
    return nullptr;
}

}  // namespace

// The family is linked in place, not copied, so it must stay valid while registered. The name
// check and the insertion share one hold of the lock, so two callers cannot both claim a name. The
// first family gets id 16, the next 17; unregistering does not hand an id back.
int genl_family_register(genl_family* family) {
    if (!family->name || !family->ops || !family->op_count) return -einval;
    spinlock_guard guard(genl_lock);
    if (family_by_name_locked(family->name)) return -eexist;
    family->id = next_family_id++;
    list_add_tail(&family->link, &families);
    return 0;
}

void genl_family_unregister(genl_family* family) {
    spinlock_guard guard(genl_lock);
    list_del_init(&family->link);
}

genl_family* genl_family_find(const char* name) {
    spinlock_guard guard(genl_lock);
    return family_by_name_locked(name);
}

int netlink_endpoint_open(netlink_endpoint* ep) {
    spinlock_init(&ep->lock, "netlink.endpoint");
    list_init(&ep->queue);
    ep->queued_bytes = 0;
    // The limit is read before anything sets it, so the caller must have filled in queue_limit or
    // zeroed it.
    if (!ep->queue_limit) ep->queue_limit = default_queue_limit;
    spinlock_guard guard(genl_lock);
    // Port 0 is the kernel's; a port still in use is skipped.
    do {
        // The counter may wrap to 0, which the loop condition rejects. The lock stays held until
        // the endpoint is listed, so the chosen port cannot be taken in between.
        ep->port = next_port++;
    } while (!ep->port || endpoint_by_port_locked(ep->port));
    ep->open = 1;
    list_add_tail(&ep->link, &endpoints);
    return 0;
}

void netlink_endpoint_close(netlink_endpoint* ep) {
    {
        spinlock_guard guard(genl_lock);
        // A second close finds open cleared and returns without touching the list or the queue.
        if (!ep->open) return;
        ep->open = 0;
        list_del_init(&ep->link);
    }
    // No sender finds it any more (they look it up under genl_lock): the queue is ours.
    while (netlink_message* msg = netlink_endpoint_receive(ep)) netlink_message_free(msg);
}

netlink_message* netlink_endpoint_receive(netlink_endpoint* ep) {
    spinlock_irqsave_guard guard(ep->lock);
    if (list_empty(&ep->queue)) return nullptr;
    netlink_message* msg = list_first_entry(&ep->queue, netlink_message, link);
    list_del_init(&msg->link);
    // Takes off what delivery added, so a message's length must not change while it is queued.
    ep->queued_bytes -= msg->length;
    return msg;
}

int netlink_unicast(netlink_message* msg, u32 port) {
    int result = 0;
    {
        // Held across both the lookup and the queueing: close needs this lock to unlink the
        // endpoint, so it cannot drain the queue while a message is still being added.
        spinlock_guard guard(genl_lock);
        netlink_endpoint* ep = endpoint_by_port_locked(port);
        if (!ep) {
            result = -econnrefused;
        } else {
            spinlock_irqsave_guard queue_guard(ep->lock);
            // A message that fills the queue exactly is accepted: with a limit of 65536 and 65000
            // bytes queued, 536 more fit and 537 are refused.
            if (ep->queued_bytes + msg->length > ep->queue_limit) {
                result = -eagain;
            } else {
                ep->queued_bytes += msg->length;
                list_add_tail(&msg->link, &ep->queue);
                // The queue owns the message now; returning here skips the free below, which
                // serves only the refused cases.
                return 0;
            }
        }
    }
    netlink_message_free(msg);
    return result;
}

int genl_request(netlink_endpoint* from, const void* message, u32 length) {
    if (length < netlink_headers_size || length > 0x10000) return -einval;
    netlink_header h;
    memcpy(&h, message, sizeof h);
    // The header's own length decides how much is used; bytes between it and the caller's length
    // are ignored.
    if (h.length < netlink_headers_size || h.length > length) return -einval;
    genl_family* family;
    {
        spinlock_guard guard(genl_lock);
        family = family_by_id_locked(h.type);
    }
    if (!family) return -enoent;
    // The handler reads an aligned copy of its own.
    netlink_message* request = netlink_message_alloc(h.length - netlink_headers_size);
    if (!request) return -enomem;
    memcpy(request->data, message, h.length);
    request->length = h.length;
    auto* genl = reinterpret_cast<const genl_header*>(request->data + sizeof(netlink_header));
    const genl_operation* op = nullptr;
    // The scan does not stop at a match, so the last entry wins if a command is listed twice.
    for (u32 i = 0; i < family->op_count; i++)
        if (family->ops[i].command == genl->command) op = &family->ops[i];
    int result;
    const netlink_attr* table[64];
    if (!op) {
        result = -eopnotsupp;
    } else if (op->needs_admin && !capability_check(capability_sys_admin)) {
        result = -eperm;
    } else if (family->max_attr >= KERN_ARRAY_SIZE(table)) {
        result = -einval;
    } else if ((result = netlink_attrs_parse(request->data + netlink_headers_size, h.length - netlink_headers_size,
                                             table, family->max_attr, family->attr_min_lengths)) == 0) {
        genl_info info = {.sequence = h.sequence,
                          .port = from ? from->port : 0,
                          .header = reinterpret_cast<const netlink_header*>(request->data),
                          .genl = genl,
                          .attrs = table};
        result = op->handler(request, &info);
    }
    // The request and the attribute table end with this call, so a handler must copy whatever it
    // wants to keep.
    netlink_message_free(request);
    return result;
}

#if !KERN_IMAGE
// Only the list heads and the family id counter are reset; the old records are neither freed nor
// changed, and ports go on counting.
void genl_forget() {
    spinlock_guard guard(genl_lock);
    list_init(&families);
    list_init(&endpoints);
    next_family_id = first_family_id;
}
#endif

}  // namespace kern
