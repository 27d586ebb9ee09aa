// A stand-in for the kernel's answers to the look-ahead, and a recorder
// of the hints it gives: a test sets the answers, runs the stripe set,
// and reads what was asked for.
#ifndef FAKE_KERNEL_H
#define FAKE_KERNEL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include <sys/types.h>

struct hint {
	int fd;
	off_t pos;	// the file's read position when it was given
	off_t off, len;
	int advice;
	bool skipped = false;	// brought nothing in (skips_async)
};

// Ranges of one file, each with a value; a range assigned overwrites
// what lay under it, and neighbours of one value that meet are one.
template <class V> struct range_map {
	struct piece {
		off_t to;
		V v;
	};
	std::map<off_t, piece> m;

	void split(off_t at)
	{
		auto it = m.upper_bound(at);
		if (it == m.begin())
			return;
		--it;
		if (it->first < at && at < it->second.to) {
			piece rest = it->second;
			it->second.to = at;
			m.emplace(at, rest);
		}
	}
	void erase(off_t from, off_t to)
	{
		split(from);
		split(to);
		m.erase(m.lower_bound(from), m.lower_bound(to));
	}
	void assign(off_t from, off_t to, V v)
	{
		erase(from, to);
		auto it = m.emplace(from, piece{to, v}).first;
		if (auto next = std::next(it); next != m.end() && next->first == to && next->second.v == v) {
			it->second.to = next->second.to;
			m.erase(next);
		}
		if (it != m.begin()) {
			auto prev = std::prev(it);
			if (prev->second.to == from && prev->second.v == v) {
				prev->second.to = it->second.to;
				m.erase(it);
			}
		}
	}
	const V *at(off_t off) const
	{
		auto it = m.upper_bound(off);
		if (it == m.begin() || off >= (--it)->second.to)
			return nullptr;
		return &it->second.v;
	}
	// f(from, to, v) for each piece's part inside [from, to).
	template <class F> void each(off_t from, off_t to, F f) const
	{
		auto it = m.upper_bound(from);
		if (it != m.begin() && std::prev(it)->second.to > from)
			--it;
		for (; it != m.end() && it->first < to; ++it)
			f(std::max(it->first, from), std::min(it->second.to, to), it->second.v);
	}
};

