#pragma once
// Asynchronous boot-time calls: a start-up step hands over a function and its data, which run
// on a work queue, and gets a 64-bit cookie back at once. Cookies are numbered in request
// order; a caller that depends on earlier calls waits until every call with a lower cookie has
// finished, within one domain or across all of them.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

using async_cookie = u64;
using async_fn = void (*)(void* data, async_cookie cookie);

struct async_call_domain {
    list_node running;  // the domain's calls that run, in the order they started
};
#define ASYNC_CALL_DOMAIN_INIT(d) ::kern::async_call_domain { KERN_LIST_HEAD_INIT((d).running) }

extern async_call_domain async_general_domain;

async_cookie async_call_schedule(async_fn fn, void* data);
async_cookie async_call_schedule_in_domain(async_fn fn, void* data, async_call_domain* domain);
void async_calls_wait_cookie(async_cookie cookie);
// Null domain: all domains (and then until no call exists at all).
void async_calls_wait_cookie_in(async_cookie cookie, async_call_domain* domain);
void async_calls_wait_all_in(async_call_domain* domain);
void async_calls_wait_all();

}  // namespace kern
