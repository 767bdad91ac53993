#pragma once
// Host fixture for ext3 names: directory entries reached through the directory inode
// operations (lookup, create, mkdir, unlink, rmdir, rename), listings through the file
// operations, and the host tools' view of the image after the unmount.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/tests/e3_fixture.h"
#include "extfs/shared/tests/ext_name_ops.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"

namespace kern {

class e3_names : public e3_test, public ext_name_ops {
protected:
    void TearDown() override {
        drop_held();
        e3_test::TearDown();
    }
    void done() {
        drop_held();
        finish3();
    }
    direntry* walk(const std::string& path) {
        direntry* e = m->root;
        size_t p = 1;
        while (e && p < path.size()) {
            size_t q = path.find('/', p);
            if (q == std::string::npos)
                q = path.size();
            e = child(e, path.substr(p, q - p));
            if (e && !e->inode)
                return nullptr;
            p = q + 1;
        }
        return e;
    }
    // Whether an error or a critical report was logged (levels 0 to 3).
    static bool reported() {
        for (const char* l : {"<0>", "<1>", "<2>", "<3>"})
            if (e2_log_text.find(l) != std::string::npos)
                return true;
        return false;
    }
    std::set<std::string> debugfs_ls(const std::string& path) {
        std::string out = s.debugfs("ls -l " + path);
        std::set<std::string> names;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::vector<std::string> words;
            for (std::string x; w >> x;)
                words.push_back(x);
            if (words.size() >= 8 && words.back() != "." && words.back() != "..")
                names.insert(words.back());
        }
        return names;
    }
};


}  // namespace kern
