#include "lookahead.h"

#include <algorithm>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

off_t
share_window(std::uint64_t share)
{
	if (share < static_cast<std::uint64_t>(MIN_WINDOW))
		return 0;
	return static_cast<off_t>(std::min<std::uint64_t>(share, SHARED_DEVICE.window)) /
	    MiB * MiB;
}

lookahead_policy
window_policy(off_t window)
{
	return window < SHARED_DEVICE.window ? lookahead_policy{window, window} :
	    SHARED_DEVICE;
}

std::uint64_t
memory_budget(const memory_level levels[], int nlevels, std::uint64_t available)
{
	std::uint64_t room = available;
	for (int i = 0; i < nlevels; i++) {
		const memory_level &m = levels[i];
		if (m.limit == UINT64_MAX)
			continue;
		std::uint64_t held = m.usage > m.file ? m.usage - m.file : 0;
		room = std::min(room, m.limit > held ? m.limit - held : 0);
	}
	return room == UINT64_MAX ? room : room / 4 * 3;
}

range
next_range(off_t pos, off_t ahead, off_t end, const lookahead_policy &policy)
{
	off_t from = std::max(pos, ahead);
	if (from >= end || from + policy.run > pos + policy.window)
		return {from, from};
	return {from, std::min(from + policy.run, end)};
}

off_t
adjust_window(off_t window, off_t cap, bool evicted)
{
	if (evicted)
		return window / 2 / MiB * MiB;
	return std::min(cap, window + std::max(cap / 8 / MiB * MiB, MiB));
}

bool
hints_pay(std::int64_t hint_ns, std::int64_t total_ns)
{
	return 2 * hint_ns <= total_ns;
}

