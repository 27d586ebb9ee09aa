#include "fake_kernel.h"
#include "kernel.h"
#include "stripe_set.h"

#include <algorithm>
#include <string>

#include <cerrno>

#include <fcntl.h>
#include <sys/syscall.h>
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

off_t
overlap(off_t from, off_t to, off_t a, off_t b)
{
	return std::max<off_t>(std::min(to, b) - std::max(from, a), 0);
}

// What of [from, to) of every file was cached before the scan: its head
// and another program's pages.
off_t
held_before(off_t from, off_t to)
{
	return overlap(from, to, 0, kernel.warm_to) +
	    overlap(from, to, kernel.other_from, kernel.other_to);
}

// What of [from, to) of fd the scan holds in the page cache, beside what
// was cached before it.
off_t
asked_bytes(int fd, off_t from, off_t to)
{
	off_t held = 0;
	kernel.asked[fd].each(from, to, [&](off_t a, off_t b, std::int64_t) {
		held += b - a - held_before(a, b);
	});
	return held;
}

// Whether the ask of age a still holds any page of its range.
bool
stale(const fake_kernel::age &a)
{
	bool live = false;
	kernel.asked[a.fd].each(a.from, a.to, [&](off_t, off_t, std::int64_t n) {
		live = live || n == a.n;
	});
	return !live;
}

// Reclaims the scan's oldest pages until what it holds fits the room:
// each reads as evicted from then on, and is no longer in.
void
reclaim()
{
	while (!kernel.ages.empty() && (stale(kernel.ages.front()) ||
	    kernel.cached > kernel.cache_room)) {
		fake_kernel::age a = kernel.ages.front();
		kernel.ages.pop_front();
		std::vector<std::pair<off_t, off_t>> gone;
		kernel.asked[a.fd].each(a.from, a.to, [&](off_t from, off_t to, std::int64_t n) {
			if (n == a.n)
				gone.push_back({from, to});
		});
		off_t read = lseek(a.fd, 0, SEEK_CUR);
		for (auto [from, to] : gone) {
			off_t len = to - from - held_before(from, to);
			kernel.asked[a.fd].erase(from, to);
			kernel.in_at[a.fd].erase(from, to);
			kernel.evicted[a.fd].assign(from, to, true);
			kernel.cached -= static_cast<std::uint64_t>(len);
			kernel.reclaimed += overlap(from, to, read, to) - held_before(std::max(from, read), to);
		}
	}
}

