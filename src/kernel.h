// What the look-ahead asks the kernel about memory, disks and the page
// cache. Kept apart from the decisions so that a test can stand in for
// the kernel's answers.
#ifndef KERNEL_H
#define KERNEL_H

#include <cstdint>

#include <sys/types.h>

// The memory the look-ahead may hold now (memory_budget, from the
// process's memory cgroups and the machine's available memory).
std::uint64_t lookahead_memory();

// The disk that device dev is part of: for a partition its parent disk,
// else dev itself.
dev_t whole_disk(dev_t dev);

// The readahead size of the disk, in bytes; 0 where it cannot be read.
off_t readahead_bytes(dev_t disk);

// Whether the page of fd at off is in the page cache: 1 if it is, 0 if
// it is not, -1 where the kernel cannot tell.
int page_cached(int fd, off_t off);

// The clocks that the hints are judged by: this thread's CPU time, and
// the time the scan has taken less any wait for a CPU (time that neither
// the disk nor the hints are to blame for), in nanoseconds.
std::int64_t cpu_clock_ns();
std::int64_t scan_clock_ns();

#endif