bool
file_extent(int fd, off_t *size, dev_t *disk)
{
	struct stat st;
	std::uint64_t bytes = 0;
	if (fstat(fd, &st) != 0)
		return false;
	if (S_ISREG(st.st_mode))
		bytes = static_cast<std::uint64_t>(st.st_size);
	else if (!S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return false;
	*size = static_cast<off_t>(bytes);
	*disk = whole_disk(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
	return true;
}

off_t
hint_piece(dev_t disk)
{
	off_t ra = readahead_bytes(disk);
	return std::max({ra > 0 ? 2 * ra : off_t{128} << 10, largest_request_bytes(disk)});
}

void
classify_devices(const dev_t disk[], const bool hinted[], int n, bool shared[])
{
	for (int i = 0; i < n; i++) {
		shared[i] = false;
		for (int j = 0; j < n; j++)
			if (j != i && hinted[i] && hinted[j] && disk[j] == disk[i])
				shared[i] = true;
	}
}

namespace {

// What differs from file to file; the room they share is below.
struct file_ahead {
	int fd;
	off_t piece;	// the longest hint that the kernel takes whole
	off_t next;	// where it is read from next
	off_t ahead;	// asked for, or found cached, up to here: a page
			// missing below it was lost
	off_t cut;	// ahead when the room was last cut
	cache_probe probe;
	bool hinted;	// false: left to the kernel's own readahead
	bool skipping;	// its last run was found cached, not asked for
};

file_ahead files[MAXFILES];
int nfiles;
off_t scan_end;	// the shortest file: the scan goes no further

// The room in the page cache that the hinted files share, held as a
// congestion window: one window for every file.
//   growing  the window doubles once a read of the leading file (the
//            first whose runs are asked for, not found cached), to the
//            cap (the budget's share; where no limit can lie unseen it
//            starts there), and runs are given START_RUN at a time, each
//            followed by a look for a loss.
//   held     a loss cut it: to the share of three quarters of what the
//            files were counted to hold, window and cap alike; where none
//            could be counted, to half of what was held, capped at three
//            quarters, and it grows back by an eighth a run without a
//            loss. The first cut gives back what lies beyond it.
//   floor    cut below MIN_WINDOW: MIN_WINDOW, the kernel's readahead
//            back on to read what is lost, and losses no longer looked
//            for, so that they cut nothing more. It is never left.
// Invariants, checked by lookahead_broken: MIN_WINDOW <= window <= cap <=
// SHARED_DEVICE.window while any file is hinted, MIN_WINDOW at the floor;
// a file's cut is never past its ahead, nor its ahead past scan_end.
enum class phase { growing, held, floor };
struct {
	phase state;
	off_t window, cap;
	bool lost;	// since the leading file's last run
	bool complete;	// no limit can lie beyond what was seen
} room;

// Looking for a lost page costs a call per read, which a warm scan would
// notice; where the runs are found cached it is looked for once a MiB.
constexpr off_t WARM_WATCH = MiB;

// The first hint is a short run, and the first read of a page in it that
// was cold when it was given shows what hints cost on these disks (a
// read from the page cache says nothing of the disk). Until then every
// run is that short; once judged, they go on only while they pay.
enum class trial { unhinted, hinted, judged } hints_trial;
std::int64_t first_hint_ns, hint_ns;
int trial_file;
off_t trial_cold;

bool
watched(const file_ahead &f)
{
	return f.hinted && f.probe != cache_probe::none && room.state != phase::floor;
}

// A file that nothing can look into, where a limit may lie unseen, keeps
// to the smallest window.
off_t
file_window(const file_ahead &f, off_t window)
{
	return f.probe == cache_probe::none && !room.complete ?
	    std::min(window, MIN_WINDOW) : window;
}

// The first hinted file whose runs are asked for, not found cached: in
// lock-step it reaches each run first. A file found cached asks for
// nothing, and would hold the window where it is.
bool
leads(const file_ahead &f)
{
	for (int i = 0; i < nfiles; i++)
		if (files[i].hinted && !files[i].skipping)
			return &files[i] == &f;
	return false;
}

// The first offset from `from`, a MiB at a time, before `to`, where
// whether the page is cached is no longer `now`; `to` where none is.
off_t
walk(file_ahead &f, off_t from, off_t to, bool now)
{
	while (from < to && (page_cache_state(f.fd, from, f.probe) == page_state::cached) == now)
		from += MiB;
	return std::min(from, to);
}

// The sequential hint also clears the random one.
void
stop(file_ahead &f)
{
	posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	f.hinted = false;
}

// Whether r is cached already: asking for cached pages costs the kernel
// a walk over each. cachestat counts the run in one call; mincore answers
// a byte a page, so there a page at each quarter tells a cold run from a
// warm one. Where nothing can tell, no.
bool
cached(file_ahead &f, const range &r)
{
	if (f.probe == cache_probe::cachestat) {
		off_t held = cached_bytes(f.fd, r.from, r.to, f.probe);
		if (held >= 0)
			return held >= r.to - r.from;
	}
	for (int k = 0; k < 4; k++)
		if (page_cache_state(f.fd, r.from + (r.to - r.from) / 4 * k, f.probe) !=
		    page_state::cached)
			return false;
	return true;
}

// Whether the page at pos, asked for or found cached, is gone before its
// read: reclaimed, or never brought in (dropped is set), as a file system
// may drop a hint; not one whose read failed, which asked for again
// would fail again. cachestat counts a page being read as cached, so an
// absent one was dropped. mincore shows a page still being read as
// missing, and cannot tell a dropped hint from a reclaim; a run comes in
// from its start, so there a missing page is lost only once the last
// page asked for is in.
bool
lost(file_ahead &f, off_t pos, bool &dropped)
{
	page_state at = page_cache_state(f.fd, pos, f.probe);
	dropped = f.probe != cache_probe::mincore && at == page_state::absent;
	if (f.probe != cache_probe::mincore)
		return at == page_state::evicted || dropped;
	return at == page_state::absent &&
	    page_cache_state(f.fd, f.ahead - 1, f.probe) == page_state::cached;
}

// Whether a page lost at pos went in a reclaim, which takes most of the
// MiB ahead of the read: some kernels (7.3, on block devices and FUSE)
// mark a few pages of a hint evicted where nothing was reclaimed. Where
// the MiB cannot be counted, it did.
bool
reclaimed(const file_ahead &f, off_t pos)
{
	off_t to = std::min(pos + MiB, f.ahead);
	off_t held = cached_bytes(f.fd, pos, to, f.probe);
	return held < 0 || 2 * held < to - pos;
}

// False where a hint failed, which ends the hints for that file only.
bool
give(file_ahead &f, const range &r)
{
	std::int64_t t0 = cpu_clock_ns();
	if (hints_trial == trial::unhinted) {
		hints_trial = trial::hinted;
		trial_file = static_cast<int>(&f - files);
		trial_cold = std::min(walk(f, r.from, r.to, true), r.to - 1);
		first_hint_ns = scan_clock_ns();
	}
	for (off_t off = r.from; off < r.to; off += f.piece)
		if (posix_fadvise(f.fd, off, std::min(f.piece, r.to - off),
		    POSIX_FADV_WILLNEED) != 0) {
			stop(f);
			return false;
		}
	hint_ns += cpu_clock_ns() - t0;
	return true;
}

// A loss shows the memory full: what the watched files hold then, read
// and unread, is all the room they have, wherever its limit lies. The
// first cut gives back what lies beyond the new window, whether the
// window doubled past a room not known or another scan takes the same
// room: the oldest pages, those read next, would be reclaimed first and
// asked for again until the far ends were read. A later cut gives
// nothing back: that would drop the pages of a failed read too, and a
// range that failed, asked for again, fails again.
void
cut_room(const file_ahead &f)
{
	off_t counted = 0;
	int ncounted = 0;
	for (int i = 0; i < nfiles; i++) {
		const file_ahead &g = files[i];
		off_t held = !watched(g) ? -1 : cached_bytes(g.fd,
		    std::max(g.next - room.window, off_t{0}), g.ahead, g.probe);
		if (held >= 0) {
			counted += held;
			ncounted++;
		}
	}
	if (ncounted > 0) {
		room.window = room.cap = std::min(room.window, share_window(
		    static_cast<std::uint64_t>(counted) / 4 * 3 /
		    static_cast<std::uint64_t>(ncounted)));
	} else {
		off_t held = std::min(room.window, std::max(scan_end - f.next, off_t{0}));
		room.cap = std::min(room.cap, held / 4 * 3 / MiB * MiB);
		room.window = adjust_window(held, room.cap, true);
	}
	bool first = room.state == phase::growing;
	room.state = room.window < MIN_WINDOW ? phase::floor : phase::held;
	room.lost = true;
	if (room.state == phase::floor)
		room.window = room.cap = MIN_WINDOW;
	for (int i = 0; i < nfiles; i++) {
		file_ahead &g = files[i];
		if (!g.hinted)
			continue;
		if (room.state == phase::floor)
			posix_fadvise(g.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
		off_t keep = g.next + file_window(g, room.window);
		if (first && g.ahead > keep) {
			posix_fadvise(g.fd, keep, g.ahead - keep, POSIX_FADV_DONTNEED);
			g.ahead = keep;
		}
		g.cut = g.ahead;
	}
}

// While growing, a run is given START_RUN at a time and stops once a
// page that some file reads next is lost: a whole run that overflows the
// memory would be read only to be lost. False where it stopped short.
bool
slow_start(file_ahead &f, const range &r)
{
	for (off_t at = r.from; at < r.to; at += START_RUN) {
		if (!give(f, {at, std::min(at + START_RUN, r.to)}))
			return false;
		for (int i = 0; i < nfiles; i++) {
			file_ahead &g = files[i];
			bool dropped;
			if (watched(g) && g.next < g.ahead && lost(g, g.next, dropped) && !dropped &&
			    reclaimed(g, g.next)) {
				f.ahead = std::min(at + START_RUN, r.to);
				cut_room(f);
				return false;
			}
		}
	}
	return true;
}

// Where the hints no longer pay, every file goes back to the kernel's
// readahead for the rest of the scan.
bool
still_paying()
{
	if (hints_pay(hint_ns, scan_clock_ns() - first_hint_ns))
		return true;
	for (int i = 0; i < nfiles; i++)
		if (files[i].hinted)
			stop(files[i]);
	return false;
}

void
ask(file_ahead &f, off_t pos)
{
	if (hints_trial == trial::hinted && files[trial_file].next > trial_cold) {
		hints_trial = trial::judged;
		if (!still_paying())
			return;
	}
	// A page gone before its read: the pages lost from there on, a MiB at
	// a time, are asked for again, and not what is still cached beyond,
	// which may be a range whose read failed. One reclaim takes pages from
	// several files; a page asked for before the last cut went with the
	// wider window, and cuts it no further. The lost range is found before
	// the cut, which at the floor stops the looking; what is asked for
	// again is what the window holds after the cut, and the rest when the
	// reads reach it. A page never brought in went in no reclaim.
	bool dropped;
	if (watched(f) && pos < f.ahead && (!f.skipping || pos % WARM_WATCH == 0) &&
	    lost(f, pos, dropped)) {
		range again{pos, walk(f, pos + MiB, f.ahead, false)};
		if (!dropped && reclaimed(f, pos)) {
			if (pos >= f.cut)
				cut_room(f);
			room.lost = true;
		}
		again.to = std::min(again.to, pos + file_window(f, room.window));
		if (!give(f, again))
			return;
	}
	// The window moves once a read, before the run it sizes: moved after
	// it, it would be filled in the same read, twice as far as any read
	// has shown to fit.
	bool moved = false;
	while (f.hinted) {
		bool judged = hints_trial == trial::judged;
		bool moves = judged && !moved && leads(f);
		off_t window = room.window;
		if (moves && room.state == phase::growing)
			window = std::min(room.cap, 2 * room.window);
		else if (moves && !room.lost)
			window = adjust_window(room.window, room.cap, false);
		range r = next_range(pos, f.ahead, scan_end, window_policy(
		    file_window(f, judged ? window : std::min(window, START_RUN))));
		if (r.to == r.from)
			break;
		f.ahead = r.to;
		f.skipping = cached(f, r);
		if (f.skipping)
			continue;
		if (judged && !still_paying())
			break;
		if (moves) {
			room.window = window;
			room.lost = false;
			moved = true;
		}
		if (!(room.state == phase::growing ? slow_start(f, r) : give(f, r)) || !judged)
			break;
	}
}

}  // namespace

// Only regular files and block devices have a page cache worth filling;
// pipes, character devices, directories and empty files get no hints and
// count for no disk. The scan ends at the shortest file, so no file is
// asked for past it.
void
prepare_lookahead(const int fd[], int n)
{
	dev_t disk[MAXFILES] = {};
	bool hinted[MAXFILES] = {}, shared[MAXFILES] = {};
	int nshared = 0;
	off_t shortest = -1;

	nfiles = std::min(n, MAXFILES);
	for (int i = 0; i < nfiles; i++) {
		file_ahead &f = files[i];
		off_t size;
		f = {};
		f.fd = fd[i];
		hinted[i] = file_extent(fd[i], &size, &disk[i]);
		if (!hinted[i])
			continue;
		if (shortest < 0 || size < shortest)
			shortest = size;
		hinted[i] = size > 0;
		f.piece = hint_piece(disk[i]);
		if (hinted[i] &&
		    posix_fadvise(fd[i], 0, 0, POSIX_FADV_SEQUENTIAL) != 0)
			hinted[i] = false;
	}
	classify_devices(disk, hinted, nfiles, shared);
	for (int i = 0; i < nfiles; i++)
		nshared += shared[i];

	constexpr int MAXLEVELS = 32;	// deeper than any cgroup tree in use
	memory_level levels[MAXLEVELS];
	off_t window = 0;	// what each file's share of the memory allows
	room = {};
	if (nshared > 0) {
		int nlevels = memory_levels(levels, MAXLEVELS, &room.complete);
		std::uint64_t budget = memory_budget(levels, nlevels, memory_available());
		window = share_window(budget / static_cast<std::uint64_t>(nshared));
	}
	// Where a limit may lie unseen, a window that starts wide floods the
	// memory at once, and every file's first run is lost and read again.
	room.state = phase::growing;
	room.window = room.complete ? window : std::min(window, START_RUN);
	room.cap = window;
	scan_end = std::max(shortest, off_t{0});
	hints_trial = trial::unhinted;
	first_hint_ns = hint_ns = 0;
	for (int i = 0; i < nfiles; i++) {
		file_ahead &f = files[i];
		f.hinted = shared[i] && window > 0 && scan_end > 0;
		if (!f.hinted)
			continue;
		// Where a loss can be seen, the kernel's readahead is turned off
		// (the doubled bound stays), so that a lost page is read alone and
		// asked for again: FUSE, for one, drops hints while readahead that
		// a miss started is under way, and the rest of the scan became
		// short reads all over the disk. Where none can be seen, that
		// readahead is what reads a lost page.
		page_cache_state(f.fd, 0, f.probe);
		if (f.probe != cache_probe::none)
			posix_fadvise(f.fd, 0, 0, POSIX_FADV_RANDOM);
	}
}

void
look_ahead(int i, off_t pos, off_t len)
{
	if (i < 0 || i >= nfiles)
		return;
	file_ahead &f = files[i];
	f.next = pos;
	ask(f, pos);
	f.next = pos + len;
}

const char *
lookahead_broken()
{
	bool any = false;
	for (int i = 0; i < nfiles; i++) {
		if (files[i].hinted && files[i].cut > files[i].ahead)
			return "a cut past what the file was asked for";
		if (files[i].hinted && files[i].ahead > scan_end)
			return "asked for past the scan's end";
		any = any || files[i].hinted;
	}
	if (any && (room.window < MIN_WINDOW || room.window > room.cap ||
	    room.cap > SHARED_DEVICE.window))
		return "a window outside its bounds";
	if (room.state == phase::floor && room.window != MIN_WINDOW)
		return "a window at the floor other than the smallest";
	return nullptr;
}
