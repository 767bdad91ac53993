#pragma once
// The system identity (system name, host name, release, version, machine, domain name) of a
// host-name namespace, and the calls that report and change it.
#include "base/types.h"
#include "sched/waits/rwsem.h"

namespace kern {

struct user_namespace;

constexpr u32 host_identity_field = 65;

struct host_identity_record {
    char system_name[host_identity_field];
    char node_name[host_identity_field];
    char release[host_identity_field];
    char version[host_identity_field];
    char machine[host_identity_field];
    char domain_name[host_identity_field];
};
static_assert(sizeof(host_identity_record) == 390);
static_assert(offsetof(host_identity_record, node_name) == 65);
static_assert(offsetof(host_identity_record, domain_name) == 325);

// The oldest form: five fields of 8 characters and a terminating zero.
constexpr u32 host_identity_oldest_field = 9;
struct host_identity_oldest_record {
    char system_name[host_identity_oldest_field];
    char node_name[host_identity_oldest_field];
    char release[host_identity_oldest_field];
    char version[host_identity_oldest_field];
    char machine[host_identity_oldest_field];
};
static_assert(sizeof(host_identity_oldest_record) == 45);

struct host_identity_namespace {
    s32 ref_count;
    host_identity_record name;
    user_namespace* user_ns;
};

extern host_identity_namespace initial_host_identity;
extern rw_semaphore_record host_identity_rwsem;

// The personality flag that makes the identity calls report the older release.
constexpr u32 personality_older_release = 0x20000;

// Tunables told of a name change.
constexpr int name_change_host = 0;
constexpr int name_change_domain = 1;

int uname_call(host_identity_record* user_record);
int uname_old_call(void* user_record);  // the first five fields, 325 bytes
int uname_oldest_call(host_identity_oldest_record* user_record);
int set_host_name_call(const char* user_text, int length);
int get_host_name_call(char* user_buffer, int length);
int set_domain_name_call(const char* user_text, int length);
int release_override_text(char* user_destination, u32 length);

}  // namespace kern
