#include "lookahead.h"
#include "kernel.h"
#include "stripe_set.h"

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
memory_budget(const cgroup_memory levels[], int nlevels, std::uint64_t available)
{
	std::uint64_t room = available;
	for (int i = 0; i < nlevels; i++) {
		const cgroup_memory &m = levels[i];
		if (m.limit == UINT64_MAX)
			continue;
		std::uint64_t held = m.usage > m.file ? m.usage - m.file : 0;
		room = std::min(room, m.limit > held ? m.limit - held : 0);
	}
	return room == UINT64_MAX ? room : room / 4 * 3;
}

advice
next_advice(off_t pos, off_t advised, off_t size, const lookahead_policy &policy)
{
	off_t from = std::max(pos, advised);
	if (from >= size)
		return {from, from};
	off_t to = std::min(from + policy.run, size);
	if (to > pos + policy.window)
		return {from, from};
	return {from, to};
}

off_t
adjust_window(off_t window, off_t largest, bool evicted)
{
	if (evicted)
		return window / 2 / MiB * MiB;
	return std::min(largest, window + largest / 8 / MiB * MiB);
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

// One stripe file as the look-ahead sees it.
struct stripe_ahead {
	off_t size;	// no hint reaches past it
	off_t piece;	// the longest hint that the kernel takes whole
	off_t pos;	// where the next read starts
	off_t advised;	// asked for, or found cached, up to here
	off_t asked;	// hints given up to here: a page missing below was lost
	off_t window;	// 0: no look-ahead, the kernel's own readahead
	int fd;
	bool evicted;	// a lost page was seen since the last run
};

stripe_ahead files[NSTRIPES];
off_t largest;	// the window that each file's share of the memory allows

// The scan's first run is short, and what it costs decides whether the
// hints go on.
enum class phase { probing, asking } now;
bool probed;
bool started;	// a hint has been given, at started_ns
std::int64_t started_ns, hint_ns;

// Back to the kernel's own readahead: the sequential hint also clears
// the random one.
void
stop(stripe_ahead &f)
{
	posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	f.window = 0;
}

// Whether [from, to) is in the page cache already, judged by a sample of
// its pages. Asking for cached pages still costs the kernel a walk over
// each of them, which a warm scan would notice; so does counting them. One
// page at the start of each quarter is enough to tell a cold run from a
// warm one. Where the kernel cannot tell, the answer is no, and the hint
// is given.
bool
cached(const stripe_ahead &f, const advice &a)
{
	constexpr int NSAMPLES = 4;
	for (int k = 0; k < NSAMPLES; k++)
		if (page_cached(f.fd, a.from + (a.to - a.from) / NSAMPLES * k) != 1)
			return false;
	return true;
}

// Gives the hints for one range; false when one failed, which ends the
// hints for that file and changes nothing else.
bool
give(stripe_ahead &f, const advice &a)
{
	std::int64_t t0 = cpu_clock_ns();
	if (!started) {
		started = true;
		started_ns = scan_clock_ns();
	}
	for (off_t off = a.from; off < a.to; off += f.piece)
		if (posix_fadvise(f.fd, off, std::min(f.piece, a.to - off),
		    POSIX_FADV_WILLNEED) != 0) {
			stop(f);
			return false;
		}
	hint_ns += cpu_clock_ns() - t0;
	f.asked = a.to;
	return true;
}

// Once the probe is over, and before every run after it: whether the
// hints still pay; where they do not, every file goes back to the
// kernel's readahead for the rest of the scan.
bool
still_paying()
{
	if (hints_pay(hint_ns, scan_clock_ns() - started_ns))
		return true;
	for (auto &f : files)
		if (f.window > 0)
			stop(f);
	return false;
}

}  // namespace

// Only regular files and block devices have a page cache worth filling;
// pipes, character devices and directories get no hints and count for no
// disk. The disk is the one the data lives on: for a device node the
// device itself, for a partition its parent.
void
prepare_lookahead(const std::int32_t fd[])
{
	dev_t disk[NSTRIPES];
	bool hinted[NSTRIPES], shared[NSTRIPES];
	int nshared = 0;

	for (int i = 0; i < NSTRIPES; i++) {
		stripe_ahead &f = files[i];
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
		f.size = static_cast<off_t>(bytes);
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
	classify_devices(disk, hinted, NSTRIPES, shared);
	for (int i = 0; i < NSTRIPES; i++)
		nshared += shared[i];
	largest = 0;
	if (nshared > 0)
		largest = share_policy(lookahead_memory() / nshared).window;
	now = phase::probing;
	probed = started = false;
	started_ns = hint_ns = 0;
	for (int i = 0; i < NSTRIPES; i++) {
		if (!shared[i] || largest == 0 || files[i].size == 0)
			continue;
		files[i].window = largest;
		// Where the look-ahead reads ahead, the kernel's own readahead
		// is turned off (the doubled bound stays). A page lost from the
		// cache before it was read is then read alone; else the miss
		// would start the kernel's readahead windows, and FUSE, for one,
		// drops hints while those are under way, so that one lost page
		// turned the rest of a scan into short reads all over the disk.
		posix_fadvise(fd[i], 0, 0, POSIX_FADV_RANDOM);
	}
}

void
look_ahead(int i)
{
	stripe_ahead &f = files[i];

	// The first read after the first run tells whether hints pay on these
	// disks; a run found cached tells nothing, and the runs after it are
	// judged as they come.
	if (now == phase::probing && probed) {
		now = phase::asking;
		if (started && !still_paying()) {
			f.pos += CHUNKSIZE;
			return;
		}
	}
	// A page that was asked for and is gone before its read: the memory
	// is tighter than the window, so the window shrinks at once, and the
	// rest of it is asked for again.
	if (f.window > 0 && f.pos < f.asked && page_cached(f.fd, f.pos) == 0) {
		f.window = adjust_window(f.window, largest, true);
		f.evicted = true;
		f.advised = f.asked = f.pos;
		if (f.window < MIN_WINDOW)
			stop(f);
	}
	while (f.window > 0) {
		bool probing = now == phase::probing;
		lookahead_policy p =
		    share_policy(probing ? std::min(f.window, PROBE_RUN) : f.window);
		advice a = next_advice(f.pos, f.advised, f.size, p);
		if (a.to == a.from)
			break;
		// Before every run after a file's first: the hints go on only
		// while they pay, and the window grows back unless a page was
		// lost since the last run.
		if (!probing && f.advised > 0) {
			if (!still_paying())
				break;
			if (!f.evicted)
				f.window = adjust_window(f.window, largest, false);
			f.evicted = false;
		}
		f.advised = a.to;
		probed = true;
		if (!cached(f, a) && !give(f, a))
			break;
	}
	f.pos += CHUNKSIZE;
}