// Brings [from, to) of fd into the scan's part of the page cache, as one
// ask of its own age.
void
cache(int fd, off_t from, off_t to)
{
	if (!kernel.model_cache)
		return;
	kernel.cached += static_cast<std::uint64_t>(to - from - held_before(from, to) -
	    asked_bytes(fd, from, to));
	kernel.asked[fd].assign(from, to, ++kernel.asks);
	kernel.ages.push_back({fd, from, to, kernel.asks});
	reclaim();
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
	    (kernel.follows > 0 && off < lseek(fd, 0, SEEK_CUR) + kernel.follows) ||
	    (off >= kernel.other_from && off < kernel.other_to) ||
	    is_stripe(fd, kernel.warm_stripe))
		return page_state::cached;
	// Asked for, unless given back since; reclaimed, where the model
	// reclaims.
	if (!kernel.asked[fd].at(off))
		return kernel.evicted[fd].at(off) && !kernel.mincore ? page_state::evicted :
		    page_state::absent;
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
	kernel.range_looks++;
	kernel.range_bytes += std::max<off_t>(to - from, 0);
	if (is_stripe(fd, kernel.blind_stripe))
		return -1;
	// The room counted at a loss reaches behind the read position; a run
	// looked at before it is asked for lies ahead of it.
	if (kernel.cached_each >= 0 && from < lseek(fd, 0, SEEK_CUR))
		return kernel.cached_each;
	if (to <= from || kernel.warm || is_stripe(fd, kernel.warm_stripe))
		return std::max<off_t>(to - from, 0);
	if (kernel.model_cache)
		return held_before(from, to) + asked_bytes(fd, from, to);
	// A range that nothing has asked for yet holds what was cached
	// before the scan, and that is known exactly.
	bool asked = false;
	kernel.ever_asked[fd].each(from, to, [&](off_t, off_t, bool) { asked = true; });
	if (kernel.lone_loss && asked)
		return to - from - 4096;
	if (kernel.warm_to == 0 && !kernel.holes && kernel.other_to == 0 && asked)
		return -1;
	constexpr off_t MIB = 1 << 20, PAGE = 4096;
	off_t held = held_before(from, to);
	if (kernel.follows > 0)
		held += overlap(from, to, kernel.warm_to, lseek(fd, 0, SEEK_CUR) + kernel.follows);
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
	bool shared = start < kernel.other_reader_ns;
	kernel.requests++;
	if (fd != kernel.head_fd || from != kernel.head_at || shared) {
		start += kernel.seek_ns;
		kernel.seeks++;
	}
	kernel.disk_free_ns = start + (to - from + CHUNK - 1) / CHUNK * kernel.read_ns * (shared ? 2 : 1);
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
			int fd = fdin[next];
			const std::int64_t *in = kernel.in_at[fd].at(off);
			if (in) {
				kernel.now_ns = std::max(kernel.now_ns, *in);
			} else {
				// The kernel's own readahead, which the sequential
				// hint doubles; a miss in the random mode alone.
				off_t to = off + (holds(kernel.random_mode, fd) ? CHUNK :
				    std::max(CHUNK, kernel.readahead * (holds(kernel.sequential_mode, fd) ? 2 : 1)));
				if (kernel.simulated_size > 0)
					to = std::min(to, kernel.simulated_size);
				std::int64_t at = bring_in(fd, off, to);
				kernel.in_at[fd].assign(off, to, at);
				kernel.now_ns = std::max(kernel.now_ns, at);
				kernel.evicted[fd].erase(off, to);
				cache(fd, off, to);
			}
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
	if (advice == POSIX_FADV_SEQUENTIAL && !holds(kernel.sequential_mode, via))
		kernel.sequential_mode.push_back(via);
	if (advice == POSIX_FADV_RANDOM || advice == POSIX_FADV_NORMAL)
		std::erase(kernel.sequential_mode, via);
	bool skipped = advice == POSIX_FADV_WILLNEED && kernel.skips_async &&
	    holds(kernel.readahead_left, via);
	hint h{fd, lseek(fd, 0, SEEK_CUR), off, len, advice, skipped};
	if (kernel.record)
		kernel.hints.push_back(h);
	if (kernel.on_hint)
		kernel.on_hint(h);
	if (skipped)
		return 0;
	if (advice == POSIX_FADV_DONTNEED) {
		off_t dropped = asked_bytes(fd, off, off + len);
		kernel.cached -= static_cast<std::uint64_t>(dropped);
		kernel.now_ns += dropped / 4096 * kernel.drop_ns;
		kernel.copy_ns += dropped / 4096 * kernel.drop_ns;
		kernel.asked[fd].erase(off, off + len);
		kernel.in_at[fd].erase(off, off + len);
		reclaim();
	}
	if (advice != POSIX_FADV_WILLNEED)
		return 0;
	// What is cached costs neither CPU nor the disk: what was cached
	// before the scan, and where the model keeps the page cache, what
	// the scan holds.
	off_t from = kernel.warm ? off + len : std::max(off, kernel.warm_to), to = off + len;
	if (kernel.model_cache) {
		while (from < to && kernel.asked[fd].at(from))
			from += 4096;
		while (to > from && kernel.asked[fd].at(to - 1))
			to -= 4096;
	}
	if (from < to) {
		if (kernel.queue_bytes > 0)
			kernel.now_ns = std::max(kernel.now_ns,
			    kernel.disk_free_ns - kernel.queue_bytes / CHUNK * kernel.read_ns);
		std::int64_t cost = kernel.cost_ns * (to - from) / (128 << 10);
		kernel.hint_ns += cost;
		kernel.now_ns += cost;
		kernel.in_at[fd].assign(from, to, bring_in(fd, from, to));
	}
	kernel.ever_asked[fd].assign(off, off + len, true);
	if (kernel.model_cache) {
		kernel.evicted[fd].erase(off, off + len);
		cache(fd, off, off + len);
	} else {
		kernel.asked[fd].assign(off, off + len, 0);
	}
	for (int k = 0; k < 2; k++)
		if (!failed(k) && kernel.lost[k] && is_stripe(fd, kernel.lose[k]) && off <= kernel.lose_at[k] &&
		    kernel.lose_at[k] < off + len)
			kernel.lose[k] = -1;
	if (is_stripe(fd, kernel.fail_stripe) && --kernel.fail_at == 0)
		return EINVAL;
	return 0;
}

// Takes the place of the C library's for the stripe files of a scan
// whose reads are simulated: a read moves the file's position as far as
// it would, and copies nothing, so that members of many GiB are scanned
// in seconds.
extern "C" ssize_t
read(int fd, void *buf, size_t count)
{
	if (kernel.simulated_size > 0 && std::find(fdin, fdin + NSTRIPES, fd) != fdin + NSTRIPES) {
		off_t at = lseek(fd, 0, SEEK_CUR);
		off_t n = std::clamp<off_t>(kernel.simulated_size - at, 0, static_cast<off_t>(count));
		lseek(fd, n, SEEK_CUR);
		return n;
	}
	return syscall(SYS_read, fd, buf, count);
}
