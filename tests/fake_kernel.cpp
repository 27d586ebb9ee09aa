#include "fake_kernel.h"
#include "kernel.h"
#include "stripe_set.h"

#include <algorithm>
#include <string>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

fake_kernel kernel;

namespace {

constexpr std::int64_t CPU_SINCE_BOOT = 3'000'000'000'000;
constexpr std::int64_t SCAN_SINCE_BOOT = 7'000'000'000'000'000;

bool
is_stripe(int fd, int stripe)
{
	return stripe >= 0 && fd == fdin[stripe];
}

bool
holds(const std::vector<int> &v, int fd)
{
	return std::find(v.begin(), v.end(), fd) != v.end();
}

bool
failed(int k)
{
	return kernel.failed_loss || (k == 1 && kernel.failed_too);
}

// The file's own descriptor that a hint's descriptor stands for.
int
file_of(int fd)
{
	for (auto [h, f] : kernel.hint_fds)
		if (h == fd)
			return f;
	return fd;
}

}  // namespace

int
memory_levels(memory_level[], int, bool *complete)
{
	*complete = kernel.complete;
	return 0;
}

std::uint64_t
memory_available()
{
	return kernel.memory_from >= 0 && lseek(fdin[0], 0, SEEK_CUR) >= kernel.memory_from ?
	    kernel.memory_later : kernel.memory;
}

dev_t
whole_disk(dev_t dev)
{
	static dev_t next = 1000;
	return kernel.separate_disks ? next++ : dev;
}

off_t
readahead_bytes(dev_t)
{
	return kernel.readahead;
}

off_t
largest_request_bytes(dev_t)
{
	return kernel.largest_request;
}

page_state
page_cache_state(int fd, off_t off, cache_probe &how)
{
	kernel.cached_calls++;
	// As the kernel layer: a file settled on none is not looked into.
	if (how == cache_probe::none)
		return page_state::unknown;
	if (is_stripe(fd, kernel.blind_stripe)) {
		how = cache_probe::none;
		return page_state::unknown;
	}
	how = kernel.mincore ? cache_probe::mincore : cache_probe::cachestat;
	if (kernel.warm || off < kernel.warm_to || (kernel.holes && off % (1 << 20) < 4096) ||
	    (off >= kernel.other_from && off < kernel.other_to) ||
	    is_stripe(fd, kernel.warm_stripe))
		return page_state::cached;
	// Asked for, unless given back since.
	bool asked = false;
	for (const hint &h : kernel.hints)
		if (h.fd == fd && !h.skipped && h.off <= off && off < h.off + h.len &&
		    (h.advice == POSIX_FADV_WILLNEED || h.advice == POSIX_FADV_DONTNEED))
			asked = h.advice == POSIX_FADV_WILLNEED;
	if (!asked)
		return page_state::absent;
	for (int k = 0; k < 2; k++)
		if (is_stripe(fd, kernel.lose[k]) && off >= kernel.lose_at[k] &&
		    off < kernel.lose_at[k] + kernel.lose_len &&
		    (failed(k) || (off - kernel.lose_at[k]) % (1 << 20) == 0)) {
			kernel.lost[k] = true;
			return kernel.mincore || kernel.absent_loss ? page_state::absent : page_state::evicted;
		}
	return page_state::cached;
}

off_t
cached_bytes(int fd, off_t from, off_t to, cache_probe)
{
	if (is_stripe(fd, kernel.blind_stripe))
		return -1;
	// The room counted at a loss reaches behind the read position; a run
	// looked at before it is asked for lies ahead of it.
	if (kernel.cached_each >= 0 && from < lseek(fd, 0, SEEK_CUR))
		return kernel.cached_each;
	if (to <= from || kernel.warm || is_stripe(fd, kernel.warm_stripe))
		return std::max<off_t>(to - from, 0);
	// A range that nothing has asked for yet holds what was cached
	// before the scan, and that is known exactly.
	bool asked = false;
	for (const hint &h : kernel.hints)
		asked = asked || (h.fd == fd && !h.skipped && h.advice == POSIX_FADV_WILLNEED &&
		    h.off < to && from < h.off + h.len);
	if (kernel.lone_loss && asked)
		return to - from - 4096;
	if (kernel.warm_to == 0 && !kernel.holes && kernel.other_to == 0 && asked)
		return -1;
	constexpr off_t MIB = 1 << 20, PAGE = 4096;
	off_t held = std::max<off_t>(std::min(to, kernel.warm_to) - from, 0) +
	    std::max<off_t>(std::min(to, kernel.other_to) - std::max(from, kernel.other_from), 0);
	if (kernel.holes)
		for (off_t at = (std::max(from, kernel.warm_to) + MIB - 1) / MIB * MIB; at < to; at += MIB)
			held += std::min(PAGE, to - at);
	return held;
}

