// ext4's names for per-inode ordered data.
#include "ext4/journal2/journal2.h"

namespace kern {

// Forwards each call unchanged to the journal1 engine, which does the work on the caller's track
// and whose results return untouched.
void journal2_inode_track_init(journal2_inode_track* track, inode_record* inode) {
    journal1_inode_track_init(track, inode);
}
void journal2_inode_track_release(journal2_journal* j, journal2_inode_track* track) {
    journal1_inode_track_release(j, track);
}
// Filing one track twice under the same handle returns 0 both times; the commit then clears its
// transaction and unlinks it.
int journal2_file_inode(journal2_handle* h, journal2_inode_track* track) { return journal1_inode_file(h, track); }
int journal2_begin_ordered_truncate(journal2_journal* j, journal2_inode_track* track, s64 new_size) {
    return journal1_ordered_truncate(j, track, new_size);
}

}  // namespace kern
