/*
 * A model of one rotating disk, as a FUSE file system: it serves five
 * files, set-0 to set-4, laid out one after the other on the disk, and
 * makes each read request take the time such a disk would: a seek when
 * the request does not start where the head stopped, then its size over
 * the bandwidth. The disk serves one request at a time; those waiting
 * are taken in elevator order, the nearest ahead of the head first, and
 * from the lowest offset again once none is ahead. The data reads as
 * zeros.
 *
 * A bad patch, where asked for, models a failing member: a request
 * that touches it takes the drive's retries (--fail-ms) instead of its
 * transfer, and then fails with EIO.
 *
 * Every open starts cold, unless --keep-cache 1: the page cache then
 * keeps what it holds of a file from one open to the next, so that a run
 * can start over heads cached by an earlier reader.
 *
 * usage: diskmodel [--size BYTES] [--seek-ms MS] [--mbps MB_PER_S]
 *                  [--depth N] [--bad-file I --bad-at BYTES --bad-len BYTES
 *                  --fail-ms MS] [--keep-cache 1] MOUNTPOINT
 * It runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT),
 * then prints the requests and seeks it served, and those that failed,
 * with how many of them touched a range that had failed before; the
 * time it spent serving (seeks, transfers and failures), so that what a
 * reader leaves it idle shows; and the short requests, under 64 KiB: no
 * readahead asks for so little, a read of a page missing from a range
 * that was asked for does. The file "stats" reads the same counts at any
 * time.
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

enum { NFILES = 5 };

static off_t filesize = 64 << 20;
static double seek_s = 0.010;
static double bytes_per_s = 150e6;
static int depth = 32;
static int bad_file = -1;
static off_t bad_at, bad_len;
static double fail_s = 1.0;
static int keep_cache;

struct request {
	off_t start;	/* on the disk */
	struct request *next;
	int chosen;
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn = PTHREAD_COND_INITIALIZER;
static struct request *waiting;
static int busy;
static off_t head = -1;
/* When the disk is done with what it was given: a request that was
 * already waiting then starts at this time, not when its thread wakes,
 * so that a late wake-up does not slow the disk down. */
static struct timespec disk_clock;
static uint64_t nrequests, nseeks, nbytes, nfailed, nrepeated, nfailed_before, nshort;
static double busy_s;
/* The ranges that failed, to tell a range asked for again. */
enum { MAXFAILED = 4096 };
static struct { off_t start, end; } failed[MAXFAILED];

static double
seconds(const struct timespec *t)
{
	return (double)t->tv_sec + t->tv_nsec / 1e9;
}

static struct timespec
at(double s)
{
	struct timespec t;
	t.tv_sec = (time_t)s;
	t.tv_nsec = (long)((s - (double)t.tv_sec) * 1e9);
	return t;
}

/* With mu held and the disk free: hand it to the next waiting request. */
static void
dispatch(void)
{
	struct request **best = NULL, **lowest = NULL, **p;

	for (p = &waiting; *p != NULL; p = &(*p)->next) {
		if ((*p)->start >= head && (best == NULL || (*p)->start < (*best)->start))
			best = p;
		if (lowest == NULL || (*p)->start < (*lowest)->start)
			lowest = p;
	}
	if (best == NULL)
		best = lowest;
	if (best == NULL)
		return;
	(*best)->chosen = 1;
	*best = (*best)->next;
	busy = 1;
	pthread_cond_broadcast(&turn);
}

/* With mu held: whether [start, start + len) touches the bad patch,
 * counted as a failure, and as a repeat where it touches one that failed
 * before in the same scan. */
static int
fails(off_t start, size_t len)
{
	off_t end = start + (off_t)len, lo = (off_t)bad_file * filesize + bad_at;
	uint64_t k;

	if (bad_file < 0 || end <= lo || start >= lo + bad_len)
		return 0;
	for (k = nfailed_before; k < nfailed && k < MAXFAILED; k++)
		if (start < failed[k].end && failed[k].start < end) {
			nrepeated++;
			break;
		}
	if (nfailed < MAXFAILED) {
		failed[nfailed].start = start;
		failed[nfailed].end = end;
	}
	nfailed++;
	return 1;
}

