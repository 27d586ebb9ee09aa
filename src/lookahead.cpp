#include "lookahead.h"

#include <algorithm>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

lookahead_policy
share_policy(std::uint64_t share)
{
	if (share < static_cast<std::uint64_t>(MIN_WINDOW))
		return {0, 0};
	off_t window = static_cast<off_t>(
	    std::min<std::uint64_t>(share, SHARED_DEVICE.window)) / MiB * MiB;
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
adjust_window(off_t window, off_t share_window, bool evicted)
{
	if (evicted)
		return window / 2 / MiB * MiB;
	return std::min(share_window, window + std::max(share_window / 8 / MiB * MiB, MiB));
}

bool
hints_pay(std::int64_t hint_ns, std::int64_t total_ns)
{
	return 2 * hint_ns <= total_ns;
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

// One file as the look-ahead sees it.
struct file_ahead {
	int fd;
	off_t end;	// no hint reaches past it: the scan cannot
	off_t piece;	// the longest hint that the kernel takes whole
	off_t ahead;	// asked for, or found cached, up to here: a page
			// missing below it was lost
	off_t window;	// 0: no look-ahead, the kernel's own readahead
	off_t widest;	// the window it grows back to
	off_t next;	// where it is read from next
	off_t cut;	// asked for up to here when the windows were last cut
	cache_probe probe;
	bool evicted;	// a lost page was seen since the last run
	bool settled;	// the windows were cut: no more doubling
	bool skipping;	// the last run was found cached, not asked for
};

// The first window where the room is not known.
constexpr off_t START_WINDOW = PROBE_RUN;

// Looking for a lost page costs a call per read, which a warm scan would
// notice; where the runs are found cached it is looked for once a MiB.
constexpr off_t WARM_WATCH = MiB;

file_ahead files[MAXFILES];
int nfiles;

// The first hint given is a short run, and the first read of a page in
// it that was not cached when it was given shows what hints cost on
// these disks: a read from the page cache, microseconds, says nothing of
// the disk. Before the judgement every run is that short; once judged,
// they go on only while they pay.
enum class trial { unhinted, hinted, judged } hints_trial;
std::int64_t first_hint_ns, hint_ns;
int trial_file;
off_t trial_cold;	// the judgement waits for a read past here

// Where the first page of r that is not cached lies, looked for a MiB at
// a time; r.from where nothing can tell.
off_t
first_cold(file_ahead &f, const range &r)
{
	off_t at = r.from;
	while (at < r.to && page_cache_state(f.fd, at, f.probe) == page_state::cached)
		at = (at / MiB + 1) * MiB;
	return std::min(at, r.to - 1);
}

// Back to the kernel's own readahead: the sequential hint also clears
// the random one.
void
stop(file_ahead &f)
{
	posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	f.window = 0;
}

// Whether [from, to) is in the page cache already. Asking for cached
// pages still costs the kernel a walk over each of them, which a warm scan
// would notice. cachestat counts the range in one call. mincore answers a
// byte a page, so there one page at the start of each quarter is looked
// up, enough to tell a cold run from a warm one. Where nothing can tell,
// the answer is no, and the hint is given.
bool
cached(file_ahead &f, const range &r)
{
	if (f.probe == cache_probe::cachestat) {
		off_t held = cached_bytes(f.fd, r.from, r.to, f.probe);
		if (held >= 0)
			return held >= r.to - r.from;
	}
	constexpr int NSAMPLES = 4;
	for (int k = 0; k < NSAMPLES; k++)
		if (page_cache_state(f.fd, r.from + (r.to - r.from) / NSAMPLES * k, f.probe) !=
		    page_state::cached)
			return false;
	return true;
}

// Whether the page at pos, which was asked for or found cached, was
// reclaimed before its read. A page whose read failed is not: asked for
// again, it would only fail again. mincore shows neither, and shows a
// page still being read as missing; a run comes in from its start, so
// there the page is taken as lost only where the end of what was asked
// for has come in already.
bool
lost(file_ahead &f, off_t pos)
{
	page_state at = page_cache_state(f.fd, pos, f.probe);
	if (f.probe != cache_probe::mincore)
		return at == page_state::evicted;
	return at == page_state::absent &&
	    page_cache_state(f.fd, f.ahead - 1, f.probe) == page_state::cached;
}

// Whether the page lost at pos went in a reclaim, which shows the memory
// full. A reclaim takes the oldest pages first, and a file's next pages
// were asked for together: it takes most of the MiB ahead of the read.
// Some kernels (7.3, on block devices and FUSE) leave a few pages of a
// hint marked evicted where nothing was reclaimed; such a page is asked
// for again, but cuts nothing. Where the MiB cannot be counted, the loss
// counts.
bool
reclaimed(file_ahead &f, off_t pos)
{
	off_t to = std::min(pos + MiB, f.ahead);
	off_t held = cached_bytes(f.fd, pos, to, f.probe);
	return held < 0 || 2 * held < to - pos;
}

// Where the pages lost from pos on end, looked for a MiB at a time up to
// what was asked for. Only they are asked for again: what is still cached
// beyond costs a walk over its pages, and a range beyond whose read failed
// and was reclaimed since would only fail again.
off_t
lost_to(file_ahead &f, off_t pos)
{
	off_t to = pos + MiB;
	while (to < f.ahead && page_cache_state(f.fd, to, f.probe) != page_state::cached)
		to += MiB;
	return std::min(to, f.ahead);
}

// Gives the hints for one range; false when one failed, which ends the
// hints for that file and changes nothing else.
bool
give(file_ahead &f, const range &r)
{
	std::int64_t t0 = cpu_clock_ns();
	if (hints_trial == trial::unhinted) {
		hints_trial = trial::hinted;
		trial_file = static_cast<int>(&f - files);
		trial_cold = first_cold(f, r);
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

// A lost page shows the memory full: what the files hold in the page
// cache then, read and unread, is all the room they have, wherever its
// limit lies. Every file's window is cut at once to its share of three
// quarters of that, as the budget would have it (where that is less),
// and stays there: grown back, it would only lose pages again. A file
// that cannot be looked into is cut to half of what it held, and grows
// back to no more than three quarters. At the first cut, what was asked
// for beyond the new window is given back, whether the windows doubled
// past a room not known or were sized to a room that another scan takes
// too: the kernel reclaims the oldest pages first, which are those the
// scan reads next, and they would be lost and asked for again until the
// far ends were read. Once the room was found, a cut gives nothing back:
// that would drop the pages of a failed read too, and a range that
// failed, asked for again, fails again.
void
shrink_all()
{
	off_t counted[MAXFILES], room = 0;
	int ncounted = 0;
	for (int i = 0; i < nfiles; i++) {
		file_ahead &f = files[i];
		counted[i] = f.window == 0 ? -1 :
		    cached_bytes(f.fd, std::max(f.next - f.window, off_t{0}), f.ahead, f.probe);
		if (counted[i] >= 0) {
			room += counted[i];
			ncounted++;
		}
	}
	for (int i = 0; i < nfiles; i++) {
		file_ahead &f = files[i];
		if (f.window == 0)
			continue;
		off_t held = std::min(f.window, std::max(f.end - f.next, off_t{0}));
		bool first = !f.settled;
		if (counted[i] >= 0) {
			f.window = f.widest = std::min(f.window, share_policy(
			    static_cast<std::uint64_t>(room) / 4 * 3 /
			    static_cast<std::uint64_t>(ncounted)).window);
		} else {
			f.widest = std::min(f.widest, held / 4 * 3 / MiB * MiB);
			f.window = adjust_window(held, f.widest, true);
		}
		f.evicted = f.settled = true;
		// Cut below the smallest window, a file keeps that one, with the
		// kernel's readahead back on to read what is lost, and its losses
		// are no longer looked for, as where nothing can look: cutting on
		// every loss would leave it no look-ahead at all.
		if (f.window < MIN_WINDOW) {
			posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
			f.window = f.widest = MIN_WINDOW;
			f.probe = cache_probe::none;
		}
		if (first && f.ahead > f.next + f.window) {
			posix_fadvise(f.fd, f.next + f.window, f.ahead - f.next - f.window,
			    POSIX_FADV_DONTNEED);
			f.ahead = f.next + f.window;
		}
		f.cut = f.ahead;
	}
}

// Whether a page that a file reads next was lost: the files hold more
// than the memory allows.
bool
overflowing()
{
	for (int i = 0; i < nfiles; i++) {
		file_ahead &f = files[i];
		if (f.window > 0 && f.next < f.ahead && lost(f, f.next) && reclaimed(f, f.next))
			return true;
	}
	return false;
}

// Until the first loss a run is given a few MiB at a time, and stops
// once a page that is read next is lost: a whole run that overflows the
// memory would be read only to be lost. The room may be unknown, or
// taken by another scan that planned for all of it too. False where the
// run stopped short: a hint failed, or a loss cut the windows.
bool
slow_start(file_ahead &f, const range &r)
{
	for (off_t at = r.from; at < r.to; at += START_WINDOW) {
		range step{at, std::min(at + START_WINDOW, r.to)};
		if (!give(f, step))
			return false;
		if (overflowing()) {
			f.ahead = step.to;
			shrink_all();
			return false;
		}
	}
	return true;
}

// Whether the hints still pay; where they do not, every file goes back
// to the kernel's readahead for the rest of the scan.
bool
still_paying()
{
	if (hints_pay(hint_ns, scan_clock_ns() - first_hint_ns))
		return true;
	for (int i = 0; i < nfiles; i++)
		if (files[i].window > 0)
			stop(files[i]);
	return false;
}

}  // namespace

// Only regular files and block devices have a page cache worth filling;
// pipes, character devices, directories and empty files get no hints and
// count for no disk. The disk is the one the data lives on: for a device
// node the device itself, for a partition its parent. The scan ends at
// the shortest file, so no file is asked for past it.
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
		struct stat st;
		f = {};
		f.fd = fd[i];
		hinted[i] = fstat(fd[i], &st) == 0 &&
		    (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
		disk[i] = 0;
		if (!hinted[i])
			continue;
		std::uint64_t bytes = 0;
		if (S_ISBLK(st.st_mode))
			hinted[i] = ioctl(fd[i], BLKGETSIZE64, &bytes) == 0;
		else
			bytes = static_cast<std::uint64_t>(st.st_size);
		f.end = static_cast<off_t>(bytes);
		if (hinted[i] && (shortest < 0 || f.end < shortest))
			shortest = f.end;
		hinted[i] = hinted[i] && f.end > 0;
		disk[i] = whole_disk(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
		// The sequential hint doubles the file's readahead, which is all
		// that a file alone on its disk gets, and with it the longest hint
		// that the kernel takes whole; 128 KiB where the size is unknown,
		// the smallest that is usual.
		off_t ra = readahead_bytes(disk[i]);
		f.piece = ra > 0 ? 2 * ra : off_t{128} << 10;
		if (hinted[i] &&
		    posix_fadvise(fd[i], 0, 0, POSIX_FADV_SEQUENTIAL) != 0)
			hinted[i] = false;
	}
	classify_devices(disk, hinted, nfiles, shared);
	for (int i = 0; i < nfiles; i++)
		nshared += shared[i];

	constexpr int MAXLEVELS = 32;	// deeper than any cgroup tree in use
	memory_level levels[MAXLEVELS];
	bool complete = false;
	off_t share_window = 0;	// what each file's share of the memory allows
	if (nshared > 0) {
		int nlevels = memory_levels(levels, MAXLEVELS, &complete);
		std::uint64_t budget = memory_budget(levels, nlevels, memory_available());
		share_window = share_policy(budget / static_cast<std::uint64_t>(nshared)).window;
	}
	hints_trial = trial::unhinted;
	first_hint_ns = hint_ns = 0;
	for (int i = 0; i < nfiles; i++) {
		file_ahead &f = files[i];
		f.end = std::min(f.end, shortest);
		if (!shared[i] || share_window == 0 || f.end == 0)
			continue;
		f.window = share_window;
		// Where lost pages can be seen, the kernel's own readahead is
		// turned off (the doubled bound stays): a page lost before its
		// read is then read alone, and asked for again with the rest of
		// the window; else the miss would start the kernel's readahead
		// windows, and FUSE, for one, drops hints while those are under
		// way, so that one lost page turned the rest of a scan into short
		// reads all over the disk. Where they cannot be seen, that
		// readahead is what reads a lost page, with those after it.
		// Where a limit may lie beyond what the process can see, the
		// window starts small and doubles with every run until a page is
		// lost: a window that starts too wide floods the memory at once,
		// and every file's first run is lost and read again.
		f.widest = f.window;
		page_cache_state(f.fd, 0, f.probe);
		if (f.probe != cache_probe::none)
			posix_fadvise(f.fd, 0, 0, POSIX_FADV_RANDOM);
		else if (!complete)
			f.window = f.widest = std::min(f.window, BLIND_WINDOW);
		if (!complete)
			f.window = std::min(f.window, START_WINDOW);
	}
}

namespace {

void
ask(file_ahead &f, off_t pos)
{
	// Judged once the hinted file has read a page of the first hint that
	// was cold when it was given: that read had to wait for the disk.
	if (hints_trial == trial::hinted && files[trial_file].next > trial_cold) {
		hints_trial = trial::judged;
		if (!still_paying())
			return;
	}
	// A page that was asked for, or found cached, and is gone before its
	// read: the files together hold more ahead than the memory allows,
	// wherever its limit lies, and the pages lost from there on are asked
	// for again. One reclaim takes pages from several files; a page asked
	// for before the last cut went with the wider windows, and cuts them
	// no further.
	if (f.window > 0 && pos < f.ahead && (!f.skipping || pos % WARM_WATCH == 0) &&
	    lost(f, pos)) {
		// Where the lost pages end is looked for before a cut, which may
		// leave the file nothing to look with.
		range again{pos, lost_to(f, pos)};
		if (reclaimed(f, pos)) {
			if (pos >= f.cut)
				shrink_all();
			f.evicted = true;
		}
		if (!give(f, again))
			return;
	}
	bool doubled = false;
	while (f.window > 0) {
		bool judged = hints_trial == trial::judged;
		// Until the first loss the window doubles before a run, which it
		// sizes, and only once a read: doubled after it, the window would
		// be filled in the same read, twice as far as any read has shown
		// to fit.
		off_t window = judged && !f.settled && !doubled ?
		    std::min(f.widest, 2 * f.window) : f.window;
		lookahead_policy p =
		    share_policy(judged ? window : std::min(window, PROBE_RUN));
		range r = next_range(pos, f.ahead, f.end, p);
		if (r.to == r.from)
			break;
		f.ahead = r.to;
		f.skipping = cached(f, r);
		if (f.skipping)
			continue;
		// Before every run once judged: the hints go on only while they
		// pay, and the window grows back unless a page was lost since
		// the last run.
		if (judged) {
			if (!still_paying())
				break;
			if (!f.settled) {
				f.window = window;
				doubled = true;
			} else if (!f.evicted)
				f.window = adjust_window(f.window, f.widest, false);
			f.evicted = false;
		}
		if (!(f.settled ? give(f, r) : slow_start(f, r)) || !judged)
			break;
	}
}

}  // namespace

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
