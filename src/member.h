// What a stripe file is to the look-ahead and the drop-behind: how far
// it reaches, which disk holds its data, and the longest hint that disk
// takes whole.
#ifndef MEMBER_H
#define MEMBER_H

#include <sys/types.h>

// The most files the look-ahead and the drop-behind keep track of.
constexpr int MAXFILES = 16;

// For a regular file or a block device, its size and the disk its data
// lives on: for a device node the device itself, for a partition its
// parent. False for anything else (pipes, character devices,
// directories), which has no page cache worth filling.
bool file_extent(int fd, off_t *size, dev_t *disk);

// The longest hint the kernel takes whole on a disk: the larger of its
// readahead, which the sequential hint doubles, and its largest request
// (128 KiB where neither is known, the smallest usual). A hint that long
// is read in the fewest requests, and on a failing disk each request that
// fails costs the drive's retries.
off_t hint_piece(dev_t disk);

// Asks for [from, to) of fd, piece bytes at a time; false where a hint
// failed.
bool hint_range(int fd, off_t from, off_t to, off_t piece);

// Of n open files (n at most MAXFILES), which share a disk with another
// worth hinting (a file with a page cache, not empty, that took the
// sequential hint), and each one's hint_piece; returns the size of the
// shortest file with a page cache, past which the scan does not go (0
// where none has one).
off_t shared_disks(const int fd[], int n, bool shared[], off_t piece[]);

#endif
