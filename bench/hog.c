/*
 * Another program's memory: takes SIZE bytes, touches every page, holds
 * them for SECONDS and gives them back by exiting. For the long scans'
 * event of a program that takes most of the scan's memory cgroup for a
 * while.
 *
 * usage: hog SIZE_MIB SECONDS
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int
main(int argc, char *argv[])
{
	size_t size;
	char *p;

	if (argc != 3 || (size = (size_t)atol(argv[1]) << 20) == 0) {
		fprintf(stderr, "usage: hog SIZE_MIB SECONDS\n");
		return 2;
	}
	if ((p = malloc(size)) == NULL) {
		perror("hog");
		return 1;
	}
	memset(p, 1, size);
	sleep((unsigned)atoi(argv[2]));
	return p[size - 1] == 1 ? 0 : 1;
}
