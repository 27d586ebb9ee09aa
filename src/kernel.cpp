#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::size_t PATHSIZE = 4096;

char root[PATHSIZE];

// path below the root, in full; false where it does not fit.
bool
rooted(const char *path, char (&full)[2 * PATHSIZE])
{
	int n = std::snprintf(full, sizeof full, "%s%s", root, path);
	return n >= 0 && static_cast<std::size_t>(n) < sizeof full;
}

// fopen of path below the root; nullptr where it cannot be read.
std::FILE *
open_rooted(const char *path)
{
	char full[2 * PATHSIZE];
	return rooted(path, full) ? std::fopen(full, "re") : nullptr;
}

bool
exists_rooted(const char *path)
{
	char full[2 * PATHSIZE];
	return rooted(path, full) && access(full, F_OK) == 0;
}

// The number that text starts with, after any spaces; "max" reads as
// UINT64_MAX.
bool
parse_number(const char *text, std::uint64_t *value)
{
	while (*text == ' ')
		text++;
	if (std::strncmp(text, "max", 3) == 0) {
		*value = UINT64_MAX;
		return true;
	}
	char *end;
	errno = 0;
	unsigned long long v = std::strtoull(text, &end, 10);
	*value = v;
	return end != text && errno == 0 && *text != '-';
}

// For each of n keys, the number on the first line of path that starts
// with it and a space, read in one pass; bit k of the answer is set where
// keys[k]'s was found.
unsigned
read_numbers(const char *path, int n, const char *const keys[], std::uint64_t values[])
{
	std::FILE *f = open_rooted(path);
	if (f == nullptr)
		return 0;
	char line[256];
	unsigned seen = 0, found = 0;
	while (std::fgets(line, sizeof line, f) != nullptr) {
		for (int k = 0; k < n; k++) {
			std::size_t len = std::strlen(keys[k]);
			if ((seen & 1u << k) != 0 || std::strncmp(line, keys[k], len) != 0 ||
			    line[len] != ' ')
				continue;
			seen |= 1u << k;
			if (parse_number(line + len, &values[k]))
				found |= 1u << k;
		}
	}
	std::fclose(f);
	return found;
}

// The number on the first line of path that starts with key and a space
// (with no key, the number the file starts with).
bool
read_number(const char *path, const char *key, std::uint64_t *value)
{
	if (key != nullptr)
		return read_numbers(path, 1, &key, value) != 0;
	std::FILE *f = open_rooted(path);
	if (f == nullptr)
		return false;
	char line[256];
	bool found = std::fgets(line, sizeof line, f) != nullptr && parse_number(line, value);
	std::fclose(f);
	return found;
}

// mountinfo writes a space, tab, newline and backslash in a path as an
// octal escape (\040, \011, \012, \134).
void
unescape(char *s)
{
	char *out = s;
	for (const char *in = s; *in != '\0'; out++) {
		if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' &&
		    in[2] >= '0' && in[2] <= '7' && in[3] >= '0' && in[3] <= '7') {
			*out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 +
			    (in[3] - '0'));
			in += 4;
		} else {
			*out = *in++;
		}
	}
	*out = '\0';
}

bool
has_word(const char *list, const char *sep, const char *word)
{
	std::size_t n = std::strlen(word);
	for (const char *w = list; *w != '\0';) {
		std::size_t len = std::strcspn(w, sep);
		if (len == n && std::strncmp(w, word, n) == 0)
			return true;
		w += len;
		w += std::strspn(w, sep);
	}
	return false;
}

// The process's memory cgroup, as /proc/self/cgroup gives it: on v1 (a
// hybrid system too) the line "id:controllers:path" with memory among
// the controllers, else v2's "0::path".
bool
find_cgroup(bool *v2, char *path)
{
	std::FILE *f = open_rooted("/proc/self/cgroup");
	if (f == nullptr)
		return false;
	char line[PATHSIZE + 256];
	bool v1 = false, unified = false;
	while (!v1 && std::fgets(line, sizeof line, f) != nullptr) {
		char *controllers = std::strchr(line, ':');
		char *p = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
		if (p == nullptr)
			continue;
		*controllers++ = '\0';
		*p++ = '\0';
		p[std::strcspn(p, "\n")] = '\0';
		v1 = has_word(controllers, ",", "memory");
		if (v1 || (!unified && std::strcmp(line, "0") == 0 && *controllers == '\0')) {
			unified = !v1;
			std::snprintf(path, PATHSIZE, "%s", p);
		}
	}
	std::fclose(f);
	*v2 = !v1;
	return v1 || unified;
}