struct fake_kernel {
	std::uint64_t memory = UINT64_MAX;	// available, and no cgroup limit
	// The memory available once stripe 0 is read from memory_from on.
	std::uint64_t memory_later = 0;
	off_t memory_from = -1;
	bool complete = true;	// no limit can lie beyond what was seen
	off_t readahead = 64 << 10;	// the hint pieces are twice this,
	off_t largest_request = 0;	// or this where it is known
	// The page cache: everything (warm), the first warm_to bytes of every
	// file, and what was asked for and not given back since; but for the
	// page at lose_at[k] of each stripe lose[k] (-1 for none), gone once
	// it was asked for and looked at, until it is asked for again. Of
	// stripe blind_stripe nothing can be told.
	bool warm = false;
	off_t warm_to = 0;
	bool holes = false;	// only the first page of every MiB cached
	// Past a head cached by a sequential reader, the kernel's own
	// readahead goes on ahead of the scan's reads, a window at a time: the
	// pages up to follows bytes ahead of each file's read position are in.
	off_t follows = 0;
	// Another program's pages, [other_from, other_to) of every file.
	off_t other_from = 0, other_to = 0;
	bool lone_loss = false;	// a lost page the only one gone around it
	// The loss reaches lose_len bytes from lose_at (a page a MiB is gone,
	// as a look a MiB at a time finds it), until any of it is asked for
	// again; under cachestat it reads as absent (a hint the file system
	// dropped) where absent_loss is set, else as evicted.
	off_t lose_len = 1;
	bool absent_loss = false;
	// Looked into through mincore, the loss is a read that failed: every
	// page of it missing, and still missing when asked for again.
	bool failed_loss = false;
	bool failed_too = false;	// the second loss only (lose[1])
	int warm_stripe = -1;	// every page of it cached before the scan
	// Looked into as mincore does: a lost page reads as absent, as one
	// never read does.
	bool mincore = false;
	bool separate_disks = false;	// else each file's own device
	// The file system skips a readahead's asynchronous part while it is
	// behind, as FUSE does, and is always behind: a WILLNEED given on a
	// descriptor that was read through the kernel's readahead (in its
	// normal or sequential mode) brings nothing in. A descriptor's state
	// is its own: hint_descriptor opens another of the same file.
	bool skips_async = false;
	int lose[2] = {-1, -1}, blind_stripe = -1;
	bool lost[2] = {};
	off_t lose_at[2] = {};
	// What the page cache holds of each file when the room is counted,
	// over a range from behind the read position; -1 where it cannot be
	// counted. What was cached before the scan (warm, warm_to, holes) is
	// counted exactly.
	off_t cached_each = -1;
	int cached_calls = 0;	// pages looked at
	std::int64_t range_looks = 0, range_bytes = 0;	// ranges counted, and their bytes
	// posix_fadvise fails at its fail_at-th WILLNEED on stripe
	// fail_stripe (1 is the first).
	int fail_stripe = -1, fail_at = 0;
	// The clocks, charged as the kernel charges: a WILLNEED costs cost_ns
	// of CPU time for each 128 KiB it must bring in (what is cached costs
	// nothing); a chunk read costs cached_read_ns, the copy, once its
	// pages are in. The disk brings them in one request after another,
	// in the order asked: a hinted range, or a read of a chunk nobody
	// asked for, each seek_ns where it does not go on from the last, and
	// read_ns a chunk. By default a rotating disk (10 ms, 150 MB/s) far
	// slower than the hints. Both clocks start far from 0, as the
	// kernel's do.
	std::int64_t cost_ns = 30000, cached_read_ns = 5000;
	std::int64_t seek_ns = 10000000, read_ns = 437000;
	// A DONTNEED costs drop_ns of CPU time for each cached page of 4 KiB
	// it gives back.
	std::int64_t drop_ns = 0;
	// From where stripe 0 is read from costs_from on (-1: never), the
	// costs become these: by default the rotating disk's above.
	off_t costs_from = -1;
	std::int64_t later_cost_ns = 30000, later_read_ns = 437000, later_seek_ns = 10000000;
	// The model's state: the CPU time spent in hints and in copying the
	// chunks read, the scan's time,
	// when the disk is free and where its head is, what it was asked to
	// bring in and when each range is in, and the chunks of each stripe
	// accounted for.
	std::int64_t hint_ns = 0, copy_ns = 0, now_ns = 0, disk_free_ns = 0;
	int head_fd = -1;
	off_t head_at = 0;
	off_t counted[8] = {};
	std::vector<hint> hints;
	bool record = true;	// keep every hint in hints
	std::function<void(const hint &)> on_hint;	// told of every hint, where set
	// The page cache modelled as the kernel keeps it, for scans too long
	// to record: what each file has asked for and not given back, and
	// when each range is in; with model_cache, also what the scan read,
	// counted exactly, and reclaimed oldest first once the scan's pages
	// pass cache_room: a reclaimed page reads as evicted, and is read
	// again, alone, where nothing asks for it again.
	bool model_cache = false;
	std::uint64_t cache_room = UINT64_MAX;
	std::uint64_t cached = 0;	// the scan's pages in the page cache, in bytes
	std::int64_t reclaimed = 0;	// bytes reclaimed before their read
	std::int64_t seeks = 0, requests = 0;
	// The device's queue: a hint waits, its thread asleep, while more than
	// queue_bytes are queued ahead of it, as a hint longer than the queue
	// holds the scan's thread until its last requests are queued (0: no
	// limit).
	off_t queue_bytes = 0;
	// Another program reads the disk until other_reader_ns: each request
	// of the scan seeks, and takes twice as long.
	std::int64_t other_reader_ns = 0;
	std::map<int, range_map<std::int64_t>> asked;	// each range's age, its ask's number
	std::map<int, range_map<bool>> ever_asked, evicted;
	std::map<int, range_map<std::int64_t>> in_at;	// when each range is in
	struct age {
		int fd;
		off_t from, to;
		std::int64_t n;
	};
	std::deque<age> ages;	// oldest first
	std::int64_t asks = 0;
	// Where set, the stripe files' reads are simulated: each file is this
	// long, and a read copies nothing.
	off_t simulated_size = 0;
	// Each descriptor opened for hints, and the file's own it stands for;
	// the descriptors read in a readahead mode, and the random and the
	// sequential ones.
	std::vector<std::pair<int, int>> hint_fds;
	std::vector<int> readahead_left, random_mode, sequential_mode;
};

extern fake_kernel kernel;

#endif
