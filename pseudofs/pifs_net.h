#pragma once
// The network namespace's directory: a task's "net" shows the files registered in the
// directory of the task's network namespace; those files find their namespace through it.
#include "base/types.h"

namespace kern {

struct file_ops;
struct inode_ops;
struct inode_record;
struct net_namespace;
struct open_file;
struct pifs_entry;
struct text_iterator;
struct text_iterator_ops;

// Private records of iterator opens begin with this.
struct pifs_net_private {
    net_namespace* ns;
};

// The namespace's directory (made once per namespace); 0 or -12.
int pifs_net_dir_init(net_namespace* ns);
net_namespace* pifs_net_task_ns(const inode_record* inode);
pifs_entry* pifs_net_create(net_namespace* ns, const char* name, u16 mode, const file_ops* ops);
void pifs_net_remove(net_namespace* ns, const char* name);

// Opens of files in a namespace's directory: -6 when the directory carries no namespace.
int pifs_net_seq_open(inode_record* inode, open_file* file, const text_iterator_ops* ops, u32 private_size);
int pifs_net_single_open(inode_record* inode, open_file* file, int (*show)(text_iterator*, void*));
int pifs_net_seq_release(inode_record* inode, open_file* file);
int pifs_net_single_release(inode_record* inode, open_file* file);

extern const inode_ops pifs_net_dir_inode_ops;
extern const file_ops pifs_net_dir_file_ops;

// Start-up: the initial namespace's directory and its files.
int pifs_net_files_init();

}  // namespace kern