/* Serves one request; 0, or -EIO where it touched the bad patch. */
static int
serve(off_t start, size_t len)
{
	struct request r = {start, NULL, 0};
	struct timespec now, done;
	double begin, cost;
	int bad;

	pthread_mutex_lock(&mu);
	r.next = waiting;
	waiting = &r;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (!busy) {
		disk_clock = now;	/* the disk sat idle until now */
		dispatch();
	}
	while (!r.chosen)
		pthread_cond_wait(&turn, &mu);
	bad = fails(start, len);
	cost = bad ? fail_s : (double)len / bytes_per_s;
	if (start != head) {
		cost += seek_s;
		nseeks++;
	}
	nrequests++;
	nshort += len < 65536;
	busy_s += cost;
	nbytes += len;
	head = start + (off_t)len;
	begin = seconds(&disk_clock);
	if (seconds(&now) > begin)
		begin = seconds(&now);
	done = at(begin + cost);
	pthread_mutex_unlock(&mu);

	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &done, NULL) == EINTR)
		;

	pthread_mutex_lock(&mu);
	disk_clock = done;
	busy = 0;
	dispatch();
	pthread_mutex_unlock(&mu);
	return bad ? -EIO : 0;
}

static int
file_index(const char *path)
{
	if (strlen(path) == 6 && strncmp(path, "/set-", 5) == 0 &&
	    path[5] >= '0' && path[5] < '0' + NFILES)
		return path[5] - '0';
	return -1;
}

static int
stats_text(char *buf, size_t size)
{
	int n;

	pthread_mutex_lock(&mu);
	n = snprintf(buf, size, "requests %" PRIu64 " seeks %" PRIu64 " bytes %" PRIu64
	    " failed %" PRIu64 " repeated %" PRIu64 " busy_ms %.0f short %" PRIu64 "\n",
	    nrequests, nseeks, nbytes, nfailed, nrepeated, busy_s * 1e3, nshort);
	pthread_mutex_unlock(&mu);
	return n;
}

static void *
model_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
	/* The kernel keeps at most max_background reads in flight; its
	 * default of 12 would model a far shallower queue than a disk's. */
	conn->max_background = (unsigned)depth;
	conn->congestion_threshold = (unsigned)(depth * 3 / 4);
	conn->max_readahead = 128 << 10;	/* the kernel's default */
	cfg->kernel_cache = 0;	/* every open starts cold, but with keep_cache */
	cfg->attr_timeout = 3600;
	cfg->entry_timeout = 3600;
	prctl(PR_SET_TIMERSLACK, 1UL);
	return NULL;
}

static void
model_destroy(void *data)
{
	char text[128];

	(void)data;
	stats_text(text, sizeof text);
	fprintf(stderr, "diskmodel: %s", text);
}

static int
model_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
	(void)fi;
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0555;
		st->st_nlink = 2;
	} else if (file_index(path) >= 0) {
		st->st_mode = S_IFREG | 0444;
		st->st_nlink = 1;
		st->st_size = filesize;
	} else if (strcmp(path, "/stats") == 0) {
		st->st_mode = S_IFREG | 0444;
		st->st_nlink = 1;
		st->st_size = 4096;
	} else
		return -ENOENT;
	return 0;
}

static int
model_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
    struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
	char name[8];
	int i;

	(void)off, (void)fi, (void)flags;
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	fill(buf, ".", NULL, 0, 0);
	fill(buf, "..", NULL, 0, 0);
	for (i = 0; i < NFILES; i++) {
		snprintf(name, sizeof name, "set-%d", i);
		fill(buf, name, NULL, 0, 0);
	}
	fill(buf, "stats", NULL, 0, 0);
	return 0;
}

