// What to ask the kernel to read ahead of a lock-step scan. The scan
// reads one chunk from each file in turn; left to itself, the kernel
// reads each file ahead by its readahead size (128 KiB by default), so on
// one rotating disk that holds all the files the head moves to another
// file every 128 KiB or so. Asking for each file in long runs, well ahead
// of the reads, turns that into a few long sequential runs per file.
//
// The decisions are pure functions below; prepare_lookahead and
// look_ahead apply them to the open files.
#ifndef LOOKAHEAD_H
#define LOOKAHEAD_H

#include "kernel.h"

#include <cstdint>

#include <sys/types.h>

// How far ahead of the read position one file is held (window), and the
// run it is topped up by once a whole run is free.
struct lookahead_policy {
	off_t window;
	off_t run;
};

constexpr off_t MiB = off_t{1} << 20;

// With memory to spare: 64 MiB ahead of each file, topped up in runs of
// 32 MiB, some 220 ms at 150 MB/s against a 10 ms seek to get there.
constexpr lookahead_policy SHARED_DEVICE{64 * MiB, 32 * MiB};

// The scan's first run, which shows whether hints pay on this disk, and
// the step by which a run is given until the room is known: short, so
// that a disk that delivers faster than hints can be given has paid
// little for them when they stop, and a run that overflows an unseen
// limit loses little. It is also the first window where the room is not
// known.
constexpr off_t START_RUN = 4 * MiB;

// The smallest window. Cut below it, the files keep it and are left to
// the kernel's own readahead to read what they lose: a run this short
// takes about as long to seek to as to read on a rotating disk. It is
// also the window of a file whose lost pages nothing can show where a
// memory limit may lie beyond what the process can see: five of them fit
// any limit a scan can run under, so they are not lost and read twice.
constexpr off_t MIN_WINDOW = 2 * MiB;

// The window that one file's share of the memory allows: the share in
// whole MiB, up to SHARED_DEVICE's window; 0 (no look-ahead) below
// MIN_WINDOW.
off_t share_window(std::uint64_t share);

// The run that a window is topped up by. On a disk that seeks, the run
// is what pays for the seek. A window wider than its run asks for the
// next run while the last is still being read; but under a memory limit
// the unread end of the last run is then older in the page cache than
// what the other files have read since, and is reclaimed before it, so
// below SHARED_DEVICE's window the run takes the whole window.
lookahead_policy window_policy(off_t window);

// The memory the look-ahead may hold, in bytes, from what the process
// may still take: the tightest of its memory cgroups' limits less what
// they hold that cannot be reclaimed, and the machine's available
// memory; UINT64_MAX where neither is known. Three quarters of it, so
// that the pages the scan has read, until the kernel reclaims them, and
// the process itself still fit beside the look-ahead.
std::uint64_t memory_budget(const memory_level levels[], int nlevels,
    std::uint64_t available);

// A range of a file, [from, to); empty when from == to.
struct range {
	off_t from;
	off_t to;
};

// The next range to ask for, given the read position, how far the file
// has been asked for already, and how far the scan can go: a whole run
// once one fits into the window, or what is left of the file once a whole
// run would fit; asked for sooner, the last part would be held beside
// the unread end of the run before it, more than the window. Never
// before pos, never past pos + window, never past end.
range next_range(off_t pos, off_t ahead, off_t end, const lookahead_policy &policy);

// The window after a run: halved, in whole MiB, when pages asked for were
// lost before they were read; else grown back by an eighth of its cap (at
// least 1 MiB), to no more than the cap.
off_t adjust_window(off_t window, off_t cap, bool evicted);

// Whether asking still pays: the time spent giving hints (CPU time, so
// that waiting on a full device queue does not count) against the whole
// of the scan's time since the first hint (less any wait for a CPU).
// Where the hints take more than half, the disk delivers faster than they
// can be given, and the kernel's own readahead is the better choice: it
// fills the page cache in large folios, where a hint of any length fills
// it one page at a time.
bool hints_pay(std::int64_t hint_ns, std::int64_t total_ns);

// For each of n files, given the disk each lives on and whether it gets
// hints at all, whether another hinted file lives on the same disk.
void classify_devices(const dev_t disk[], const bool hinted[], int n,
    bool shared[]);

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

// The most files the look-ahead keeps track of.
constexpr int MAXFILES = 16;

// Applied to n open files (n at most MAXFILES) read in lock-step: looks
// at each once they are all open, and before each read of len bytes from
// file i at offset pos asks for what it should have ready next.
void prepare_lookahead(const int fd[], int n);
void look_ahead(int i, off_t pos, off_t len);

// Which of the look-ahead's invariants the scan under way breaks, in a
// few words; nullptr where it keeps them all. For the tests.
const char *lookahead_broken();

#endif
