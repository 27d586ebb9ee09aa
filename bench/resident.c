/*
 * How much of a file the page cache holds: the bytes of [FROM, TO) whose
 * pages are resident, through mincore on a mapping of the file (TO may
 * be "end"). For the page-cache model, which tells what of a working
 * set, or of a file's head, a scan left cached.
 *
 * usage: resident FILE FROM TO
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int
main(int argc, char *argv[])
{
	struct stat st;
	long page = sysconf(_SC_PAGESIZE);
	long long from, to, held = 0;
	int fd;

	if (argc != 4 || (fd = open(argv[1], O_RDONLY)) < 0 || fstat(fd, &st) != 0) {
		fprintf(stderr, "usage: resident FILE FROM TO\n");
		return 2;
	}
	from = atoll(argv[2]) / page * page;
	to = strcmp(argv[3], "end") == 0 ? st.st_size : atoll(argv[3]);
	if (to > st.st_size)
		to = st.st_size;
	/* A piece at a time, so that the map stays small. */
	for (long long at = from; at < to; at += 256 << 20) {
		size_t len = to - at < (256 << 20) ? (size_t)(to - at) : 256 << 20;
		size_t n = (len + page - 1) / page;
		unsigned char *in = malloc(n);
		void *p = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, at);
		if (in == NULL || p == MAP_FAILED || mincore(p, len, in) != 0) {
			perror(argv[1]);
			return 1;
		}
		for (size_t k = 0; k < n; k++)
			held += in[k] & 1;
		munmap(p, len);
		free(in);
	}
	printf("%lld\n", held * page);
	return 0;
}
