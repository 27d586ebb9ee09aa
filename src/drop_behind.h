// What a scan leaves in the page cache. It reads terabytes that it never
// looks at again; left cached until reclaim finds them, they push every
// other program's cached data out, and take the room that a memory limit
// leaves the look-ahead. So what the scan itself brings in is dropped
// again once read, and what was cached before it, of the set or of
// anything else, stays: each block of a file is looked at before the
// scan or the kernel's readahead can have brought any of it in (the
// member's trail), and a block that held a page then is left alone.
#ifndef DROP_BEHIND_H
#define DROP_BEHIND_H

#include "member.h"

// The next range to drop below upto: from the first block at or after
// t.dropped that was cold when looked at, as far as the blocks after it
// are cold too, in whole blocks, never past upto or what was looked at.
// Empty, at where dropping stops, where no cold block is left below upto.
range next_drop(const trail &t, off_t upto);

// Applied to the members: before each read at pos of file i drops what
// lies behind it (the files in turn, file i up to i n-ths of a block
// further behind, and up to its lag more) and looks further ahead, and at
// the scan's end drops what the scan brought in and never read.
void drop_behind(int i, off_t pos);
void drop_the_rest();

// Drops one block that the reads have passed, of the file that has the
// most of them, and returns the CPU time it took: called between the
// pieces of a hint, while the thread waits on the disk's queue anyway.
// Dropped at the read instead, where the page cache is filled a page at
// a time (FUSE), the blocks read between two runs held the one thread
// past the end of the disk's queue.
std::int64_t drop_some();

// Gives back [from, to) of file i, which the look-ahead asked for and no
// longer holds room for, but for the blocks that held a page before the
// scan; nothing where that cannot be told.
void give_back_range(int i, off_t from, off_t to);

#endif
