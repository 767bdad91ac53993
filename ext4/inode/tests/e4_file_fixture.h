#pragma once
// ext4 files written through their mapping's write begin and end, as the generic write does,
// on images made from a staging tree of empty files; and the image a crash at a given point
// of the device's write log leaves, with the checker's verdict on it.
#include <algorithm>
#include <fstream>

#include "ext4/inode/e4_aops.h"
#include "ext4/tests/e4_volume_fixture.h"
#include "memory/cache/file_io.h"
#include "vfs/files/open_file.h"

namespace kern {

inline std::string pattern(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + salt + i / 1024) % 26);
    return s;
}

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image as the disk holds it after the first `cut` entries of the log.
inline std::string image_at_cut(const std::string& base, const std::vector<file_block_log_entry>& log, size_t cut) {
    std::string img = base;
    for (size_t k = 0; k < cut; ++k)
        if (log[k].kind == file_block_log_entry::write)
            memcpy(&img[log[k].sector * 512], log[k].data.data(), log[k].data.size());
    return img;
}

// The journal replayed by the checker, then a full read-only check: its exit status.
inline int cut_check(const std::string& image, std::string* out) {
    int st = 0;
    *out = shell_output("e2fsck -E journal_only -y " + image + " 2>&1", &st);
    if (st > 1)
        return st;
    *out = shell_output("e2fsck -fn " + image + " 2>&1", &st);
    return st;
}

// A file synced before some point of the log: what it may read as at any later cut.
struct synced_file {
    std::vector<std::string> accepted;
    size_t log_length;
};

class e4_file_test : public e4_vol_test {
protected:
    // A volume of empty files /f0.. on a device that logs every write, mounted with `opts`;
    // the files' numbers in *ino. The image before any write.
    std::string logged_mount(u32 bs, u32 files, u64 blocks, u32 opts, std::vector<u32>* ino) {
        make(bs, files, blocks);
        std::string base = file_bytes(s.image);
        ino->clear();
        for (u32 i = 0; i < files; ++i)
            ino->push_back(ino_of("/f" + std::to_string(i)));
        open_device();
        disk->keep_data = true;
        options = opts;
        EXPECT_EQ(mount4(), 0);
        return base;
    }
    // A logged volume of one file (1 KiB blocks) mounted with `opts`, /f0 open and held in
    // *inode; the image before any write in *base.
    open_file* logged_f0_open(u32 opts, std::string* base, inode_record** inode) {
        std::vector<u32> ino;
        *base = logged_mount(1024, 1, 8192, opts, &ino);
        *inode = ino.empty() ? nullptr : iget(ino[0]);
        return *inode ? open(*inode) : nullptr;
    }
    // The log so far; the mount then goes with nothing more reaching the disk.
    std::vector<file_block_log_entry> log_and_power_off() {
        std::vector<file_block_log_entry> log = disk->log;
        block_completions_run();
        disk->fault = file_block_device::stop;
        disk->writes_ok = 0;
        umount4();
        close_device();
        return log;
    }
    // Every cut (a 24th of the log apart) is clean once replayed, and each file synced before
    // it reads as one of its accepted contents.
    void every_cut_checked(const std::string& base, const std::vector<file_block_log_entry>& log,
                           const std::vector<synced_file>& synced) {
        std::string check = s.dir + "/check.img";
        for (size_t cut = 0; cut <= log.size(); cut += std::max<size_t>(1, log.size() / 24)) {
            write_host_file(check, image_at_cut(base, log, cut));
            std::string out;
            ASSERT_EQ(cut_check(check, &out), 0) << "cut " << cut << ": " << out;
            for (size_t i = 0; i < synced.size(); ++i) {
                if (synced[i].log_length > cut)
                    continue;
                std::string got =
                    shell_output("debugfs -R 'cat /f" + std::to_string(i) + "' " + check + " 2>/dev/null");
                const auto& ok = synced[i].accepted;
                EXPECT_NE(std::find(ok.begin(), ok.end(), got), ok.end()) << "cut " << cut << " file " << i;
            }
        }
    }
    // `features`: more of mke2fs's feature list, each after a comma.
    std::string recipe(u32 bs, const std::string& features = "") {
        return std::string("-t ext4 -O ^metadata_csum") + features + " -b " + std::to_string(bs) + " -I 256 -J size=" +
               (bs == 1024 ? "1" : "4");
    }
    // Empty files /f0.. in the staging tree, made into an image.
    void make(u32 bs, u32 files, u64 blocks, const std::string& features = "") {
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        for (u32 i = 0; i < files; ++i)
            write_host_file(s.tree + "/f" + std::to_string(i), "");
        ASSERT_TRUE(s.make(recipe(bs, features), blocks, true));
    }
    // /f<i> of the image made, on a volume mounted with `opts`: opened.
    open_file* mount_open(u32 opts, u32 i, inode_record** inode) {
        u32 ino = ino_of("/f" + std::to_string(i));
        options = opts;
        EXPECT_EQ(mount4(), 0);
        *inode = iget(ino);
        return *inode ? open(*inode) : nullptr;
    }
    void close(open_file* f, inode_record* inode) {
        file_put(f);
        inode_put(inode);
    }
    // No completion record or conversion left on /f0; then closed, unmounted and judged:
    // e2fsck clean, its bytes `want`, unwritten extents left or not.
    void f0_settled_check(open_file* f, inode_record* inode, const std::string& want, bool unwritten_left) {
        EXPECT_EQ(e4_i(inode)->live_io, 0);
        EXPECT_EQ(e4_i(inode)->unwritten_in_flight, 0);
        close(f, inode);
        finish4();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /f0"), want);
        EXPECT_EQ(s.debugfs("ex /f0").find("Uninit") != std::string::npos, unwritten_left);
    }
    open_file* open(inode_record* inode) {
        inode_hold(inode);
        path_pair p = {mount_hold(m), direntry_obtain_alias(inode)};
        open_file* f = file_alloc_for_path(&p, file_mode_read | file_mode_write, inode->default_file_ops);
        EXPECT_NE(f, nullptr);
        if (f && f->ops->open) {
            EXPECT_EQ(f->ops->open(inode, f), 0);
        }
        return f;
    }
    // The generic write's steps, a page at a time: write begin, the copy, write end. (The
    // host cannot sleep while a read held in the write call's plug completes, so the call
    // itself runs in the guest tests.)
    long write(open_file* f, s64 pos, const std::string& data) {
        file_mapping_record* mp = f->mapping;
        size_t done = 0;
        while (done < data.size()) {
            s64 at = pos + s64(done);
            u32 off = u32(at % page_size);
            u32 len = u32(std::min<size_t>(page_size - off, data.size() - done));
            page_record* page = nullptr;
            void* priv = nullptr;
            if (int err = mp->ops->write_begin(f, mp, at, len, 0, &page, &priv))
                return done ? long(done) : err;
            memcpy(static_cast<char*>(page_address(page)) + off, data.data() + done, len);
            int n = mp->ops->write_end(f, mp, at, len, len, page, priv);
            if (n != int(len))
                return n < 0 ? n : -eio;
            done += len;
        }
        return long(done);
    }
};

}  // namespace kern
