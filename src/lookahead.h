// What to ask the kernel to read ahead of the lock-step scan. The scan
// reads 64 KiB from each stripe file in turn; left to itself, the kernel
// reads each file ahead by its readahead size (128 KiB by default), so on
// one rotating disk that holds all five files the head moves to another
// file every 128 KiB or so. Asking for each file in long runs, well ahead
// of the reads, turns that into a few long sequential runs per file.
//
// The decisions are pure functions below; prepare_lookahead and
// look_ahead apply them to the open stripe files.
#ifndef LOOKAHEAD_H
#define LOOKAHEAD_H

#include <cstdint>

#include <sys/types.h>

// How far ahead of the read position one stripe file is held (window),
// and the run it is topped up by once a whole run is free.
struct lookahead_policy {
	off_t window;
	off_t run;
};

constexpr off_t MiB = off_t{1} << 20;

// With memory to spare: 64 MiB ahead of each file, topped up in runs of
// 32 MiB, some 220 ms at 150 MB/s against a 10 ms seek to get there.
constexpr lookahead_policy SHARED_DEVICE{64 * MiB, 32 * MiB};

// The scan's first run, which shows whether hints pay on this disk:
// short, so that a disk that delivers faster than hints can be given has
// paid little for them when they stop.
constexpr off_t PROBE_RUN = 4 * MiB;

// Below this window a file is left to the kernel's own readahead: a run
// this short takes about as long to seek to as to read on a rotating
// disk, and what it would save is no longer worth its hints.
constexpr off_t MIN_WINDOW = 2 * MiB;

// The policy for one file's share of the memory the look-ahead may hold:
// SHARED_DEVICE where the share allows it, else a window of the share
// and a run of the whole window. On a disk that seeks, the run is what
// pays for the seek. A window wider than its run asks for the next run
// while the last is still being read; but under a memory limit the
// unread end of the last run is then older in the page cache than what
// the other files have read since, and is reclaimed before it, so the
// run takes the whole window there. A share below MIN_WINDOW gets no
// look-ahead (window 0).
lookahead_policy share_policy(std::uint64_t share);

// The memory the look-ahead may hold, in bytes, from what the process
// may still take: the tightest of its memory cgroups' limits less what
// they hold that cannot be reclaimed, and the machine's available
// memory; UINT64_MAX where neither is known. Three quarters of it, so
// that the pages the scan has read, until the kernel reclaims them, and
// the process itself still fit beside the look-ahead.
struct cgroup_memory {
	std::uint64_t limit;	// UINT64_MAX: none
	std::uint64_t usage;
	std::uint64_t file;	// page-cache pages among usage: reclaimable
};
std::uint64_t memory_budget(const cgroup_memory levels[], int nlevels,
    std::uint64_t available);

// A range of a stripe file, [from, to); empty when from == to.
struct advice {
	off_t from;
	off_t to;
};

// The next range to ask for, given the read position, how far the file
// has been asked for already, and its size: a whole run once one fits
// into the window, or what is left of the file once that fits. Never
// before pos, never past pos + window, never past size.
advice next_advice(off_t pos, off_t advised, off_t size,
    const lookahead_policy &policy);

// The window after a check of the page at the read position: halved at
// once when pages asked for were gone before they were read, grown back
// by an eighth of the largest window per run otherwise.
off_t adjust_window(off_t window, off_t largest, bool evicted);

// Whether asking still pays: the time spent giving hints (CPU time, so
// that waiting on a full device queue does not count) against the whole
// of the scan's time since the first hint (less any wait for a CPU).
// Where the hints take more than half, the disk delivers faster than they
// can be given, and the kernel's own readahead is the better choice: it
// fills the page cache in large folios, where a hint of any length fills
// it one page at a time.
bool hints_pay(std::int64_t hint_ns, std::int64_t total_ns);

// For each of n stripe files, given the disk each lives on and whether it
// gets hints at all, whether another hinted file lives on the same disk.
void classify_devices(const dev_t disk[], const bool hinted[], int n,
    bool shared[]);

// Applied to the open stripe files: looks at each once they are all open,
// and before each read of a chunk from stripe file i asks for what it
// should have ready next.
void prepare_lookahead(const std::int32_t fd[]);
void look_ahead(int i);

#endif
