/*
 * Measures open files with fstat and ioctl and turns byte ranges into WILLNEED hints. shared_disks
 * calls file_extent and hint_piece for each file; the piece lengths it hands back are what
 * hint_range needs later.
 */
#include "member.h"
#include "kernel.h"
#include "window.h"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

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
	off_t largest = largest_request_bytes(disk), ra = readahead_bytes(disk);
	if (largest > 0)
		return largest;
	return ra > 0 ? 2 * ra : off_t{128} << 10;
}

bool
hint_range(int fd, off_t from, off_t to, off_t piece)
{
	for (off_t off = from, end; off < to; off = end) {
		// Only the first piece may start off the grid: with 4 MiB pieces, a run from 6 MiB goes 6
		// to 8, then 8 to 12. piece divides, so it must not be 0.
		end = std::min(to, (off / piece + 1) * piece);
		if (posix_fadvise(fd, off, end - off, POSIX_FADV_WILLNEED) != 0)
			return false;
	}
	return true;
}

off_t
shared_disks(const int fd[], int n, bool shared[], off_t piece[])
{
	dev_t disk[MAXFILES] = {};
	bool hinted[MAXFILES] = {};
	off_t shortest = -1;
	for (int i = 0; i < n; i++) {
		off_t size;
		piece[i] = 0;
		if (!file_extent(fd[i], &size, &disk[i]))
			continue;
		shortest = shortest < 0 ? size : std::min(shortest, size);
		piece[i] = hint_piece(disk[i]);
		hinted[i] = size > 0 && posix_fadvise(fd[i], 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
	}
	// A file that file_extent refused keeps disk 0; its false in hinted stops two such files from
	// passing for neighbours.
	classify_devices(disk, hinted, n, shared);
	return std::max(shortest, off_t{0});
}
