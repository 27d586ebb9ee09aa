#include "drop_behind.h"

#include <algorithm>

#include <fcntl.h>

namespace {

// The first run of blocks in [from, end) that were cold when looked at,
// clipped to it; empty, at end, where there is none.
range
cold_run(const trail &t, off_t from, off_t end)
{
	auto next = [end](off_t at) { return std::min(end, (at / TRAIL_BLOCK + 1) * TRAIL_BLOCK); };
	while (from < end && was_warm(t, from))
		from = next(from);
	off_t to = from;
	while (to < end && !was_warm(t, to))
		to = next(to);
	return {from, to};
}

void
drop(member &m, off_t upto)
{
	for (;;) {
		range r = next_drop(m.t, upto);
		m.t.dropped = r.to;
		if (r.to == r.from)
			return;
		posix_fadvise(m.fd, r.from, r.to - r.from, POSIX_FADV_DONTNEED);
	}
}

}  // namespace

range
next_drop(const trail &t, off_t upto)
{
	return cold_run(t, t.dropped, std::min(upto / TRAIL_BLOCK * TRAIL_BLOCK, t.surveyed));
}

void
give_back_range(int i, off_t from, off_t to)
{
	if (i < 0 || i >= nmembers || members[i].probe == cache_probe::none)
		return;
	// What the look-ahead asked for lies within what was looked at before
	// it was asked for; looked at now, it would show the scan's own pages.
	member &m = members[i];
	to = std::min(to, m.t.surveyed);
	for (range r = cold_run(m.t, std::max(from, m.t.dropped), to); r.from < r.to;
	    r = cold_run(m.t, r.to, to))
		posix_fadvise(m.fd, r.from, r.to - r.from, POSIX_FADV_DONTNEED);
}

void
drop_behind(int i, off_t pos)
{
	if (i < 0 || i >= nmembers || members[i].probe == cache_probe::none)
		return;
	member &m = members[i];
	// The files drop in turn, each a share of a block behind the one
	// before it: in lock-step they all reach a block's end at the same
	// read, and where the page cache is filled a page at a time (FUSE)
	// five blocks given back at once held the one thread longer than the
	// kernel's readahead keeps a disk busy.
	m.read_to = pos;
	drop(m, std::max(pos - m.lag - TRAIL_BLOCK * i / nmembers, off_t{0}));
	survey(m, pos + m.reach);
}

std::int64_t
drop_some()
{
	member *most = nullptr;
	for (int i = 0; i < nmembers; i++) {
		member &m = members[i];
		if (m.probe != cache_probe::none && m.read_to - m.t.dropped >= TRAIL_BLOCK &&
		    (!most || m.read_to - m.t.dropped > most->read_to - most->t.dropped))
			most = &m;
	}
	if (!most)
		return 0;
	std::int64_t t0 = cpu_clock_ns();
	drop(*most, most->t.dropped + TRAIL_BLOCK);
	return cpu_clock_ns() - t0;
}

void
drop_the_rest()
{
	for (int i = 0; i < nmembers; i++)
		if (members[i].probe != cache_probe::none)
			drop(members[i], members[i].t.surveyed);
}
