// The look-ahead's decisions: the memory it may hold, the window and run
// that follow from it, the range to ask for at a read position, what a
// lost page does to the window, when hints stop paying, and which stripe
// files share a disk.
#include "drop_behind.h"
#include "lookahead.h"
#include "names.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr off_t K64 = off_t{64} << 10;
constexpr std::uint64_t NONE = UINT64_MAX;
constexpr std::uint64_t M = std::uint64_t{1} << 20;

struct BudgetCase {
	const char *name;
	std::vector<memory_level> levels;
	std::uint64_t available;
	std::uint64_t budget;
};

const BudgetCase budget_cases[] = {
	{"nothing_known", {}, NONE, NONE},
	{"machine_only", {}, 400 * M, 300 * M},
	{"cgroup_less_what_it_holds", {{64 * M, 10 * M, 6 * M}}, NONE, 45 * M},
	{"page_cache_is_reclaimable", {{64 * M, 60 * M, 60 * M}}, NONE, 48 * M},
	{"tightest_level_wins", {{NONE, 5 * M, 0}, {256 * M, 0, 0}, {32 * M, 0, 0}},
	    NONE, 24 * M},
	{"machine_tighter_than_cgroup", {{1024 * M, 0, 0}}, 100 * M, 75 * M},
	{"held_beyond_the_limit", {{64 * M, 80 * M, 0}}, NONE, 0},
};

class MemoryBudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(MemoryBudget, IsThreeQuartersOfTheTightestRoom)
{
	const BudgetCase &c = GetParam();
	EXPECT_EQ(memory_budget(c.levels.data(), static_cast<int>(c.levels.size()),
	    c.available), c.budget);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryBudget, testing::ValuesIn(budget_cases),
    case_name<BudgetCase>);

struct ShareCase {
	const char *name;
	std::uint64_t share;
	off_t window, run;
};

const ShareCase share_cases[] = {
	{"unlimited_as_ever", NONE, 64 * MiB, 32 * MiB},
	{"wide", 100 * M, 64 * MiB, 32 * MiB},
	// Under a limit, a run of the whole window: where the window is
	// wider, the unread end of the last run is older in the page cache
	// than what the other files have read, and is reclaimed first.
	{"under_a_limit", 40 * M + 5, 40 * MiB, 40 * MiB},
	{"just_under_the_default", 64 * M - 1, 63 * MiB, 63 * MiB},
	{"one_run", 9 * M + 4096, 9 * MiB, 9 * MiB},
	{"smallest", 2 * M, 2 * MiB, 2 * MiB},
	{"too_small", 2 * M - 1, 0, 0},
	{"nothing", 0, 0, 0},
};

class SharePolicy : public testing::TestWithParam<ShareCase> {};

TEST_P(SharePolicy, RunAsLongAsTheWindowAllows)
{
	const ShareCase &c = GetParam();
	lookahead_policy p = window_policy(share_window(c.share));
	EXPECT_EQ(p.window, c.window);
	EXPECT_EQ(p.run, c.run);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharePolicy, testing::ValuesIn(share_cases),
    case_name<ShareCase>);

struct RangeCase {
	const char *name;
	lookahead_policy policy;
	off_t pos, advised, size;
	off_t from, to;	// from == to: nothing to ask for
};

constexpr lookahead_policy SMALL{8, 3};
constexpr off_t BIG = off_t{1} << 40;

