// Following symbolic links: at most 8 nested and 40 in one lookup. A link's follow routine
// either leaves its text in the state's saved texts (walked here, an absolute text from the
// root) or places the walk itself (last type "bound"). The text stays valid until the put-link
// call after the text's last component was resolved, since the last component points into it.
#include "base/assertion.h"
#include "base/sched_api.h"
#include "base/vfs_security_hooks.h"
#include "core/process/task_record.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/names/path_walk.h"

namespace kern {

namespace {

void drop_both(lookup_state* s, path_pair* link) {
    path_drop(&s->path);
    path_drop(link);
}

}  // namespace

void walk_put_link(lookup_state* s, path_pair* link, void* cookie) {
    inode_record* inode = link->entry->inode;
    if (!is_err(cookie) && inode->ops->put_link)
        inode->ops->put_link(link->entry, s, cookie);
    path_drop(link);
}

int walk_follow_link_text(lookup_state* s, const char* text) {
    if (is_err(text)) {
        path_drop(&s->path);
        return int(ptr_err(text));
    }
    if (*text == 0) {
        // An empty link names nothing.
        path_drop(&s->path);
        return -enoent;
    }
    if (*text == '/') {
        if (!s->root.mount) {
            fs_context* fs = current_task()->fs;
            spinlock_acquire(&fs->lock);
            s->root = fs->root;
            path_hold(&s->root);
            spinlock_release(&fs->lock);
        }
        path_drop(&s->path);
        s->path = s->root;
        path_hold(&s->path);
        s->flags |= lookup_jumped;
    }
    s->inode = s->path.entry->inode;
    return walk_path_components(text, s);
}

int walk_link_round(lookup_state* s, path_pair* link, void** cookie_out) {
    KERN_ASSERT(!(s->flags & lookup_rcu));
    *cookie_out = err_ptr<void>(-einval);
    if (link->mount == s->path.mount)
        mount_hold(link->mount);
    task_record* t = current_task();
    if (t->link_total >= max_total_links) {
        drop_both(s, link);
        return -eloop;
    }
    voluntary_resched();
    t->link_total++;
    access_time_touch(link);
    s->saved_names[s->depth] = nullptr;
    if (int r = sechook_follow_link(link->entry, s)) {
        drop_both(s, link);
        return r;
    }
    s->last_type = last_bound;
    inode_record* inode = link->entry->inode;
    void* cookie = inode->ops->follow_link(link->entry, s);
    if (is_err(cookie)) {
        drop_both(s, link);
        return int(ptr_err(cookie));
    }
    char* text = s->saved_names[s->depth];
    int r = 0;
    if (!text) {
        if (s->last_type == last_bound) {
            s->flags |= lookup_jumped;
            s->inode = s->path.entry->inode;
            if (s->inode && s->inode->ops && s->inode->ops->follow_link) {
                path_drop(&s->path);
                r = -eloop;
            }
        }
    } else {
        r = walk_follow_link_text(s, text);
    }
    if (r) {
        walk_put_link(s, link, cookie);
        return r;
    }
    *cookie_out = cookie;
    return 0;
}

int walk_follow_link(lookup_state* s, path_pair* link, bool last) {
    task_record* t = current_task();
    if (t->link_depth >= max_nested_links) {
        path_drop_unless_walk(link, s);
        path_drop(&s->path);
        return -eloop;
    }
    KERN_ASSERT(s->depth < max_nested_links);
    t->link_depth++;
    s->depth++;
    int r;
    for (;;) {
        void* cookie;
        if (last)
            s->flags |= lookup_parent;
        r = walk_link_round(s, link, &cookie);
        if (r)
            break;
        if (last)
            s->flags &= ~lookup_parent;
        path_pair next;
        inode_record* inode = nullptr;
        bool again = false;
        if (s->last_type == last_dot || s->last_type == last_dotdot) {
            walk_dots(s, s->last_type);
        } else if (s->last_type == last_normal) {
            if (last && s->last.name[s->last.length])
                s->flags |= lookup_follow | lookup_directory;
            r = walk_lookup_component(s, &s->last, &next, &inode);
            if (r) {
                path_drop(&s->path);
            } else if (!inode) {
                path_drop_unless_walk(&next, s);
                path_drop(&s->path);
                r = -enoent;
            } else if ((!last || (s->flags & lookup_follow)) && inode_is_link_to_follow(inode)) {
                again = true;
            } else {
                direntry_put(s->path.entry);
                if (s->path.mount != next.mount)
                    mount_release(s->path.mount);
                s->path = next;
                s->inode = inode;
            }
        }
        walk_put_link(s, link, cookie);
        if (r || !again)
            break;
        *link = next;
    }
    s->depth--;
    t->link_depth--;
    return r;
}

}  // namespace kern