// Whether a mount whose root is top_root shows the cgroup at path: that
// root is the path or a whole leading part of it. Sets below to the rest.
bool
shows(const char *top_root, const char *path, const char **below)
{
	if (std::strcmp(top_root, "/") == 0) {
		*below = path;
		return true;
	}
	std::size_t n = std::strlen(top_root);
	if (std::strncmp(path, top_root, n) != 0 || (path[n] != '\0' && path[n] != '/'))
		return false;
	*below = path + n;
	return true;
}

// The process's cgroup directory: below the mount of its hierarchy (a
// cgroup2 mount, or a cgroup mount with memory among its options) whose
// root shows it, the one that shows the most of the tree where several
// do. A mount whose root lies outside the process's cgroup namespace
// ("/..") shows none. Sets top to the length of the mount point.
bool
cgroup_dir(char *dir, std::size_t *top, bool *v2)
{
	char path[PATHSIZE];
	if (!find_cgroup(v2, path))
		return false;
	std::FILE *f = open_rooted("/proc/self/mountinfo");
	if (f == nullptr)
		return false;
	static char line[2 * PATHSIZE + 512];
	static char mroot[PATHSIZE], point[PATHSIZE];
	std::size_t shortest = PATHSIZE;
	bool found = false;
	while (std::fgets(line, sizeof line, f) != nullptr) {
		// id parent major:minor root mount-point options ... - type source super-options
		char type[64], super[512];
		const char *dash = std::strstr(line, " - ");
		const char *below;
		if (dash == nullptr ||
		    std::sscanf(line, "%*s %*s %*s %4095s %4095s", mroot, point) != 2 ||
		    std::sscanf(dash, " - %63s %*s %511s", type, super) != 2)
			continue;
		unescape(mroot);
		unescape(point);
		bool kind = *v2 ? std::strcmp(type, "cgroup2") == 0 :
		    std::strcmp(type, "cgroup") == 0 && has_word(super, ",", "memory");
		if (!kind || !shows(mroot, path, &below) || std::strlen(mroot) >= shortest)
			continue;
		if (std::strcmp(point, "/") == 0)
			point[0] = '\0';
		int n = std::snprintf(dir, PATHSIZE, "%s%s", point,
		    std::strcmp(below, "/") == 0 ? "" : below);
		if (n < 0 || static_cast<std::size_t>(n) >= PATHSIZE)
			continue;
		*top = std::strlen(point);
		shortest = std::strlen(mroot);
		found = true;
	}
	std::fclose(f);
	return found;
}

// v2 has no file that sums up the path, so each level up to the top of
// the mount is read. The hierarchy's root is the one cgroup without a
// cgroup.type file: a top with one is a namespace's root, with more
// above it that the process cannot see.
int
v2_levels(char *dir, std::size_t top, memory_level levels[], int max, bool *complete)
{
	char file[PATHSIZE + 32];
	int n = 0;
	for (;;) {
		memory_level m{UINT64_MAX, 0, 0};
		std::uint64_t v;
		std::snprintf(file, sizeof file, "%s/memory.max", dir);
		if (read_number(file, nullptr, &v))
			m.limit = v;
		std::snprintf(file, sizeof file, "%s/memory.high", dir);
		if (read_number(file, nullptr, &v) && v < m.limit)
			m.limit = v;
		std::snprintf(file, sizeof file, "%s/memory.current", dir);
		read_number(file, nullptr, &m.usage);
		// memory.current includes the charges that each CPU keeps in
		// stock for the cgroup and no page uses yet, some MiB on a
		// machine of many CPUs: at a limit of a few MiB they decide
		// whether the smallest windows fit. memory.stat's parts of what
		// the cgroup holds have none of them.
		static const char *const parts[] = {"file", "anon", "kernel", "sock"};
		std::uint64_t part[4];
		std::snprintf(file, sizeof file, "%s/memory.stat", dir);
		unsigned found = read_numbers(file, 4, parts, part);
		if (found & 1u)
			m.file = part[0];
		if (found == 0xfu)
			m.usage = std::min(m.usage, part[0] + part[1] + part[2] + part[3]);
		if (m.limit != UINT64_MAX && n < max)
			levels[n++] = m;
		char *slash = std::strrchr(dir, '/');
		if (std::strlen(dir) <= top || slash == nullptr ||
		    static_cast<std::size_t>(slash - dir) < top)
			break;
		*slash = '\0';
	}
	std::snprintf(file, sizeof file, "%s/cgroup.type", dir);
	*complete = !exists_rooted(file);
	return n;
}

