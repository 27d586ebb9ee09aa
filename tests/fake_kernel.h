// A stand-in for the kernel's answers to the look-ahead, and a recorder
// of the hints it gives: a test sets the answers, runs the stripe set,
// and reads what was asked for.
#ifndef FAKE_KERNEL_H
#define FAKE_KERNEL_H

#include <cstdint>
#include <vector>

#include <sys/types.h>

struct hint {
	int fd;
	off_t pos;	// the file's read position when it was given
	off_t off, len;
	int advice;
};

struct fake_kernel {
	std::uint64_t memory = UINT64_MAX;	// available, and no cgroup limit
	bool complete = true;	// no limit can lie beyond what was seen
	off_t readahead = 64 << 10;	// the hint pieces are twice this
	// The page cache: everything (warm), the first warm_to bytes of every
	// file, and what was asked for and not given back since; but for the
	// page at lose_at[k] of each stripe lose[k] (-1 for none), gone once
	// it was asked for and looked at, until it is asked for again. Of
	// stripe blind_stripe nothing can be told.
	bool warm = false;
	off_t warm_to = 0;
	bool separate_disks = false;	// else each file's own device
	int lose[2] = {-1, -1}, blind_stripe = -1;
	bool lost[2] = {};
	off_t lose_at[2] = {};
	// What the page cache holds of each file when it is counted; -1
	// where it cannot be counted.
	off_t cached_each = -1;
	int cached_calls = 0;
	// posix_fadvise fails at its fail_at-th WILLNEED on stripe
	// fail_stripe (1 is the first). Each WILLNEED costs cost_ns of CPU
	// time, each chunk read read_ns of the scan's time: by default a
	// disk far slower than the hints. Both clocks start far from 0, as
	// the kernel's do.
	int fail_stripe = -1, fail_at = 0;
	std::int64_t cost_ns = 1000, read_ns = 1000000, hint_ns = 0;
	std::vector<hint> hints;
};

extern fake_kernel kernel;

#endif
