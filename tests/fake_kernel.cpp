#include "fake_kernel.h"
#include "kernel.h"
#include "stripe_set.h"

#include <algorithm>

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
	return kernel.memory;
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

page_state
page_cache_state(int fd, off_t off, cache_probe &how)
{
	kernel.cached_calls++;
	if (is_stripe(fd, kernel.blind_stripe)) {
		how = cache_probe::none;
		return page_state::unknown;
	}
	how = cache_probe::cachestat;
	if (kernel.warm || off < kernel.warm_to)
		return page_state::cached;
	// Asked for, unless given back since.
	bool asked = false;
	for (const hint &h : kernel.hints)
		if (h.fd == fd && h.off <= off && off < h.off + h.len &&
		    (h.advice == POSIX_FADV_WILLNEED || h.advice == POSIX_FADV_DONTNEED))
			asked = h.advice == POSIX_FADV_WILLNEED;
	if (!asked)
		return page_state::absent;
	for (int k = 0; k < 2; k++)
		if (is_stripe(fd, kernel.lose[k]) && off == kernel.lose_at[k]) {
			kernel.lost[k] = true;
			return page_state::evicted;
		}
	return page_state::cached;
}

off_t
cached_bytes(int fd, off_t, off_t, cache_probe)
{
	return is_stripe(fd, kernel.blind_stripe) ? -1 : kernel.cached_each;
}

// Time as the scan would see it on a modelled disk: the hints' cost, and
// read_ns for every chunk read so far.
std::int64_t
cpu_clock_ns()
{
	return CPU_SINCE_BOOT + kernel.hint_ns;
}

std::int64_t
scan_clock_ns()
{
	off_t read = 0;
	for (int fd : fdin)
		if (fd >= 0)
			read += std::max<off_t>(lseek(fd, 0, SEEK_CUR), 0) / CHUNKSIZE;
	return SCAN_SINCE_BOOT + kernel.hint_ns + read * kernel.read_ns;
}

// Takes the place of the C library's: the program's hints reach only
// the recorder.
extern "C" int
posix_fadvise(int fd, off_t off, off_t len, int advice)
{
	kernel.hints.push_back({fd, lseek(fd, 0, SEEK_CUR), off, len, advice});
	if (advice != POSIX_FADV_WILLNEED)
		return 0;
	for (int k = 0; k < 2; k++)
		if (kernel.lost[k] && is_stripe(fd, kernel.lose[k]) && off <= kernel.lose_at[k] &&
		    kernel.lose_at[k] < off + len)
			kernel.lose[k] = -1;
	kernel.hint_ns += kernel.cost_ns;
	if (is_stripe(fd, kernel.fail_stripe) && --kernel.fail_at == 0)
		return EINVAL;
	return 0;
}
