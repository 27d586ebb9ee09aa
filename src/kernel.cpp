#include "kernel.h"
#include "lookahead.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>

#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::size_t PATHSIZE = 4096;
constexpr int MAXLEVELS = 32;

// The first line of path that starts with key, and the number after it;
// with no key, the number the file starts with. "max" reads as none.
bool
read_number(const char *path, const char *key, std::uint64_t *value)
{
	std::FILE *f = std::fopen(path, "re");
	if (f == nullptr)
		return false;
	char line[256];
	bool found = false;
	std::size_t n = key != nullptr ? std::strlen(key) : 0;
	while (!found && std::fgets(line, sizeof line, f) != nullptr) {
		if (n > 0 && (std::strncmp(line, key, n) != 0 || line[n] != ' '))
			continue;
		const char *text = line + n;
		while (*text == ' ')
			text++;
		if (std::strncmp(text, "max", 3) == 0) {
			*value = UINT64_MAX;
			found = true;
		} else {
			char *end;
			errno = 0;
			unsigned long long v = std::strtoull(text, &end, 10);
			found = end != text && errno == 0;
			*value = v;
		}
		if (n == 0)
			break;
	}
	std::fclose(f);
	return found;
}

// Where the memory cgroup hierarchy of this process is mounted, and the
// process's own cgroup in it: v2 if mounted, else v1's memory controller.
// Inside a cgroup namespace the mount's root is the process's cgroup.
struct hierarchy {
	bool v2;
	char dir[PATHSIZE];	// the process's cgroup directory
	std::size_t top;	// length of the mount point's path in dir
};

bool
find_mount(bool v2, char *mountpoint, char *root)
{
	std::FILE *f = std::fopen("/proc/self/mountinfo", "re");
	if (f == nullptr)
		return false;
	static char line[2 * PATHSIZE + 512];
	bool found = false;
	while (!found && std::fgets(line, sizeof line, f) != nullptr) {
		// id parent major:minor root mount-point options ... - type source super-options
		char r[PATHSIZE], m[PATHSIZE], type[64], super[512];
		const char *dash = std::strstr(line, " - ");
		if (dash == nullptr ||
		    std::sscanf(line, "%*s %*s %*s %4095s %4095s", r, m) != 2 ||
		    std::sscanf(dash, " - %63s %*s %511s", type, super) != 2)
			continue;
		if (v2)
			found = std::strcmp(type, "cgroup2") == 0;
		else
			found = std::strcmp(type, "cgroup") == 0 &&
			    (std::strstr(super, ",memory") != nullptr ||
			     std::strncmp(super, "memory", 6) == 0);
		if (found) {
			std::snprintf(root, PATHSIZE, "%s", r);
			std::snprintf(mountpoint, PATHSIZE, "%s", m);
		}
	}
	std::fclose(f);
	return found;
}

bool
find_hierarchy(bool v2, hierarchy *h)
{
	char mountpoint[PATHSIZE], root[PATHSIZE], path[PATHSIZE] = "";
	if (!find_mount(v2, mountpoint, root))
		return false;
	// A v2 hierarchy without the memory controller has no limits to read,
	// and the controller may then be mounted as v1.
	if (v2) {
		char file[PATHSIZE + 32], list[512] = "";
		std::snprintf(file, sizeof file, "%s/cgroup.controllers", mountpoint);
		std::FILE *c = std::fopen(file, "re");
		bool memory = false;
		if (c != nullptr) {
			if (std::fgets(list, sizeof list, c) != nullptr)
				for (char *w = std::strtok(list, " \n"); w != nullptr && !memory;
				    w = std::strtok(nullptr, " \n"))
					memory = std::strcmp(w, "memory") == 0;
			std::fclose(c);
		}
		if (!memory)
			return false;
	}
	std::FILE *f = std::fopen("/proc/self/cgroup", "re");
	if (f == nullptr)
		return false;
	char line[PATHSIZE + 256];
	bool found = false;
	while (!found && std::fgets(line, sizeof line, f) != nullptr) {
		// hierarchy-id:controllers:path
		char *controllers = std::strchr(line, ':');
		char *p = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
		if (p == nullptr)
			continue;
		*p++ = '\0';
		controllers++;
		p[std::strcspn(p, "\n")] = '\0';
		if (v2)
			found = std::strcmp(line, "0") == 0 && *controllers == '\0';
		else
			for (char *c = std::strtok(controllers, ","); c != nullptr && !found;
			    c = std::strtok(nullptr, ","))
				found = std::strcmp(c, "memory") == 0;
		if (found)
			std::snprintf(path, sizeof path, "%s", p);
	}
	std::fclose(f);
	if (!found)
		return false;
	// The cgroup path is relative to the hierarchy's root; the mount
	// shows the part of it below its own root.
	const char *below = path;
	std::size_t n = std::strlen(root);
	if (std::strcmp(root, "/") != 0 && std::strncmp(path, root, n) == 0)
		below = path + n;
	h->v2 = v2;
	h->top = std::strlen(mountpoint);
	int len = std::snprintf(h->dir, sizeof h->dir, "%s%s", mountpoint,
	    std::strcmp(below, "/") == 0 ? "" : below);
	return len > 0 && static_cast<std::size_t>(len) < sizeof h->dir;
}

