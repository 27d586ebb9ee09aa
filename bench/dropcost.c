/*
 * What a drop costs: FILE's pages brought into the page cache, then given
 * back with POSIX_FADV_DONTNEED in ranges of BLOCK KiB, timed. With
 * "willneed", what a hint costs instead: FILE dropped, then asked for with
 * POSIX_FADV_WILLNEED in ranges of BLOCK KiB, the CPU time of the calls
 * timed (the reads they start go on without the thread). The pages
 * come in through the kernel's readahead (a plain sequential read, after
 * a drop of the whole file); with "small", FILE is written again first a
 * page at a time and synced, so that it is cached in folios of a page, as
 * a file just written is and as FUSE caches every file. A block device
 * works too (not with "small").
 *
 * usage: dropcost FILE BLOCK_KIB [small | willneed]
 * prints: the mode, the block, the time and CPU time of all the drops
 * (or hints), and the time for each 2 MiB.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <linux/fs.h>

static double
seconds(clockid_t clock)
{
	struct timespec ts;
	clock_gettime(clock, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int
main(int argc, char *argv[])
{
	static char buf[1 << 20];
	if (argc < 3) {
		fprintf(stderr, "usage: dropcost FILE BLOCK_KIB [small | willneed]\n");
		return 2;
	}
	off_t block = atoll(argv[2]) * 1024;
	int small = argc > 3 && strcmp(argv[3], "small") == 0;
	int hint = argc > 3 && strcmp(argv[3], "willneed") == 0;
	int fd = open(argv[1], small ? O_RDWR : O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0 || block <= 0) {
		perror(argv[1]);
		return 1;
	}
	unsigned long long bytes = st.st_size;
	if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return 1;
	off_t size = (off_t)bytes;
	posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
	for (off_t at = 0; small && at < size; at += 4096)
		if (pwrite(fd, buf, 4096, at) != 4096)
			return 1;
	fsync(fd);
	for (off_t at = 0; !small && !hint && at < size; at += sizeof buf)
		if (pread(fd, buf, sizeof buf, at) <= 0)
			break;
	double t0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
	for (off_t at = 0; at < size; at += block)
		posix_fadvise(fd, at, block, hint ? POSIX_FADV_WILLNEED : POSIX_FADV_DONTNEED);
	double t = seconds(CLOCK_MONOTONIC) - t0, c = seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
	printf("%s block %lld KiB: %.1f ms, %.1f ms CPU, %.1f us a 2 MiB\n",
	    hint ? "willneed" : small ? "small" : "readahead", (long long)block / 1024, t * 1e3, c * 1e3,
	    t * 1e6 / ((double)size / (2 << 20)));
	return 0;
}
