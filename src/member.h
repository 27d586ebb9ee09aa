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

// The longest hint on a disk: its largest request; where that is not
// known, the longest the kernel takes whole, its readahead, which the
// sequential hint doubles (128 KiB where neither is known, the smallest
// usual). The kernel reads a hint's pages that lie together on the disk
// in one bio, split into requests no longer than the largest, and where
// one request fails every page of the bio is marked failed: a longer
// hint that meets a bad patch takes good pages with it, and the scan
// reads each of them again a page to a request. A hint of one request
// loses no more than the request itself.
off_t hint_piece(dev_t disk);

// Asks for [from, to) of fd in pieces that end on multiples of piece, so
// that where a run starts moves no piece, nor what a bad patch takes with
// it; false where a hint failed.
bool hint_range(int fd, off_t from, off_t to, off_t piece);

// Of n open files (n at most MAXFILES), which share a disk with another
// worth hinting (a file with a page cache, not empty, that took the
// sequential hint), and each one's hint_piece; returns the size of the
// shortest file with a page cache, past which the scan does not go (0
// where none has one).
off_t shared_disks(const int fd[], int n, bool shared[], off_t piece[]);

#endif
