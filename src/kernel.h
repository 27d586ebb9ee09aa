// What the platform tells about memory, disks and the page cache: facts
// only, read from /proc, /sys and a few system calls. What to do with
// them is decided elsewhere.
#ifndef KERNEL_H
#define KERNEL_H

#include <cstdint>

#include <sys/types.h>

// Where /proc and /sys are read from: "" (the default) for the
// machine's own, else a directory that holds a tree of the same shape.
void set_kernel_root(const char *dir);

// One memory cgroup: its limit (the tighter of v2's memory.max and
// memory.high; UINT64_MAX for none), what it holds, and how much of that
// is page cache.
struct memory_level {
	std::uint64_t limit;
	std::uint64_t usage;
	std::uint64_t file;
};

// The limited memory cgroups that the process can see, its own first,
// then each above it; returns how many it stored, at most max. complete
// is set where nothing can lie above what was seen: the walk reached the
// hierarchy's root, or v1 reported the limit of the whole path.
int memory_levels(memory_level levels[], int max, bool *complete);

// The machine's available memory in bytes; UINT64_MAX where unknown.
std::uint64_t memory_available();

// The disk that block device dev is part of: for a partition its parent
// disk, else dev itself.
dev_t whole_disk(dev_t dev);

// The readahead size of a disk, in bytes; 0 where it cannot be read.
off_t readahead_bytes(dev_t disk);

// The largest read request a block device takes (max_sectors_kb), in
// bytes; 0 where it cannot be read, as for a file system without a
// device of its own.
off_t largest_request_bytes(dev_t disk);

// How the page cache of one file is looked into: cachestat (Linux 6.5),
// else mincore on a mapping of the page, else not at all. Chosen at a
// file's first call. Some kernels answer cachestat only to the file's
// owner, a process with CAP_FOWNER or whoever may write it; mincore
// answers anyone else, but with every page resident. A container may
// refuse either.
enum class cache_probe { untried, cachestat, mincore, none };

// What the page cache holds of the page of fd at off. Through cachestat
// a page being read counts as cached, and so does one whose read failed;
// a page reclaimed since it was read is evicted. mincore counts only
// pages read in whole as cached, and cannot tell an evicted page from
// one that was never read.
enum class page_state { unknown, absent, evicted, cached };
page_state page_cache_state(int fd, off_t off, cache_probe &how);

// How much of [from, to) of fd the page cache holds, in bytes, looked
// into as page_cache_state settled on for the file; -1 where it cannot
// be told.
off_t cached_bytes(int fd, off_t from, off_t to, cache_probe how);

// A second descriptor of fd's file, read-only, opened through
// /proc/self/fd (always the machine's own), for the hints alone; fd
// itself where none can be opened. A hint is read ahead with the
// readahead state of the descriptor it is given on, and that state is
// left by the reads: FUSE skips the part of a readahead that the state
// marks asynchronous while its daemon is behind, so on a descriptor read
// through the kernel's own readahead every hint of a few hundred KiB
// was dropped, asked for again and dropped again, for the rest of the
// scan. A descriptor never read keeps no such state. Opened once, with
// the file: FUSE drops a file's page cache at each open.
int hint_descriptor(int fd);

// The clocks that the hints are judged by: this thread's CPU time, and
// the time since some fixed moment less any wait for a CPU, in
// nanoseconds.
std::int64_t cpu_clock_ns();
std::int64_t scan_clock_ns();

#endif
