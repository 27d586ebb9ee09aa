/*
 * The plain lock-step loop: the same reads as stripescan, 64 KiB from each
 * of BASE-0 to BASE-4 in turn until one falls short, with no hints at all.
 * What a fast disk delivers without help, for the benchmark to measure
 * against.
 *
 * usage: lockstep BASE
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static char buf[5][65536];

int
main(int argc, char *argv[])
{
	char name[4096];
	int fd[5];
	long chunks = 0;

	if (argc < 2)
		return 2;
	for (int i = 0; i < 5; i++) {
		snprintf(name, sizeof name, "%s-%d", argv[1], i);
		if ((fd[i] = open(name, O_RDONLY)) < 0) {
			perror(name);
			return 1;
		}
	}
	for (;;) {
		for (int i = 0; i < 5; i++)
			if (read(fd[i], buf[i], sizeof buf[i]) != (ssize_t)sizeof buf[i])
				goto done;
		chunks++;
	}
done:
	fprintf(stderr, "%ld chunks\n", chunks);
	return 0;
}
