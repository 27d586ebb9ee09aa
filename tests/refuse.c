/*
 * Runs a command with some system calls refused, as a container's
 * seccomp filter may refuse them: each of them fails with the error
 * given, without reaching the kernel.
 *
 * usage: refuse CALL[,CALL...]:ERROR COMMAND [ARG...]
 *   CALL   cachestat or mincore
 *   ERROR  ENOSYS (the kernel lacks the call) or EPERM (refused)
 * The command inherits the filter, and so does everything it runs. It
 * needs no privileges. Exits 2 on a bad argument or where the filter
 * cannot be set.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

struct call {
	const char *name;
	unsigned x86_64, i386;
};

/* The numbers of both ABIs an amd64 machine runs, so that a 32-bit
 * program is filtered too. */
static const struct call calls[] = {
	{"cachestat", 451, 451},
	{"mincore", 27, 218},
};

int
main(int argc, char *argv[])
{
	struct sock_filter prog[64];
	unsigned n = 0, err, nr[8], ncalls = 0, k;
	char what[256], *list, *name, *colon;

	if (argc < 3 || strlen(argv[1]) >= sizeof what) {
		fprintf(stderr, "usage: refuse CALL[,CALL...]:ENOSYS|EPERM COMMAND [ARG...]\n");
		return 2;
	}
	strcpy(what, argv[1]);
	colon = strrchr(what, ':');
	if (colon == NULL || (strcmp(colon + 1, "ENOSYS") != 0 && strcmp(colon + 1, "EPERM") != 0)) {
		fprintf(stderr, "refuse: no ENOSYS or EPERM in %s\n", argv[1]);
		return 2;
	}
	err = strcmp(colon + 1, "ENOSYS") == 0 ? ENOSYS : EPERM;
	*colon = '\0';
	for (list = what; (name = strtok(list, ",")) != NULL; list = NULL) {
		for (k = 0; k < sizeof calls / sizeof calls[0]; k++)
			if (strcmp(name, calls[k].name) == 0)
				break;
		if (k == sizeof calls / sizeof calls[0] || ncalls == 8) {
			fprintf(stderr, "refuse: not a call it knows: %s\n", name);
			return 2;
		}
		nr[ncalls++] = k;
	}
#if !defined(__x86_64__)
	fprintf(stderr, "refuse: knows the call numbers of amd64 only\n");
	return 2;
#endif
	/*
	 * For each ABI, its numbers of the calls answer err and the rest
	 * pass; any other ABI passes. With c calls: 0-1 the amd64 test,
	 * 2 to 3+c its numbers, 4+c to 5+2c the i386 ones, then allow at
	 * 6+2c and deny at 7+2c.
	 */
	unsigned c = ncalls, allow = 6 + 2 * c, deny = 7 + 2 * c;
	prog[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
	    offsetof(struct seccomp_data, arch));
	prog[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
	    AUDIT_ARCH_X86_64, 0, 2 + c);
	prog[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
	    offsetof(struct seccomp_data, nr));
	for (k = 0; k < c; k++, n++)
		prog[n] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
		    calls[nr[k]].x86_64, deny - n - 1, 0);
	prog[n] = (struct sock_filter)BPF_STMT(BPF_JMP | BPF_JA, allow - n - 1);
	n++;
	prog[n] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
	    AUDIT_ARCH_I386, 0, allow - n - 1);
	n++;
	prog[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
	    offsetof(struct seccomp_data, nr));
	for (k = 0; k < c; k++, n++)
		prog[n] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
		    calls[nr[k]].i386, deny - n - 1, 0);
	prog[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	prog[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K,
	    SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA));

	struct sock_fprog fprog = {(unsigned short)n, prog};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
		perror("refuse: seccomp");
		return 2;
	}
	execvp(argv[2], argv + 2);
	fprintf(stderr, "refuse: %s: %s\n", argv[2], strerror(errno));
	return 127;
}
