#pragma once
// The calls that report the caller's process, parent, thread, user and group ids.
namespace kern {

long getpid_call();
long getppid_call();
long thread_id_call();
long getuid_call();
long geteuid_call();
long getgid_call();
long getegid_call();

}  // namespace kern
