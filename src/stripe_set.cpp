#include "stripe_set.h"
#include "drop_behind.h"
#include "lookahead.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

const char *filename;
std::int32_t fdin[NSTRIPES];

// Page-aligned, so that each slot starts on a page boundary and the
// kernel's copy out of the page cache runs on aligned destinations.
alignas(4096) unsigned char stripebuffer[NSTRIPES * CHUNKSIZE];

// Where every descriptor stands: the files are read from their first
// byte, a whole chunk each time.
static off_t offset;

// One path's worth, the terminating NUL included.
constexpr std::size_t NAMESIZE = 4096;

// Reading a file moves its access time, and an image whose times change
// is a changed image. The kernel keeps them only for the file's owner (or
// a process with CAP_FOWNER); anyone else may still read the file.
static int
open_unchanged(const char *name)
{
	int fd = open(name, O_RDONLY | O_NOATIME);
	if (fd < 0 && errno == EPERM)
		fd = open(name, O_RDONLY);
	return fd;
}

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
		fdin[i] = open_unchanged(name);
		if (fdin[i] < 0) {
			std::fprintf(stderr, "error: cannot open %s\n", name);
			return 0;
		}
	}
	offset = 0;
	prepare_lookahead(prepare_members(fdin, NSTRIPES));
	return 1;
}

int
load_stripes()
{
	// A short read ends the scan: it is not completed by a second read.
	for (int i = 0; i < NSTRIPES; i++) {
		drop_behind(i, offset);
		look_ahead(i, offset, CHUNKSIZE);
		if (read(fdin[i], stripebuffer + i * CHUNKSIZE, CHUNKSIZE) !=
		    static_cast<ssize_t>(CHUNKSIZE)) {
			drop_the_rest();
			return 0;
		}
	}
	offset += CHUNKSIZE;
	return 1;
}