// v1 keeps each level's limit, and what the level holds with all below
// it, as v2 does; "no limit" is the largest page-aligned number. Its
// hierarchical_memory_limit is the tightest limit of the whole path, those
// above a cgroup namespace included: where that is tighter than any level
// seen, the limit lies above them, and what its level holds beyond the
// highest one seen is not known.
int
v1_levels(char *dir, std::size_t top, memory_level levels[], int max, bool *complete)
{
	char file[PATHSIZE + 32];
	constexpr std::uint64_t NO_LIMIT = std::uint64_t{1} << 62;
	std::uint64_t path_limit, tightest = UINT64_MAX;
	memory_level m{UINT64_MAX, 0, 0};
	std::snprintf(file, sizeof file, "%s/memory.stat", dir);
	*complete = read_number(file, "hierarchical_memory_limit", &path_limit);
	if (!*complete)
		return 0;
	int n = 0;
	for (;;) {
		std::uint64_t v;
		m = {UINT64_MAX, 0, 0};
		std::snprintf(file, sizeof file, "%s/memory.limit_in_bytes", dir);
		if (read_number(file, nullptr, &v) && v < NO_LIMIT)
			m.limit = v;
		std::snprintf(file, sizeof file, "%s/memory.usage_in_bytes", dir);
		read_number(file, nullptr, &m.usage);
		// As v2's memory.current, usage_in_bytes includes the CPUs'
		// stock; memory.stat and the kernel's memory do not.
		static const char *const parts[] = {"total_cache", "total_rss"};
		std::uint64_t part[2], kmem;
		std::snprintf(file, sizeof file, "%s/memory.stat", dir);
		unsigned found = read_numbers(file, 2, parts, part);
		if (found & 1u)
			m.file = part[0];
		std::snprintf(file, sizeof file, "%s/memory.kmem.usage_in_bytes", dir);
		if (found == 3u && read_number(file, nullptr, &kmem))
			m.usage = std::min(m.usage, part[0] + part[1] + kmem);
		if (m.limit != UINT64_MAX && n < max) {
			levels[n++] = m;
			tightest = std::min(tightest, m.limit);
		}
		char *slash = std::strrchr(dir, '/');
		if (std::strlen(dir) <= top || slash == nullptr ||
		    static_cast<std::size_t>(slash - dir) < top)
			break;
		*slash = '\0';
	}
	if (path_limit < NO_LIMIT && path_limit < tightest) {
		*complete = false;
		m.limit = path_limit;
		if (n < max)
			levels[n++] = m;
	}
	return n;
}

}  // namespace

void
set_kernel_root(const char *dir)
{
	std::snprintf(root, sizeof root, "%s", dir);
}

int
memory_levels(memory_level levels[], int max, bool *complete)
{
	char dir[PATHSIZE];
	std::size_t top;
	bool v2;
	*complete = false;
	if (!cgroup_dir(dir, &top, &v2))
		return 0;
	return v2 ? v2_levels(dir, top, levels, max, complete) :
	    v1_levels(dir, top, levels, max, complete);
}

std::uint64_t
memory_available()
{
	std::uint64_t kib;
	if (!read_number("/proc/meminfo", "MemAvailable:", &kib) ||
	    kib > UINT64_MAX / 1024)
		return UINT64_MAX;
	return kib * 1024;
}

dev_t
whole_disk(dev_t dev)
{
	char path[128];
	std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition",
	    major(dev), minor(dev));
	if (!exists_rooted(path))
		return dev;
	std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev",
	    major(dev), minor(dev));
	std::FILE *f = open_rooted(path);
	unsigned maj, min;
	bool ok = f != nullptr && std::fscanf(f, "%u:%u", &maj, &min) == 2;
	if (f != nullptr)
		std::fclose(f);
	return ok ? makedev(maj, min) : dev;
}

namespace {

// A size in KiB that /sys gives for disk, at dir/MAJ:MIN/file, in bytes;
// 0 where it cannot be read.
off_t
disk_kib(const char *dir, dev_t disk, const char *file)
{
	char path[128];
	std::snprintf(path, sizeof path, "%s/%u:%u/%s", dir, major(disk), minor(disk), file);
	std::uint64_t kib;
	if (!read_number(path, nullptr, &kib) || kib > (std::uint64_t{1} << 30))
		return 0;
	return static_cast<off_t>(kib * 1024);
}

}  // namespace

off_t
readahead_bytes(dev_t disk)
{
	return disk_kib("/sys/class/bdi", disk, "read_ahead_kb");
}

off_t
largest_request_bytes(dev_t disk)
{
	return disk_kib("/sys/dev/block", disk, "queue/max_sectors_kb");
}

