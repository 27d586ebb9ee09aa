#include "stripe_set.h"
#include "lookahead.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

const char *filename;
std::int32_t fdin[NSTRIPES];

// Page-aligned, so that each slot starts on a page boundary and the
// kernel's copy out of the page cache runs on aligned destinations.
alignas(4096) unsigned char stripebuffer[NSTRIPES * CHUNKSIZE];

// One path's worth, the terminating NUL included.
constexpr std::size_t NAMESIZE = 4096;

// Read-ahead state of each stripe file: how far it has been read, how far
// it has been asked for, and how (none: no hints for this file).
static off_t position[NSTRIPES];
static off_t advised[NSTRIPES];
static const lookahead_policy *policy[NSTRIPES];

static void prepare_lookahead();

int
open_stripes()
{
	static char name[NAMESIZE];

	for (int i = 0; i < NSTRIPES; i++) {
		int n = std::snprintf(name, sizeof name, "%s-%d", filename, i);
		if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
			// The buffer holds only a cut-short name, which may well
			// be some other file: never open it, and quote the name
			// in full.
			std::fprintf(stderr, "error: cannot open %s-%d\n", filename, i);
			return 0;
		}
		fdin[i] = open(name, O_RDONLY);
		if (fdin[i] < 0) {
			std::fprintf(stderr, "error: cannot open %s\n", name);
			return 0;
		}
	}
	prepare_lookahead();
	return 1;
}

// Only regular files and block devices have a page cache worth filling;
// pipes, character devices and directories get no hints. The device is
// the disk the data lives on: for a device node, the device itself.
static void
prepare_lookahead()
{
	dev_t dev[NSTRIPES];
	bool hinted[NSTRIPES], shared[NSTRIPES];

	for (int i = 0; i < NSTRIPES; i++) {
		struct stat st;
		position[i] = advised[i] = 0;
		hinted[i] = fstat(fdin[i], &st) == 0 &&
		    (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
		dev[i] = hinted[i] && S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
		// Sequential doubles the kernel's own readahead of the file,
		// which is all that a file alone on its disk gets; it also
		// bounds a single hint, so that PIECE fits even on a device
		// whose readahead is half the default.
		if (hinted[i] &&
		    posix_fadvise(fdin[i], 0, 0, POSIX_FADV_SEQUENTIAL) != 0)
			hinted[i] = false;
	}
	classify_devices(dev, NSTRIPES, shared);
	for (int i = 0; i < NSTRIPES; i++) {
		policy[i] = hinted[i] && shared[i] ? &SHARED_DEVICE : nullptr;
		// Where the look-ahead reads ahead, the kernel's own readahead
		// is turned off (the doubled bound stays). A page lost from the
		// cache before it was read is then read alone; else the miss
		// would start the kernel's readahead windows, and FUSE, for one,
		// drops hints while those are under way, so that one lost page
		// turned the rest of a scan into short reads all over the disk.
		if (policy[i] != nullptr)
			posix_fadvise(fdin[i], 0, 0, POSIX_FADV_RANDOM);
	}
}

// The kernel's page-cache statistics of a range (Linux 6.5 and later);
// the C library of the day has no wrapper for them.
struct cachestat_range {
	std::uint64_t off;
	std::uint64_t len;
};
struct cachestat {
	std::uint64_t nr_cache;
	std::uint64_t nr_dirty;
	std::uint64_t nr_writeback;
	std::uint64_t nr_evicted;
	std::uint64_t nr_recently_evicted;
};
constexpr long SYS_CACHESTAT = 451;	// the same on every architecture

// Whether [from, to) is in the page cache already, judged by a sample of
// its pages. Asking for cached pages still costs the kernel a walk over
// each of them, some 15% of a warm scan; so does counting them all (a
// cachestat over a whole batch costs about a fifth of copying it out).
// One page at the start of each quarter is enough to tell a cold batch
// from a warm one. Where the kernel cannot tell, the answer is no, and
// the hint is given.
static bool
cached(int fd, off_t from, off_t to)
{
	static bool unsupported;
	constexpr int NSAMPLES = 4;

	for (int k = 0; k < NSAMPLES && !unsupported; k++) {
		off_t at = from + (to - from) / NSAMPLES * k;
		cachestat_range range{static_cast<std::uint64_t>(at), 1};
		cachestat stat{};
		if (syscall(SYS_CACHESTAT, fd, &range, &stat, 0) != 0) {
			if (errno == ENOSYS || errno == EPERM)
				unsupported = true;
			return false;
		}
		if (stat.nr_cache == 0)
			return false;
	}
	return !unsupported;
}

// Asks for what stripe file i should have ready next. A hint that fails
// ends the hints for that file, which goes back to the kernel's own
// readahead, and changes nothing else.
static void
look_ahead(int i)
{
	advice a;
	while (policy[i] != nullptr &&
	    (a = next_advice(position[i], advised[i], *policy[i])).to > a.from) {
		advised[i] = a.to;
		if (cached(fdin[i], a.from, a.to))
			continue;
		for (off_t off = a.from; off < a.to; off += PIECE)
			if (posix_fadvise(fdin[i], off, PIECE,
			    POSIX_FADV_WILLNEED) != 0) {
				posix_fadvise(fdin[i], 0, 0, POSIX_FADV_SEQUENTIAL);
				policy[i] = nullptr;
				break;
			}
	}
}

int
load_stripes()
{
	// A short read ends the scan: it is not completed by a second read.
	for (int i = 0; i < NSTRIPES; i++) {
		look_ahead(i);
		if (read(fdin[i], stripebuffer + i * CHUNKSIZE, CHUNKSIZE) !=
		    static_cast<ssize_t>(CHUNKSIZE))
			return 0;
		position[i] += CHUNKSIZE;
	}
	return 1;
}