const RangeCase range_cases[] = {
	{"start", SHARED_DEVICE, 0, 0, BIG, 0, 32 * MiB},
	{"start_second_run", SHARED_DEVICE, 0, 32 * MiB, BIG, 32 * MiB, 64 * MiB},
	{"window_full", SHARED_DEVICE, 0, 64 * MiB, BIG, 64 * MiB, 64 * MiB},
	{"run_not_yet_free", SHARED_DEVICE, 32 * MiB - K64, 64 * MiB, BIG, 64 * MiB, 64 * MiB},
	{"run_just_free", SHARED_DEVICE, 32 * MiB, 64 * MiB, BIG, 64 * MiB, 96 * MiB},
	// Reads that got ahead of the hints: never ask for what lies behind.
	{"reads_ahead_of_hints", SHARED_DEVICE, 100 * MiB, 40 * MiB, BIG, 100 * MiB, 132 * MiB},
	{"advised_past_window", SHARED_DEVICE, 0, 80 * MiB, BIG, 80 * MiB, 80 * MiB},
	// The end of the file bounds every hint.
	{"small_file", SHARED_DEVICE, 0, 0, 200 << 10, 0, 200 << 10},
	{"small_file_done", SHARED_DEVICE, K64, 200 << 10, 200 << 10, 200 << 10, 200 << 10},
	{"last_part_run", SHARED_DEVICE, 40 * MiB, 64 * MiB, 70 * MiB, 64 * MiB, 70 * MiB},
	{"last_part_run_outside_window", SHARED_DEVICE, 0, 64 * MiB, 70 * MiB, 64 * MiB, 64 * MiB},
	// Where the run is the whole window, the last part waits, as a
	// whole run would, until the run before it has been read.
	{"last_part_waits_for_a_whole_run", {19 * MiB, 19 * MiB}, 109 * MiB, 118 * MiB,
	    128 * MiB, 118 * MiB, 118 * MiB},
	{"last_part_once_the_run_before_is_read", {19 * MiB, 19 * MiB}, 118 * MiB, 118 * MiB,
	    128 * MiB, 118 * MiB, 128 * MiB},
	{"empty_file", SHARED_DEVICE, 0, 0, 0, 0, 0},
	{"small_start", SMALL, 0, 0, BIG, 0, 3},
	{"small_second", SMALL, 0, 3, BIG, 3, 6},
	{"small_no_room_for_run", SMALL, 0, 6, BIG, 6, 6},
	{"small_room_again", SMALL, 1, 6, BIG, 6, 9},
};

class NextRange : public testing::TestWithParam<RangeCase> {};

TEST_P(NextRange, AsksForOneRunInsideTheWindowAndTheFile)
{
	const RangeCase &c = GetParam();
	range a = next_range(c.pos, c.advised, c.size, c.policy);
	EXPECT_EQ(a.from, c.from);
	EXPECT_EQ(a.to, c.to);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextRange, testing::ValuesIn(range_cases),
    case_name<RangeCase>);

// A whole scan of a file, a chunk at a time, asking as the scan does:
// every range starts where the last one ended, none lies behind the read
// position, past the window or past the end, and once topped up at least
// a window less a run is asked for ahead of every read.
TEST(NextRange, ScanStaysInsideItsBounds)
{
	const off_t size = 1000 * MiB + 3 * K64 + 17;
	for (const lookahead_policy &p : {SHARED_DEVICE, window_policy(share_window(9 * M))}) {
		off_t advised = 0;
		for (off_t pos = 0; pos < size; pos += K64) {
			for (range a; (a = next_range(pos, advised, size, p)).to > a.from;) {
				ASSERT_EQ(a.from, advised) << "at " << pos;
				ASSERT_GE(a.from, pos);
				ASSERT_LE(a.to, pos + p.window);
				ASSERT_LE(a.to, size);
				ASSERT_TRUE(a.to - a.from == p.run || a.to == size);
				advised = a.to;
			}
			ASSERT_GE(advised - pos, std::min(p.window - p.run, size - pos))
			    << "at " << pos;
		}
		EXPECT_EQ(advised, size);
	}
}

struct WindowCase {
	const char *name;
	off_t window, share_window;
	bool evicted;
	off_t after;
};

const WindowCase window_cases[] = {
	{"lost_halves", 64 * MiB, 64 * MiB, true, 32 * MiB},
	{"lost_again", 9 * MiB, 64 * MiB, true, 4 * MiB},
	{"lost_below_the_smallest", 3 * MiB, 64 * MiB, true, MIN_WINDOW - MiB},
	{"kept_grows_by_an_eighth", 32 * MiB, 64 * MiB, false, 40 * MiB},
	{"kept_never_past_the_share", 60 * MiB, 64 * MiB, false, 64 * MiB},
	{"kept_at_the_share", 24 * MiB, 24 * MiB, false, 24 * MiB},
	// An eighth of a small share rounds to nothing; the window still grows.
	{"kept_small_share_grows", 2 * MiB, 5 * MiB, false, 3 * MiB},
	{"kept_smallest_share_grows", MiB, 2 * MiB, false, 2 * MiB},
};

class AdjustWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(AdjustWindow, ShrinksAtOnceAndGrowsSlowly)
{
	const WindowCase &c = GetParam();
	EXPECT_EQ(adjust_window(c.window, c.share_window, c.evicted), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjustWindow, testing::ValuesIn(window_cases),
    case_name<WindowCase>);

TEST(HintsPay, WhileTheyTakeNoMoreThanHalfTheTime)
{
	EXPECT_TRUE(hints_pay(0, 0));
	EXPECT_TRUE(hints_pay(10, 100));
	EXPECT_TRUE(hints_pay(50, 100));
	EXPECT_FALSE(hints_pay(51, 100));
	EXPECT_FALSE(hints_pay(90, 100));
}

struct DeviceCase {
	const char *name;
	dev_t disk[5];
	bool hinted[5];
	bool shared[5];
};

const DeviceCase device_cases[] = {
	{"one_disk", {8, 8, 8, 8, 8}, {true, true, true, true, true},
	    {true, true, true, true, true}},
	{"five_disks", {1, 2, 3, 4, 5}, {true, true, true, true, true},
	    {false, false, false, false, false}},
	{"two_share_one_alone", {7, 7, 9, 11, 11}, {true, true, true, true, true},
	    {true, true, false, true, true}},
	{"first_and_last", {3, 1, 2, 4, 3}, {true, true, true, true, true},
	    {true, false, false, false, true}},
	// A directory or a pipe beside a file shares nothing with it.
	{"unhinted_beside_one", {8, 8, 8, 8, 8}, {true, false, false, false, false},
	    {false, false, false, false, false}},
	{"unhinted_among_two", {8, 8, 8, 9, 9}, {true, false, true, false, true},
	    {true, false, true, false, false}},
};

class ClassifyDevices : public testing::TestWithParam<DeviceCase> {};

TEST_P(ClassifyDevices, SharedWhenAnotherHintedFileIsOnTheSameDisk)
{
	const DeviceCase &c = GetParam();
	bool shared[5];
	classify_devices(c.disk, c.hinted, 5, shared);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(shared[i], c.shared[i]) << "stripe " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClassifyDevices, testing::ValuesIn(device_cases),
    case_name<DeviceCase>);

struct DropCase {
	const char *name;
	off_t dropped, surveyed;	// in blocks
	std::vector<int> warm;	// blocks that held a page before the scan
	off_t upto;
	range drop;	// in blocks
};

constexpr off_t B = TRAIL_BLOCK;

const DropCase drop_cases[] = {
	{"cold_to_the_read", 0, 32, {}, 5 * B + 7, {0, 5}},
	{"stops_at_a_warm_block", 0, 32, {1, 2}, 5 * B, {0, 1}},
	{"skips_what_was_warm", 1, 32, {1, 2}, 5 * B, {3, 5}},
	{"all_warm", 0, 32, {0, 1, 2, 3, 4}, 5 * B, {5, 5}},
	{"not_past_what_was_looked_at", 0, 3, {}, 8 * B, {0, 3}},
	{"nothing_yet", 0, 32, {}, B - 1, {0, 0}},
	// The blocks are kept modulo the trail's length.
	{"far_into_the_file", 600, 700, {601}, 700 * B, {600, 601}},
};

class NextDrop : public testing::TestWithParam<DropCase> {};

TEST_P(NextDrop, WholeColdBlocksBehindTheRead)
{
	const DropCase &c = GetParam();
	trail t{c.dropped * B, c.surveyed * B, {}};
	for (int b : c.warm)
		t.warm[static_cast<std::size_t>(b % TRAIL_BLOCKS)] = true;
	range r = next_drop(t, c.upto);
	EXPECT_EQ(r.from, c.drop.from * B);
	EXPECT_EQ(r.to, c.drop.to * B);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextDrop, testing::ValuesIn(drop_cases),
    case_name<DropCase>);

}  // namespace
