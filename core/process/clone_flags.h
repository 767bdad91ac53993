/*
 * Splits one 32-bit word in two: the low byte carries a signal number and the constants above it
 * are single, distinct bits, so they can be combined with "or" and tested apart. User programs
 * pass these values, so none may be renumbered.
 */
#pragma once
// Clone flags: what a new task shares with its creator and which namespaces it gets anew
// (user-visible values).
#include "base/types.h"

namespace kern {

// A number, not a set of bits: 0x00010011 is clone_thread with signal 0x11, that is 17.
constexpr u32 clone_exit_signal_mask = 0x000000ff;
constexpr u32 clone_share_memory = 0x00000100;
constexpr u32 clone_share_fs_context = 0x00000200;
constexpr u32 clone_share_files = 0x00000400;
constexpr u32 clone_share_handlers = 0x00000800;
constexpr u32 clone_trace = 0x00002000;
constexpr u32 clone_vfork = 0x00004000;
constexpr u32 clone_sibling = 0x00008000;
constexpr u32 clone_thread = 0x00010000;
constexpr u32 clone_new_mount_ns = 0x00020000;
constexpr u32 clone_share_sem_undo = 0x00040000;
constexpr u32 clone_set_tls = 0x00080000;
constexpr u32 clone_parent_set_tid = 0x00100000;
constexpr u32 clone_child_clear_tid = 0x00200000;
constexpr u32 clone_untraced = 0x00800000;
constexpr u32 clone_child_set_tid = 0x01000000;
constexpr u32 clone_new_host_ns = 0x04000000;
constexpr u32 clone_new_ipc_ns = 0x08000000;
constexpr u32 clone_new_user_ns = 0x10000000;
constexpr u32 clone_new_id_ns = 0x20000000;
constexpr u32 clone_new_net_ns = 0x40000000;
constexpr u32 clone_share_io = 0x80000000;

}  // namespace kern