namespace {

constexpr off_t CHUNK = CHUNKSIZE;

// Whether the chunk at off of stripe i was in the page cache before the
// scan.
bool
cached_before(int i, off_t off)
{
	return kernel.warm || off + CHUNK <= kernel.warm_to || i == kernel.warm_stripe ||
	    (off >= kernel.other_from && off + CHUNK <= kernel.other_to);
}

// The disk takes [from, to) of fd once it is free: at once where it goes
// on from where the head is, after a seek elsewhere. Returns when the
// range is in.
std::int64_t
bring_in(int fd, off_t from, off_t to)
{
	std::int64_t start = std::max(kernel.now_ns, kernel.disk_free_ns);
	if (fd != kernel.head_fd || from != kernel.head_at)
		start += kernel.seek_ns;
	kernel.disk_free_ns = start + (to - from + CHUNK - 1) / CHUNK * kernel.read_ns;
	kernel.head_fd = fd;
	kernel.head_at = to;
	return kernel.disk_free_ns;
}

// Charges the scan for the reads it made since the last look, in the
// order of the lock-step: chunk by chunk, stripe 0 to 4 in each. A chunk
// asked for waits until its range is in; one that nobody asked for is
// read then, alone.
void
account_reads()
{
	if (kernel.costs_from >= 0 && lseek(fdin[0], 0, SEEK_CUR) >= kernel.costs_from) {
		kernel.cost_ns = kernel.later_cost_ns;
		kernel.read_ns = kernel.later_read_ns;
		kernel.seek_ns = kernel.later_seek_ns;
		kernel.costs_from = -1;
	}
	for (;;) {
		int next = -1;
		for (int i = 0; i < NSTRIPES; i++) {
			if (fdin[i] < 0 || std::max<off_t>(lseek(fdin[i], 0, SEEK_CUR), 0) <=
			    kernel.counted[i] * CHUNK)
				continue;
			if (next < 0 || kernel.counted[i] < kernel.counted[next])
				next = i;
		}
		if (next < 0)
			return;
		off_t off = kernel.counted[next]++ * CHUNK;
		if (!holds(kernel.random_mode, fdin[next]) && !holds(kernel.readahead_left, fdin[next]))
			kernel.readahead_left.push_back(fdin[next]);
		if (!cached_before(next, off)) {
			std::int64_t in = -1;
			for (const auto &a : kernel.arrivals)
				if (a.fd == fdin[next] && a.from <= off && off < a.to)
					in = a.in_ns;
			if (in < 0)
				in = bring_in(fdin[next], off, off + CHUNK);
			kernel.now_ns = std::max(kernel.now_ns, in);
		}
		kernel.now_ns += kernel.cached_read_ns;
		kernel.copy_ns += kernel.cached_read_ns;
	}
}

}  // namespace

std::int64_t
cpu_clock_ns()
{
	account_reads();
	return CPU_SINCE_BOOT + kernel.hint_ns + kernel.copy_ns;
}

std::int64_t
scan_clock_ns()
{
	account_reads();
	return SCAN_SINCE_BOOT + kernel.now_ns;
}

// Takes the place of the C library's: the program's hints reach only
// the recorder.
int
hint_descriptor(int fd)
{
	int h = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
	if (h >= 0)
		kernel.hint_fds.push_back({h, fd});
	return h >= 0 ? h : fd;
}

extern "C" int
posix_fadvise(int via, off_t off, off_t len, int advice)
{
	account_reads();
	int fd = file_of(via);
	if (advice == POSIX_FADV_RANDOM && !holds(kernel.random_mode, via))
		kernel.random_mode.push_back(via);
	if (advice == POSIX_FADV_SEQUENTIAL || advice == POSIX_FADV_NORMAL)
		std::erase(kernel.random_mode, via);
	bool skipped = advice == POSIX_FADV_WILLNEED && kernel.skips_async &&
	    holds(kernel.readahead_left, via);
	kernel.hints.push_back({fd, lseek(fd, 0, SEEK_CUR), off, len, advice, skipped});
	if (skipped)
		return 0;
	if (advice == POSIX_FADV_DONTNEED)
		std::erase_if(kernel.arrivals, [&](const auto &a) {
			return a.fd == fd && a.from >= off && a.to <= off + len;
		});
	if (advice != POSIX_FADV_WILLNEED)
		return 0;
	// What was cached before the scan costs neither CPU nor the disk.
	off_t from = kernel.warm ? off + len : std::max(off, kernel.warm_to);
	if (from < off + len) {
		std::int64_t cost = kernel.cost_ns * (off + len - from) / (128 << 10);
		kernel.hint_ns += cost;
		kernel.now_ns += cost;
		kernel.arrivals.push_back({fd, from, off + len, bring_in(fd, from, off + len)});
	}
	for (int k = 0; k < 2; k++)
		if (!failed(k) && kernel.lost[k] && is_stripe(fd, kernel.lose[k]) && off <= kernel.lose_at[k] &&
		    kernel.lose_at[k] < off + len)
			kernel.lose[k] = -1;
	if (is_stripe(fd, kernel.fail_stripe) && --kernel.fail_at == 0)
		return EINVAL;
	return 0;
}
