#pragma once
// Generic netlink inside the kernel: families register commands under a name and get an id;
// endpoints hold a port id and a queue of the messages delivered to them. No system call
// reaches this: requests and endpoints are kernel code's own.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "services/netlink/netlink_message.h"

namespace kern {

constexpr int econnrefused = 111;  // no endpoint at the port
constexpr int emsgsize = 90;       // the message does not fit

// A receiver: messages queue until taken; a full queue refuses more (-11) rather than wait.
struct netlink_endpoint {
    u32 port;
    spinlock lock;
    list_node queue;
    u32 queued_bytes;
    u32 queue_limit;  // bytes; 0 takes the default
    list_node link;   // in the port table
    u8 open;
};

// What a command handler is told of its request.
struct genl_info {
    u32 sequence;
    u32 port;  // the requester's
    const netlink_header* header;
    const genl_header* genl;
    const netlink_attr** attrs;  // by type, 0..the family's max_attr
};

struct genl_operation {
    u8 command;
    u8 needs_admin;  // the caller needs the administration capability
    int (*handler)(netlink_message* request, genl_info* info);
};

struct genl_family {
    const char* name;
    u8 version;
    u16 max_attr;
    const u16* attr_min_lengths;  // max_attr + 1 entries, or null
    const genl_operation* ops;
    u32 op_count;
    u16 id;          // given at registration
    list_node link;
};

// 0; -17 when the name is taken, -22 for a family without a name or commands.
int genl_family_register(genl_family* family);
void genl_family_unregister(genl_family* family);
genl_family* genl_family_find(const char* name);

// Gives the endpoint a port of its own and makes it reachable: 0.
int netlink_endpoint_open(netlink_endpoint* ep);
// Unreachable from now on; what was queued is freed.
void netlink_endpoint_close(netlink_endpoint* ep);
// The oldest queued message (the caller frees it), or null.
netlink_message* netlink_endpoint_receive(netlink_endpoint* ep);

// Delivers msg to the endpoint at port, never waiting; the message is consumed either way.
// 0, -111 when no endpoint is open there, -11 when its queue is full.
int netlink_unicast(netlink_message* msg, u32 port);

// A request from an endpoint: `length` bytes holding both headers and attributes. The
// handler's result: 0, or -22 for a malformed message, -2 for an unknown family, -95 for an
// unknown command, -1 without the capability a command needs.
int genl_request(netlink_endpoint* from, const void* message, u32 length);

#if !KERN_IMAGE
// Host tests: endpoints and families of an earlier test are gone.
void genl_forget();
#endif

}  // namespace kern
