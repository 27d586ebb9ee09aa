// What to ask the kernel to read ahead of the lock-step scan. The scan
// reads 64 KiB from each stripe file in turn; left to itself, the kernel
// reads each file ahead by its readahead size (128 KiB by default), so on
// one rotating disk that holds all five files the head moves to another
// file every 128 KiB or so. Asking for each file in long runs, well ahead
// of the reads, turns that into a few long sequential runs per file.
#ifndef LOOKAHEAD_H
#define LOOKAHEAD_H

#include <sys/types.h>

// How far ahead of the read position one stripe file is held (window),
// and the run it is topped up by once a whole run is free (batch).
struct lookahead_policy {
	off_t window;
	off_t batch;
};

// Stripe files that share a disk with another. Each top-up is one run of
// 32 MiB, some 220 ms at 150 MB/s against a 10 ms seek to get there, and
// the window keeps 32 to 64 MiB of each file asked for ahead of the reads.
// A stripe file alone on its disk gets no look-ahead: the kernel's own
// readahead already keeps a lone disk busy while the scan waits on the
// others, and hints would only add their cost (measured on five throttled
// block devices: 7% slower with them, level with the disks without).
constexpr lookahead_policy SHARED_DEVICE{off_t{64} << 20, off_t{32} << 20};

// One hint covers at most this much: the kernel cuts a longer one short
// to the device's readahead size, 128 KiB unless it was changed.
constexpr off_t PIECE = off_t{128} << 10;

// A range of a stripe file, [from, to); empty when from == to.
struct advice {
	off_t from;
	off_t to;
};

// The next range to ask for, given the read position and how far the
// file has been asked for already: a whole batch once one fits into the
// window, else nothing. Never before pos, never past pos + window.
advice next_advice(off_t pos, off_t advised, const lookahead_policy &policy);

// For each of n stripe files, given the device each lives on, whether
// another of them lives on the same one.
void classify_devices(const dev_t dev[], int n, bool shared[]);

#endif