// The limits of the process's cgroup and each above it, up to the root.
int
read_levels(const hierarchy &h, cgroup_memory levels[])
{
	char dir[PATHSIZE], file[PATHSIZE + 32];
	std::snprintf(dir, sizeof dir, "%s", h.dir);
	int n = 0;
	for (;;) {
		cgroup_memory m{UINT64_MAX, 0, 0};
		std::uint64_t v;
		if (h.v2) {
			std::snprintf(file, sizeof file, "%s/memory.max", dir);
			if (read_number(file, nullptr, &v))
				m.limit = v;
			std::snprintf(file, sizeof file, "%s/memory.high", dir);
			if (read_number(file, nullptr, &v) && v < m.limit)
				m.limit = v;
			std::snprintf(file, sizeof file, "%s/memory.current", dir);
			read_number(file, nullptr, &m.usage);
			std::snprintf(file, sizeof file, "%s/memory.stat", dir);
			read_number(file, "file", &m.file);
		} else {
			std::snprintf(file, sizeof file, "%s/memory.limit_in_bytes", dir);
			// v1 shows "no limit" as the largest page-aligned number.
			if (read_number(file, nullptr, &v) && v < (std::uint64_t{1} << 62))
				m.limit = v;
			std::snprintf(file, sizeof file, "%s/memory.usage_in_bytes", dir);
			read_number(file, nullptr, &m.usage);
			std::snprintf(file, sizeof file, "%s/memory.stat", dir);
			read_number(file, "total_cache", &m.file);
		}
		if (m.limit != UINT64_MAX && n < MAXLEVELS)
			levels[n++] = m;
		char *slash = std::strrchr(dir, '/');
		if (slash == nullptr || static_cast<std::size_t>(slash - dir) < h.top)
			break;
		*slash = '\0';
	}
	return n;
}

}  // namespace

std::uint64_t
lookahead_memory()
{
	static hierarchy h;
	cgroup_memory levels[MAXLEVELS];
	int n = 0;
	if (find_hierarchy(true, &h) || find_hierarchy(false, &h))
		n = read_levels(h, levels);
	std::uint64_t kib, available = UINT64_MAX;
	if (read_number("/proc/meminfo", "MemAvailable:", &kib))
		available = kib * 1024;
	return memory_budget(levels, n, available);
}

dev_t
whole_disk(dev_t dev)
{
	char path[128];
	std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition",
	    major(dev), minor(dev));
	if (access(path, F_OK) != 0)
		return dev;
	std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev",
	    major(dev), minor(dev));
	std::FILE *f = std::fopen(path, "re");
	unsigned maj, min;
	bool ok = f != nullptr && std::fscanf(f, "%u:%u", &maj, &min) == 2;
	if (f != nullptr)
		std::fclose(f);
	return ok ? makedev(maj, min) : dev;
}

off_t
readahead_bytes(dev_t disk)
{
	char path[128];
	std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb",
	    major(disk), minor(disk));
	std::uint64_t kib;
	if (!read_number(path, nullptr, &kib) || kib > (std::uint64_t{1} << 30))
		return 0;
	return static_cast<off_t>(kib * 1024);
}

// The kernel's page-cache statistics of a range (Linux 6.5 and later);
// the C library of the day has no wrapper for them.
namespace {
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
}  // namespace

int
page_cached(int fd, off_t off)
{
	static bool unsupported;
	if (unsupported)
		return -1;
	cachestat_range range{static_cast<std::uint64_t>(off), 1};
	cachestat stat{};
	if (syscall(SYS_CACHESTAT, fd, &range, &stat, 0) != 0) {
		if (errno == ENOSYS || errno == EPERM)
			unsupported = true;
		return -1;
	}
	return stat.nr_cache > 0;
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
	char text[128];
	int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	long long on_cpu, waiting;
	if (n <= 0)
		return 0;
	text[n] = '\0';
	if (std::sscanf(text, "%lld %lld", &on_cpu, &waiting) != 2)
		return 0;
	return waiting;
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