namespace {

// The C library of the day has no wrapper for cachestat, and older
// system headers no number for it. Since Linux 5.1 every architecture
// but alpha, ia64 and mips numbers new calls alike, and 451 is cachestat
// there; elsewhere, without the headers' number, there is none.
#if defined(__NR_cachestat)
constexpr long SYS_CACHESTAT = __NR_cachestat;
#elif !defined(__alpha__) && !defined(__ia64__) && !defined(__mips__)
constexpr long SYS_CACHESTAT = 451;
#else
constexpr long SYS_CACHESTAT = -1;
#endif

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

// Whether the process holds CAP_FOWNER, which passes the kernel's test
// of a file's owner. Root need not: a container or a unit may drop it.
bool
may_act_as_owner()
{
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	return syscall(SYS_capget, &header, data) == 0 &&
	    (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

// mincore does not refuse anyone: to a reader who neither owns the file
// (or holds CAP_FOWNER) nor may write it, it reports every page resident,
// cached or not, so that its answer tells nothing.
bool
may_inspect(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	if (st.st_uid == geteuid() || may_act_as_owner())
		return true;
	char link[64];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	return faccessat(AT_FDCWD, link, W_OK, AT_EACCESS) == 0;
}

}  // namespace

page_state
page_cache_state(int fd, off_t off, cache_probe &how)
{
	// Missing from the kernel (ENOSYS, also a container's filter) is
	// missing for every file; refused (EPERM) is for this file.
	static bool no_cachestat = SYS_CACHESTAT < 0;
	if (how == cache_probe::untried || how == cache_probe::cachestat) {
		if (!no_cachestat) {
			cachestat_range range{static_cast<std::uint64_t>(off), 1};
			cachestat stat{};
			if (syscall(SYS_CACHESTAT, fd, &range, &stat, 0) == 0) {
				how = cache_probe::cachestat;
				return stat.nr_cache > 0 ? page_state::cached :
				    stat.nr_evicted > 0 ? page_state::evicted : page_state::absent;
			}
			if (errno == ENOSYS)
				no_cachestat = true;
		}
		how = may_inspect(fd) ? cache_probe::mincore : cache_probe::none;
	}
	if (how == cache_probe::mincore) {
		off_t r = cached_bytes(fd, off, off + 1, how);
		if (r >= 0)
			return r > 0 ? page_state::cached : page_state::absent;
		how = cache_probe::none;
	}
	return page_state::unknown;
}

off_t
cached_bytes(int fd, off_t from, off_t to, cache_probe how)
{
	long page = sysconf(_SC_PAGESIZE);
	// cachestat takes a length of 0 for "to the end of the file".
	if (to <= from)
		return how == cache_probe::cachestat || how == cache_probe::mincore ? 0 : -1;
	if (how == cache_probe::cachestat) {
		cachestat_range range{static_cast<std::uint64_t>(from),
		    static_cast<std::uint64_t>(to - from)};
		cachestat stat{};
		if (syscall(SYS_CACHESTAT, fd, &range, &stat, 0) != 0)
			return -1;
		return static_cast<off_t>(stat.nr_cache) * page;
	}
	if (how != cache_probe::mincore)
		return -1;
	// A piece at a time, so that the answer fits on the stack.
	unsigned char present[4096];
	off_t piece = off_t{sizeof present} * page, bytes = 0;
	for (off_t at = from / page * page; at < to; at += piece) {
		std::size_t len = static_cast<std::size_t>(std::min(piece, to - at));
		void *p = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, at);
		if (p == MAP_FAILED)
			return -1;
		int r = mincore(p, len, present);
		munmap(p, len);
		if (r != 0)
			return -1;
		for (std::size_t k = 0; k < (len + page - 1) / page; k++)
			bytes += (present[k] & 1) * page;
	}
	return bytes;
}

int
hint_descriptor(int fd)
{
	char name[64];
	std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
	// As the file's own open: its access time kept where the kernel allows.
	int h = open(name, O_RDONLY | O_NOATIME | O_CLOEXEC);
	if (h < 0 && errno == EPERM)
		h = open(name, O_RDONLY | O_CLOEXEC);
	return h >= 0 ? h : fd;
}

namespace {

std::int64_t
clock_ns(clockid_t clock)
{
	timespec t;
	clock_gettime(clock, &t);
	return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// How long this thread has waited for a CPU; 0 where the kernel does not
// say.
std::int64_t
runqueue_ns()
{
	std::FILE *f = open_rooted("/proc/thread-self/schedstat");
	if (f == nullptr)
		return 0;
	long long on_cpu, waiting;
	bool read = std::fscanf(f, "%lld %lld", &on_cpu, &waiting) == 2;
	std::fclose(f);
	return read ? waiting : 0;
}

}  // namespace

std::int64_t
cpu_clock_ns()
{
	return clock_ns(CLOCK_THREAD_CPUTIME_ID);
}

std::int64_t
scan_clock_ns()
{
	return clock_ns(CLOCK_MONOTONIC) - runqueue_ns();
}
