// Scans past the offsets where the look-ahead's rules change (the
// judgements of the hints at 4 and 8 GiB, the budget read each 64 MiB),
// simulated on the fake kernel's disk and page cache, under the long
// model's events: every hint lies inside the file and the widest window,
// no other program's page is dropped, the scan's own pages are all
// dropped by its end, no simulated minute goes at the pace of reads
// that nothing asks for, and undisturbed the scan is slow only for the
// judgements' stretches without hints.
#include "long_scan.h"
#include "scratch.h"
#include "stripe_set.h"
#include "policy.h"
#include "names.h"

#include <gtest/gtest.h>

namespace {

constexpr off_t GiB = off_t{1} << 30;
constexpr std::uint64_t NONE = UINT64_MAX;

struct LongCase {
	const char *name;
	off_t member;
	std::uint64_t limit = NONE;
	std::vector<scan_event> events = {};
	off_t cached_from = 0, cached_to = 0;
	bool complete = true;
	// Reclaimed before their reads, at most: what a limit lowered or
	// memory taken under the scan takes back.
	std::int64_t reclaimed = 0;
	// Left in the page cache at the end, at most: a block that held
	// another program's page is never dropped, and the scan's pages in it
	// stay.
	std::uint64_t left = 0;
	off_t queue = disk_model{}.queue;
};

const LongCase long_cases[] = {
	{.name = "memory_to_spare_past_two_judgements", .member = 12 * GiB},
	{.name = "a_limit", .member = 6 * GiB, .limit = 256 * MiB},
	{.name = "a_limit_unseen", .member = 6 * GiB, .limit = 256 * MiB, .complete = false},
	// Another program takes most of the limit for 4 s, twice.
	{.name = "memory_taken_and_given_back", .member = 6 * GiB, .limit = 256 * MiB,
	    .events = {{20, 36 * MiB}, {24, 256 * MiB}, {100, 36 * MiB}, {104, 256 * MiB}},
	    .reclaimed = 256 * MiB},
	// Lowered, the limit takes back what the windows of the higher one
	// held beyond it: five of 76 MiB.
	{.name = "limit_raised_then_lowered", .member = 6 * GiB, .limit = 64 * MiB,
	    .events = {{20, 512 * MiB}, {100, 64 * MiB}}, .reclaimed = 5 * 76 * MiB - 64 * MiB},
	{.name = "another_reader", .member = 6 * GiB, .events = {{20, 0, 5}, {100, 0, 5}}},
	// Cached from a MiB into a block to a MiB into another: the scan's
	// MiB in each stays.
	{.name = "a_stretch_cached_before", .member = 6 * GiB, .cached_from = 2 * GiB + 3 * MiB,
	    .cached_to = 3 * GiB + 5 * MiB, .left = NSTRIPES * 2 * MiB},
	// Cached for 300 MiB from a GiB on: the hints given for what lies
	// beyond, while the reads cost only their copy, are no sign that
	// the disk delivers faster than hints can be given. On a disk whose
	// queue takes a whole run (a SATA disk's 64 requests of 1280 KiB), a
	// hint never waits for the queue, and the thread is busy throughout.
	{.name = "hints_given_past_a_cached_stretch", .member = 3 * GiB,
	    .cached_from = 1100 * MiB, .cached_to = 1400 * MiB, .queue = 0},
};

class LongScan : public testing::TestWithParam<LongCase> {};

TEST_P(LongScan, Invariants)
{
	const LongCase &c = GetParam();
	disk_model m{.member = c.member, .queue = c.queue, .limit = c.limit, .complete = c.complete,
	    .cached_from = c.cached_from, .cached_to = c.cached_to};
	Scratch dir;
	scan_figures f = simulate(m, c.events, dir.path());
	for (const std::string &b : f.broken)
		ADD_FAILURE() << b;
	EXPECT_EQ(f.chunks, c.member / CHUNKSIZE) << "the scan stopped short";
	EXPECT_LE(f.left, c.left) << "the scan's pages left in the page cache";
	EXPECT_LE(f.reclaimed, c.reclaimed) << "pages reclaimed before their reads";
	EXPECT_GT(f.worst_minute, 2 * f.plain_pace)
	    << "a minute at the pace of reads nothing asks for, from " << f.worst_at;
	// Undisturbed, the scan goes slow only for the judgements' stretches
	// without hints, each over once it has taken as long as the hints'
	// (a second at most on this disk) and the clock has been read (each
	// BUDGET_NS), a second or so to read what was asked for before it,
	// and as much again for the five files' first runs when hints
	// resume: member 0 waits for the first runs of the files after it,
	// at the start too, where the reads that sample its pace can put the
	// wait into a second second.
	if (c.events.empty()) {
		int judgements = 0;
		for (off_t at = JUDGE_HINTS; at < c.member; at *= 2)
			judgements++;
		double each = 1 + static_cast<double>(BUDGET_NS) / 1e9 + 2;
		EXPECT_LE(f.slow_seconds, judgements * each + 2) << "slow beyond the judgements";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, LongScan, testing::ValuesIn(long_cases), case_name<LongCase>);

}  // namespace
