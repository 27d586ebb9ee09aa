#include "member.h"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

member members[MAXFILES];
int nmembers;

namespace {

// For a regular file or a block device, its size and the disk its data
// lives on: for a device node the device itself, for a partition its
// parent.
bool
file_extent(int fd, off_t *size, dev_t *disk)
{
	struct stat st;
	std::uint64_t bytes = 0;
	if (fstat(fd, &st) != 0)
		return false;
	if (S_ISREG(st.st_mode))
		bytes = static_cast<std::uint64_t>(st.st_size);
	else if (!S_ISBLK(st.st_mode) || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return false;
	*size = static_cast<off_t>(bytes);
	*disk = whole_disk(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev);
	return true;
}

std::size_t
block_of(off_t at)
{
	return static_cast<std::size_t>(at / TRAIL_BLOCK % TRAIL_BLOCKS);
}

}  // namespace

off_t
prepare_members(const int fd[], int n)
{
	dev_t disk[MAXFILES] = {};
	bool hinted[MAXFILES] = {}, shared[MAXFILES] = {};
	off_t shortest = -1;
	// What an earlier scan opened for its hints is its own to close.
	for (member &m : members) {
		if (m.hint_fd != m.fd)
			close(m.hint_fd);
		m = {};
	}
	nmembers = std::min(n, MAXFILES);
	for (int i = 0; i < nmembers; i++) {
		member &m = members[i];
		m.fd = m.hint_fd = fd[i];
		m.probe = cache_probe::none;
		if (!file_extent(fd[i], &m.size, &disk[i]))
			continue;
		shortest = shortest < 0 ? m.size : std::min(shortest, m.size);
		m.piece = hint_piece(disk[i]);
		hinted[i] = m.size > 0 && posix_fadvise(fd[i], 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
		off_t ra = std::max({2 * readahead_bytes(disk[i]), largest_request_bytes(disk[i]), MiB});
		m.reach = std::min(SHARED_DEVICE.window + 4 * ra, off_t{TRAIL_BLOCKS - 1} * TRAIL_BLOCK);
		if (m.size > 0)
			m.probe = cache_probe::untried;
	}
	classify_devices(disk, hinted, nmembers, shared);
	for (int i = 0; i < nmembers; i++) {
		member &m = members[i];
		m.shared = shared[i];
		if (m.shared)
			m.hint_fd = hint_descriptor(m.fd);
		page_cache_state(m.fd, 0, m.probe);
		survey(m, m.reach);
	}
	return std::max(shortest, off_t{0});
}

void
survey(member &m, off_t to)
{
	to = std::min({to, m.size, m.t.dropped + off_t{TRAIL_BLOCKS} * TRAIL_BLOCK});
	auto held = [&m](off_t from, off_t end) {
		return m.probe == cache_probe::none ? -1 : cached_bytes(m.fd, from, end, m.probe);
	};
	for (off_t &at = m.t.surveyed; at < to; at += TRAIL_BLOCK) {
		// A block whose first page is cached is warm without a walk, and
		// whole where its last page is too: walked a page at a time, a
		// warm file written a page at a time cost the scan some 7% of its
		// CPU. A block whose first page is not is walked, so that another
		// program's page anywhere in it keeps it.
		off_t end = std::min(at + TRAIL_BLOCK, m.size);
		off_t first = held(at, at + 1);
		m.t.warm[block_of(at)] = first != 0 || held(at, end) != 0;
		m.t.whole[block_of(at)] = first > 0 && held(end - 1, end) > 0;
	}
}

bool
was_warm(const trail &t, off_t at)
{
	return t.warm[block_of(at)];
}

bool
held_whole(const trail &t, const range &r)
{
	if (r.from < t.dropped || r.to > t.surveyed)
		return false;
	for (off_t at = r.from / TRAIL_BLOCK * TRAIL_BLOCK; at < r.to; at += TRAIL_BLOCK)
		if (!t.whole[block_of(at)])
			return false;
	return true;
}

off_t
hint_piece(dev_t disk)
{
	off_t largest = largest_request_bytes(disk), ra = readahead_bytes(disk);
	if (largest > 0)
		return largest;
	return ra > 0 ? 2 * ra : off_t{128} << 10;
}

bool
hint_range(int fd, off_t from, off_t to, off_t piece, std::int64_t (*between)(),
    std::int64_t *between_ns)
{
	for (off_t off = from, end; off < to; off = end) {
		end = std::min(to, (off / piece + 1) * piece);
		if (posix_fadvise(fd, off, end - off, POSIX_FADV_WILLNEED) != 0)
			return false;
		if (end < to)
			*between_ns += between();
	}
	return true;
}
