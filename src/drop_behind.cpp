#include "drop_behind.h"
#include "kernel.h"

#include <algorithm>

#include <fcntl.h>

range
next_drop(const trail &t, off_t upto)
{
	off_t end = std::min(upto / TRAIL_BLOCK * TRAIL_BLOCK, t.surveyed);
	auto warm = [&](off_t at) {
		return t.warm[static_cast<std::size_t>(at / TRAIL_BLOCK % TRAIL_BLOCKS)];
	};
	off_t from = t.dropped;
	while (from < end && warm(from))
		from += TRAIL_BLOCK;
	off_t to = from;
	while (to < end && !warm(to))
		to += TRAIL_BLOCK;
	return {from, to};
}

namespace {

struct file_trail {
	int fd;
	cache_probe probe;	// none: nothing is dropped
	off_t size;
	off_t reach;	// how far ahead of a read the scan can bring pages in
	trail t;
};

file_trail trails[MAXFILES];
int ntrails;

// A block is warm where any of its pages is cached, or where that cannot
// be told: only what is known to be the scan's own is dropped.
void
survey(file_trail &f, off_t to)
{
	to = std::min({to, f.size, f.t.dropped + off_t{TRAIL_BLOCKS} * TRAIL_BLOCK});
	for (off_t &at = f.t.surveyed; at < to; at += TRAIL_BLOCK)
		f.t.warm[static_cast<std::size_t>(at / TRAIL_BLOCK % TRAIL_BLOCKS)] =
		    cached_bytes(f.fd, at, at + TRAIL_BLOCK, f.probe) != 0;
}

void
drop(file_trail &f, off_t upto)
{
	for (;;) {
		range r = next_drop(f.t, upto);
		f.t.dropped = r.to;
		if (r.to == r.from)
			return;
		posix_fadvise(f.fd, r.from, r.to - r.from, POSIX_FADV_DONTNEED);
	}
}

bool
was_warm(const trail &t, off_t at)
{
	return t.warm[static_cast<std::size_t>(at / TRAIL_BLOCK % TRAIL_BLOCKS)];
}

}  // namespace

void
give_back_range(int i, off_t from, off_t to)
{
	if (i < 0 || i >= ntrails || trails[i].probe == cache_probe::none)
		return;
	// What the look-ahead asked for lies within what was looked at before
	// it was asked for; looked at now, it would show the scan's own pages.
	file_trail &f = trails[i];
	from = std::max(from, f.t.dropped);
	to = std::min(to, f.t.surveyed);
	while (from < to) {
		off_t end = from;
		while (end < to && !was_warm(f.t, end))
			end = std::min(to, (end / TRAIL_BLOCK + 1) * TRAIL_BLOCK);
		if (end > from)
			posix_fadvise(f.fd, from, end - from, POSIX_FADV_DONTNEED);
		from = end;
		while (from < to && was_warm(f.t, from))
			from = std::min(to, (from / TRAIL_BLOCK + 1) * TRAIL_BLOCK);
	}
}

void
prepare_drop_behind(const int fd[], int n)
{
	ntrails = std::min(n, MAXFILES);
	for (int i = 0; i < ntrails; i++) {
		file_trail &f = trails[i];
		dev_t disk;
		f = {};
		f.fd = fd[i];
		f.probe = cache_probe::none;
		if (!file_extent(fd[i], &f.size, &disk) || f.size == 0)
			continue;
		f.probe = cache_probe::untried;
		page_cache_state(f.fd, 0, f.probe);
		// The look-ahead's widest window, and beyond it what the kernel's
		// own readahead can have started: a window and the next, each up
		// to its readahead, which the sequential hint doubles, or a request.
		off_t ra = std::max({2 * readahead_bytes(disk), largest_request_bytes(disk), MiB});
		f.reach = std::min(SHARED_DEVICE.window + 4 * ra, off_t{TRAIL_BLOCKS - 1} * TRAIL_BLOCK);
		survey(f, f.reach);
	}
}

void
drop_behind(int i, off_t pos)
{
	if (i < 0 || i >= ntrails || trails[i].probe == cache_probe::none)
		return;
	file_trail &f = trails[i];
	// The files drop in turn, each a share of a block behind the one
	// before it: in lock-step they all reach a block's end at the same
	// read, and where the page cache is filled a page at a time (FUSE)
	// five blocks given back at once held the one thread longer than the
	// kernel's readahead keeps a disk busy.
	drop(f, std::max(pos - TRAIL_BLOCK * i / ntrails, off_t{0}));
	survey(f, pos + f.reach);
}

void
drop_the_rest()
{
	for (int i = 0; i < ntrails; i++)
		if (trails[i].probe != cache_probe::none)
			drop(trails[i], trails[i].t.surveyed);
}
