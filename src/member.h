// What a stripe file is to the look-ahead and the drop-behind: how far
// it reaches, which disk holds its data, and the longest hint that disk
// takes whole.
#ifndef MEMBER_H
#define MEMBER_H

#include <sys/types.h>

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

#endif
