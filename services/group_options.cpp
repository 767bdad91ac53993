// The option text of a group hierarchy's mount and remount: comma-separated words naming the
// subsystems to bind, "bare" for none, "every" for all, "noprefix", "inherit" (new groups get
// the post-clone callbacks), "release_agent=<path>" and "tree=<name>".
#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "services/control_group.h"
#include "services/module.h"

namespace kern {

namespace {

constexpr char word_none[] = "bare";
constexpr char word_all[] = "every";
constexpr char word_no_prefix[] = "noprefix";
constexpr char word_clone_children[] = "inherit";
constexpr char prefix_agent[] = "release_agent=";
constexpr char prefix_name[] = "tree=";
static_assert(sizeof prefix_agent - 1 == 14 && sizeof prefix_name - 1 == 5);

bool name_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool enabled(const group_subsystem_ops* ss) { return ss && !ss->disabled; }

int parse_words(char* text, group_mount_options* o) {
    bool all = false;
    for (char* word = text; word;) {
        char* comma = strchr(word, ',');
        if (comma) *comma = 0;
        char* next = comma ? comma + 1 : nullptr;
        if (!*word) break;
        if (!strcmp(word, word_none)) {
            o->none = 1;
        } else if (!strcmp(word, word_all)) {
            if (o->subsystem_mask) return -einval;
            all = true;
        } else if (!strcmp(word, word_no_prefix)) {
            o->flags |= hierarchy_no_prefix;
        } else if (!strcmp(word, word_clone_children)) {
            o->clone_children = 1;
        } else if (!strncmp(word, prefix_agent, sizeof prefix_agent - 1)) {
            if (o->release_agent) return -einval;
            const char* path = word + sizeof prefix_agent - 1;
            // A cut path would name another program: refused, as the release-agent file does.
            if (strlen(path) > group_agent_path_max) return -einval;
            // The agent runs with full privileges: only the initial namespace's administrator
            // may name it.
            if (!capability_check(capability_sys_admin)) return -eperm;
            o->release_agent = string_duplicate(path, alloc_kernel);
            if (!o->release_agent) return -enomem;
        } else if (!strncmp(word, prefix_name, sizeof prefix_name - 1)) {
            const char* name = word + sizeof prefix_name - 1;
            if (!*name) return -einval;
            for (const char* c = name; *c; c++)
                if (!name_char_ok(*c)) return -einval;
            if (o->name) return -einval;
            o->name = string_duplicate_bounded(name, group_name_max, alloc_kernel);
            if (!o->name) return -enomem;
        } else {
            int id = -1;
            for (int i = 0; i < group_subsystem_slots; i++) {
                group_subsystem_ops* ss = group_subsystem_table[i];
                if (enabled(ss) && !strcmp(word, ss->name)) {
                    id = i;
                    break;
                }
            }
            if (id < 0) return -enoent;
            if (all) return -einval;
            o->subsystem_mask |= 1u << id;
        }
        word = next;
    }
    if (all || (!o->subsystem_mask && !o->none && !o->name))
        for (int i = 0; i < group_subsystem_slots; i++)
            if (enabled(group_subsystem_table[i])) o->subsystem_mask |= 1u << i;
    // Files without the prefix could clash between subsystems: only the first may go bare.
    if ((o->flags & hierarchy_no_prefix) && (o->subsystem_mask & ~1u)) return -einval;
    if (o->subsystem_mask && o->none) return -einval;
    if (!o->subsystem_mask && !o->name) return -einval;
    return 0;
}

// Module references for the loadable subsystems in the mask, in rising order: 0, or -2 with
// none left taken.
int modules_get(u32 mask) {
    for (int i = group_builtin_slots; i < group_subsystem_slots; i++) {
        if (!(mask & (1u << i))) continue;
        group_subsystem_ops* ss = group_subsystem_table[i];
        if (!ss || !module_ref_try_get(ss->module)) {
            group_subsystem_modules_put(mask & ((1u << i) - 1));
            return -enoent;
        }
    }
    return 0;
}

}  // namespace

void group_subsystem_modules_put(u32 mask) {
    for (int i = group_builtin_slots; i < group_subsystem_slots; i++)
        if ((mask & (1u << i)) && group_subsystem_table[i]) module_ref_put(group_subsystem_table[i]->module);
}

void group_mount_options_free(group_mount_options* o) {
    object_free(o->release_agent);
    object_free(o->name);
    o->release_agent = o->name = nullptr;
}

int group_mount_options_parse(char* text, group_mount_options* o) {
    KERN_ASSERT(group_tree_locked());
    *o = {};
    int err = parse_words(text ? text : const_cast<char*>(""), o);
    if (!err) err = modules_get(o->subsystem_mask);
    if (err) {
        group_mount_options_free(o);
        *o = {};
    }
    return err;
}

}  // namespace kern
