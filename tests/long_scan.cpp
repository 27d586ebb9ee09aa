/*
 * Runs a whole scan over a striped set of sparse files against a simulated kernel and measures how
 * it went. The global kernel object carries the disk's costs, the memory limit and a virtual
 * clock; loading stripes moves that clock, and timed events change the limit or start another
 * reader as it passes them. Hints are checked as they are given, through a callback, and the
 * lookahead's own state after each load. The figures are worked out from the clock and the
 * position noted at each second, before the kernel object is reset.
 */
#include "long_scan.h"
#include "fake_kernel.h"
#include "scratch.h"
#include "stripe_set.h"
#include "lookahead.h"
#include "policy.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::int64_t SECOND = 1'000'000'000;
// What of a limit the page cache cannot give the scan: the process, and
// what the kernel keeps for itself.
constexpr std::uint64_t OVERHEAD = 8 * MiB;
constexpr off_t READAHEAD = 128 << 10;	// the kernel's default

// The limit: the room the page cache gives the scan, and where the
// process can see the limit, the memory it counts as available; where
// it cannot, it sees the machine's.
void
set_limit(std::uint64_t limit)
{
	kernel.memory = kernel.complete ? limit : UINT64_MAX;
	// A limit below OVERHEAD gives a room of 0 instead of wrapping round: 20 MiB leaves 12 MiB, 5
	// MiB leaves none. UINT64_MAX, no limit, passes through whole.
	kernel.cache_room = limit == UINT64_MAX ? limit : limit - std::min(limit, OVERHEAD);
}

void
note(scan_figures &f, const std::string &what)
{
	// Only the first five are kept, so that a fault repeated at every chunk does not flood the
	// report.
	if (f.broken.size() < 5)
		f.broken.push_back(what);
}

}  // namespace

scan_figures
simulate(const disk_model &m, const std::vector<scan_event> &events,
    const std::filesystem::path &dir)
{
	std::string base = (dir / "set").string();
	for (int i = 0; i < NSTRIPES; i++)
		make_sparse(base + "-" + std::to_string(i), m.member);
	kernel = {};
	kernel.record = false;
	kernel.model_cache = true;
	kernel.simulated_size = m.member;
	kernel.seek_ns = kernel.later_seek_ns = m.seek_ns;
	kernel.read_ns = kernel.later_read_ns = m.chunk_ns;
	kernel.cost_ns = kernel.later_cost_ns = m.hint_ns;
	kernel.drop_ns = m.drop_ns;
	kernel.queue_bytes = m.queue;
	kernel.readahead = READAHEAD;
	kernel.complete = m.complete;
	kernel.other_from = m.cached_from;
	kernel.other_to = m.cached_to;
	// Comes after kernel.complete is set, which decides whether the limit shows in kernel.memory.
	set_limit(m.limit);

	scan_figures f{};
	kernel.on_hint = [&](const hint &h) {
		if (h.advice == POSIX_FADV_WILLNEED) {
			if (h.off < h.pos)
				note(f, "a hint behind the read at " + std::to_string(h.pos));
			if (h.off + h.len > m.member)
				note(f, "a hint past the file's end at " + std::to_string(h.pos));
			if (h.off + h.len > h.pos + SHARED_DEVICE.window)
				note(f, "a hint past the widest window at " + std::to_string(h.pos));
		}
		if (h.advice == POSIX_FADV_DONTNEED && h.off < m.cached_to && m.cached_from < h.off + h.len)
			note(f, "dropped another program's pages at " + std::to_string(h.pos));
	};

	filename = base.c_str();
	if (open_stripes() != 1) {
		note(f, "the set did not open");
		return f;
	}
	std::vector<off_t> &at_second = f.at_second;
	at_second = {0};
	std::size_t next = 0;
	while (load_stripes()) {
		f.chunks++;
		if (const char *why = lookahead_broken())
			note(f, std::string(why) + " at " + std::to_string(f.chunks * CHUNKSIZE));
		std::int64_t now = kernel.now_ns;
		// next only moves forward, so events must be sorted by time; one takes effect after the
		// first load that ends at or past it.
		for (; next < events.size() && events[next].at * SECOND <= now; next++) {
			if (events[next].limit > 0)
				set_limit(events[next].limit);
			if (events[next].reader_s > 0)
				kernel.other_reader_ns = now + static_cast<std::int64_t>(events[next].reader_s * SECOND);
		}
		// A load that spans several seconds repeats its position: from 1.5 s to 4.2 s, entries 2,
		// 3 and 4 are all the same.
		while (now >= static_cast<std::int64_t>(at_second.size()) * SECOND)
			at_second.push_back(f.chunks * CHUNKSIZE);
	}
	scan_clock_ns();	// charges the last reads
	for (int i = 0; i < NSTRIPES; i++)
		close(fdin[i]);

	std::int64_t bytes = NSTRIPES * f.chunks * CHUNKSIZE;
	f.seconds = static_cast<double>(kernel.now_ns) / SECOND;
	f.transfer = static_cast<double>(NSTRIPES * f.chunks * m.chunk_ns) / SECOND;
	// One seek for each window begun, the division rounding up.
	f.ideal = f.transfer + static_cast<double>((bytes + SHARED_DEVICE.window - 1) /
	    SHARED_DEVICE.window * m.seek_ns) / SECOND;
	// Read with the kernel's readahead, doubled by the sequential hint:
	// a seek for each two readaheads of each file.
	constexpr off_t SPAN = 2 * READAHEAD;
	f.plain_pace = static_cast<double>(SPAN) / MiB * SECOND /
	    static_cast<double>(NSTRIPES * (m.seek_ns + SPAN / CHUNKSIZE * m.chunk_ns));
	double ideal_pace = static_cast<double>(f.chunks * CHUNKSIZE) / MiB / f.ideal;
	// A run of 10 s is judged over one window of 10 s; one under a second has no window and keeps
	// the ideal pace.
	std::size_t minute = std::min<std::size_t>(60, at_second.size() - 1);
	f.worst_minute = ideal_pace;
	for (std::size_t s = 0; minute > 0 && s + minute < at_second.size(); s++) {
		double pace = static_cast<double>(at_second[s + minute] - at_second[s]) / MiB /
		    static_cast<double>(minute);
		if (pace < f.worst_minute) {
			f.worst_minute = pace;
			f.worst_at = at_second[s];
		}
	}
	for (std::size_t s = 0; s + 1 < at_second.size(); s++)
		f.slow_seconds += static_cast<double>(at_second[s + 1] - at_second[s]) / MiB < ideal_pace / 2;
	f.seeks = kernel.seeks;
	f.requests = kernel.requests;
	f.reclaimed = kernel.reclaimed;
	f.left = kernel.cached;
	kernel = {};
	return f;
}