static int
model_open(const char *path, struct fuse_file_info *fi)
{
	if ((fi->flags & O_ACCMODE) != O_RDONLY)
		return -EACCES;
	if (strcmp(path, "/stats") == 0) {
		fi->direct_io = 1;	/* always the counts of the moment */
		return 0;
	}
	if (file_index(path) < 0)
		return -ENOENT;
	fi->keep_cache = (unsigned)keep_cache;
	/* A scan opens set-0 first: what failed before was another's. */
	if (file_index(path) == 0) {
		pthread_mutex_lock(&mu);
		nfailed_before = nfailed;
		pthread_mutex_unlock(&mu);
	}
	return 0;
}

static int
model_read(const char *path, char *buf, size_t size, off_t off,
    struct fuse_file_info *fi)
{
	int i = file_index(path);

	(void)fi;
	if (i < 0) {
		char text[128];
		int n = stats_text(text, sizeof text);
		if (off >= n)
			return 0;
		if (size > (size_t)(n - off))
			size = (size_t)(n - off);
		memcpy(buf, text + off, size);
		return (int)size;
	}
	if (off >= filesize)
		return 0;
	if ((off_t)size > filesize - off)
		size = (size_t)(filesize - off);
	if (serve((off_t)i * filesize + off, size) != 0)
		return -EIO;
	memset(buf, 0, size);
	return (int)size;
}

static const struct fuse_operations ops = {
	.init = model_init,
	.destroy = model_destroy,
	.getattr = model_getattr,
	.readdir = model_readdir,
	.open = model_open,
	.read = model_read,
};

static void
usage(void)
{
	fprintf(stderr, "usage: diskmodel [--size BYTES] [--seek-ms MS] "
	    "[--mbps MB_PER_S] [--depth N] [--bad-file I --bad-at BYTES "
	    "--bad-len BYTES --fail-ms MS] [--keep-cache 1] MOUNTPOINT\n");
	exit(2);
}

int
main(int argc, char *argv[])
{
	char threads[64];
	char *fargv[8];
	int i, fargc = 0;

	for (i = 1; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
		double v = strtod(argv[i + 1], NULL);
		if (v < 0 || (v == 0 && strcmp(argv[i], "--bad-file") != 0 &&
		    strcmp(argv[i], "--bad-at") != 0))
			usage();
		if (strcmp(argv[i], "--size") == 0)
			filesize = (off_t)v;
		else if (strcmp(argv[i], "--seek-ms") == 0)
			seek_s = v / 1e3;
		else if (strcmp(argv[i], "--mbps") == 0)
			bytes_per_s = v * 1e6;
		else if (strcmp(argv[i], "--depth") == 0)
			depth = (int)v;
		else if (strcmp(argv[i], "--bad-file") == 0 && v < NFILES)
			bad_file = (int)v;
		else if (strcmp(argv[i], "--bad-at") == 0)
			bad_at = (off_t)v;
		else if (strcmp(argv[i], "--bad-len") == 0)
			bad_len = (off_t)v;
		else if (strcmp(argv[i], "--fail-ms") == 0)
			fail_s = v / 1e3;
		else if (strcmp(argv[i], "--keep-cache") == 0)
			keep_cache = v != 0;
		else
			usage();
	}
	if (i + 1 != argc)
		usage();

	/* A thread for every request the kernel may have in flight, kept
	 * alive between requests. */
	snprintf(threads, sizeof threads, "max_threads=%d,max_idle_threads=%d",
	    depth + 4, depth + 4);
	fargv[fargc++] = argv[0];
	fargv[fargc++] = "-f";
	fargv[fargc++] = "-o";
	fargv[fargc++] = threads;
	fargv[fargc++] = "-o";
	fargv[fargc++] = "ro,default_permissions,fsname=diskmodel";
	fargv[fargc++] = argv[i];
	fargv[fargc] = NULL;
	return fuse_main(fargc, fargv, &ops, NULL);
}
