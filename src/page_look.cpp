/*
 * Answers the look-ahead's questions about memory and cached pages from the kernel probes. Single
 * pages go through page_cache_state and stretches through cached_bytes, with the caller's how
 * passed by reference so that what one probe settles serves the next. A count below 0 means none
 * could be had: run_cached then samples four pages, page_lost assumes a reclaim.
 */
#include "page_look.h"

#include <algorithm>

off_t
file_share(int n, bool *complete, bool *fits)
{
	constexpr int MAXLEVELS = 32;	// deeper than any cgroup tree in use
	memory_level levels[MAXLEVELS];
	int nlevels = memory_levels(levels, MAXLEVELS, complete);
	std::uint64_t budget = memory_budget(levels, nlevels, memory_available());
	// n must not be 0. Dividing by 3 and multiplying by 4 restores the quarter memory_budget kept
	// aside: 6 MiB for 4 files is 8 MiB again, 2 MiB each, so the floor fits though share_window
	// gives 0.
	auto each = static_cast<std::uint64_t>(n);
	*fits = budget == UINT64_MAX ||
	    budget / 3 * 4 / each >= static_cast<std::uint64_t>(MIN_WINDOW);
	return share_window(budget / each);
}

bool
page_cached(int fd, off_t off, cache_probe &how)
{
	return page_cache_state(fd, off, how) == page_state::cached;
}

off_t
cache_walk(int fd, off_t from, off_t to, bool now, cache_probe &how)
{
	while (from < to && page_cached(fd, from, how) == now)
		from += MiB;
	return std::min(from, to);
}

bool
run_cached(int fd, const range &r, cache_probe &how)
{
	off_t held = how == cache_probe::cachestat ? cached_bytes(fd, r.from, r.to, how) : -1;
	if (held >= 0)
		return held >= r.to - r.from;
	for (int k = 0; k < 4; k++)
		if (!page_cached(fd, r.from + (r.to - r.from) / 4 * k, how))
			return false;
	return true;
}

page_fate
page_lost(int fd, off_t pos, off_t asked_to, cache_probe &how)
{
	page_state at = page_cache_state(fd, pos, how);
	if (how == cache_probe::mincore ?
	    at != page_state::absent || !page_cached(fd, asked_to - 1, how) :
	    at != page_state::evicted && at != page_state::absent)
		return page_fate::kept;
	if (how != cache_probe::mincore && at == page_state::absent)
		return page_fate::dropped;
	off_t to = std::min(pos + MiB, asked_to);
	off_t held = cached_bytes(fd, pos, to, how);
	return held < 0 || 2 * held < to - pos ? page_fate::reclaimed : page_fate::alone;
}
