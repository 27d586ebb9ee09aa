// Scans as long as real ones, in seconds: the stripe set is scanned
// through the program's own read loop on the fake kernel, whose reads
// copy nothing and whose disk, hints and page cache are charged on a
// clock of its own (fake_kernel.h). Members of 64 GiB take a few
// seconds each; the figures are simulated time.
#ifndef LONG_SCAN_H
#define LONG_SCAN_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

// One disk that holds all five members, and the memory the scan may use.
struct disk_model {
	off_t member;	// each member's size
	std::int64_t seek_ns = 10'000'000;
	std::int64_t chunk_ns = 218'000;	// a chunk's transfer: 300 MB/s
	std::int64_t hint_ns = 30'000;	// CPU time of a hint, a 128 KiB
	// CPU time of a drop, a page: the FUSE model caches pages of 4 KiB,
	// and gives back a 2 MiB in 0.30-0.33 ms (bench/dropcost.c)
	std::int64_t drop_ns = 600;
	off_t queue = 8 << 20;	// the device's queue: 32 requests of 256 KiB
	std::uint64_t limit = UINT64_MAX;	// the memory cgroup's, where one is set
	bool complete = true;	// the limit can be seen
	// Another program's pages of every member, cached before the scan.
	off_t cached_from = 0, cached_to = 0;
};

// At the simulated second at: the limit set to limit (0: unchanged), or
// another program reading the same disk for reader_s seconds.
struct scan_event {
	double at;
	std::uint64_t limit = 0;
	double reader_s = 0;
};

struct scan_figures {
	double seconds;	// simulated, the whole scan
	double ideal;	// every byte at the disk's rate, a seek each widest window
	double transfer;	// every byte at the disk's rate alone
	double plain_pace;	// MiB/s of member 0 read with the kernel's readahead alone
	double worst_minute;	// MiB/s of member 0 over the slowest minute
	off_t worst_at;	// where that minute began
	int slow_seconds;	// at less than half the ideal pace
	std::int64_t seeks, requests;
	std::int64_t reclaimed;	// bytes reclaimed before their read
	std::uint64_t left;	// the scan's bytes left in the page cache at its end
	off_t chunks;	// complete stripe chunks read
	std::vector<off_t> at_second;	// member 0's position at each simulated second
	std::vector<std::string> broken;	// the invariants a hint broke, the first few
};

// Scans a set laid out in dir (sparse files, removed again) on model m,
// with events in the order of their times.
scan_figures simulate(const disk_model &m, const std::vector<scan_event> &events,
    const std::filesystem::path &dir);

#endif
