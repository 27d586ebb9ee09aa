// The simulated long scan as a benchmark: long_scan [CONDITION...] scans
// five members of MEMBER_GIB GiB (default 64) under each condition and
// prints a row of simulated figures for each. The disk is 10 ms and
// 300 MB/s, or drawn from SEED (seek 6-16 ms, 100-300 MB/s, a hint's CPU
// time 10-60 us a 128 KiB); its queue holds 8 MiB, or QUEUE_MIB (0: no
// limit, so that a hint never waits); TRACE and CACHED as below.
#include "long_scan.h"
#include "scratch.h"
#include "policy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

constexpr std::uint64_t M = MiB;

struct condition {
	const char *name;
	std::uint64_t limit;
	std::vector<scan_event> events;
	bool cached = false;	// another program's GiB at 2 GiB of every member
	bool unseen = false;	// the limit cannot be seen
};

// The long model's events, each some way into the scan and again much
// later: a scan of hours meets them at any offset.
const condition conditions[] = {
	{"spare", UINT64_MAX, {}},
	{"256M", 256 * M, {}},
	{"64M", 64 * M, {}},
	{"unseen-256M", 256 * M, {}, false, true},
	{"hog", 256 * M, {{30, 36 * M}, {34, 256 * M}, {600, 36 * M}, {604, 256 * M}}},
	{"raised", 64 * M, {{30, 512 * M}}},
	{"at-512M", 512 * M, {}},
	{"lowered", 512 * M, {{30, 64 * M}}},
	{"lowered-late", 512 * M, {{900, 64 * M}}},
	{"reader", UINT64_MAX, {{30, 0, 5}, {900, 0, 5}}},
	{"cached", UINT64_MAX, {}, true},
};

}  // namespace

int
main(int argc, char *argv[])
{
	disk_model m{};
	const char *gib = std::getenv("MEMBER_GIB");
	m.member = (gib ? std::atoll(gib) : 64) << 30;
	if (const char *seed = std::getenv("SEED")) {
		std::mt19937_64 draw(std::strtoull(seed, nullptr, 10));
		m.seek_ns = std::uniform_int_distribution<std::int64_t>(6, 16)(draw) * 1'000'000;
		std::int64_t mbps = std::uniform_int_distribution<std::int64_t>(100, 300)(draw);
		m.chunk_ns = 65536 * 1000 / mbps;
		m.hint_ns = std::uniform_int_distribution<std::int64_t>(10, 60)(draw) * 1000;
	}
	if (const char *queue = std::getenv("QUEUE_MIB"))
		m.queue = static_cast<off_t>(std::atoll(queue)) << 20;
	std::printf("members %lld GiB, seek %lld ms, %lld MB/s, hint %lld us a 128 KiB, queue %lld MiB\n",
	    static_cast<long long>(m.member >> 30), static_cast<long long>(m.seek_ns / 1'000'000),
	    static_cast<long long>(65536 * 1000 / m.chunk_ns), static_cast<long long>(m.hint_ns / 1000),
	    static_cast<long long>(m.queue >> 20));
	std::printf("%-13s %9s %8s %8s %9s %9s %6s %7s %8s %10s %5s\n", "condition", "seconds",
	    "/ideal", "/bytes", "worst/min", "at GiB", "slow s", "seeks", "requests", "reclaimed", "left");
	int status = 0;
	for (const condition &c : conditions) {
		bool wanted = argc < 2;
		for (int a = 1; a < argc; a++)
			wanted = wanted || std::strcmp(argv[a], c.name) == 0;
		if (!wanted)
			continue;
		disk_model cm = m;
		cm.limit = c.limit;
		cm.complete = !c.unseen;
		// CACHED=FROM:LEN, in MiB, moves the cached stretch.
		if (c.cached) {
			const char *at = std::getenv("CACHED");
			long long from = 2048, len = 1024;
			if (at)
				std::sscanf(at, "%lld:%lld", &from, &len);
			cm.cached_from = static_cast<off_t>(from) << 20;
			cm.cached_to = static_cast<off_t>(from + len) << 20;
		}
		Scratch dir;
		scan_figures f = simulate(cm, c.events, dir.path());
		std::printf("%-13s %9.1f %8.3f %8.3f %9.1f %9.2f %6d %7lld %8lld %9lldM %4lluM\n", c.name,
		    f.seconds, f.seconds / f.ideal, f.seconds / f.transfer, f.worst_minute,
		    static_cast<double>(f.worst_at) / (1 << 30), f.slow_seconds,
		    static_cast<long long>(f.seeks), static_cast<long long>(f.requests),
		    static_cast<long long>(f.reclaimed >> 20), static_cast<unsigned long long>(f.left >> 20));
		// TRACE=N: member 0's pace over each N simulated seconds.
		if (const char *t = std::getenv("TRACE")) {
			std::size_t every = std::max(1, std::atoi(t));
			for (std::size_t s = 0; s + every < f.at_second.size(); s += every)
				std::printf("  %6zu s %8.2f GiB %7.1f MiB/s\n", s,
				    static_cast<double>(f.at_second[s]) / (1 << 30),
				    static_cast<double>(f.at_second[s + every] - f.at_second[s]) / MiB /
				    static_cast<double>(every));
		}
		for (const std::string &b : f.broken) {
			std::printf("  broken: %s\n", b.c_str());
			status = 1;
		}
		std::fflush(stdout);
	}
	return status;
}
