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
	// A run of the whole window: where the window is wider, the unread
	// end of the last run is older in the page cache than what the other
	// files have read, and is reclaimed first.
	{"unlimited_as_ever", NONE, 128 * MiB, 128 * MiB},
	{"wide", 200 * M, 128 * MiB, 128 * MiB},
	{"under_a_limit", 40 * M + 5, 40 * MiB, 40 * MiB},
	{"just_under_the_widest", 128 * M - 1, 127 * MiB, 127 * MiB},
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

struct TurnCase {
	const char *name;
	lookahead_policy policy;
	int turn, turns;
	off_t phase;	// the turn's
};

// These take any policy; a window of two runs, which asks for the next
// run while the last is still read, is the harder case.
constexpr lookahead_policy TWO_RUNS{64 * MiB, 32 * MiB};
// The widest window: the cap with memory to spare.
constexpr off_t W = SHARED_DEVICE.window;

// A later file's runs end a turn earlier, in whole MiB, where the run is
// the whole window too; the first file's on multiples of the run, and
// without turns, where the last ended.
const TurnCase turn_cases[] = {
	{"first_of_five", TWO_RUNS, 0, 5, 0},
	{"second_of_five", TWO_RUNS, 1, 5, 6 * MiB},
	{"last_of_five", TWO_RUNS, 4, 5, 25 * MiB},
	{"second_of_two", TWO_RUNS, 1, 2, 16 * MiB},
	{"alone", TWO_RUNS, 0, 1, 0},
	{"run_of_the_whole_window", {40 * MiB, 40 * MiB}, 4, 5, 32 * MiB},
	{"smallest_window", {2 * MiB, 2 * MiB}, 4, 5, MiB},
	{"no_turns", TWO_RUNS, 0, 0, -1},
};

class InTurn : public testing::TestWithParam<TurnCase> {};

TEST_P(InTurn, LaterFilesTakeTheirTurn)
{
	const TurnCase &c = GetParam();
	lookahead_policy p = in_turn(c.policy, c.turn, c.turns);
	EXPECT_EQ(p.window, c.policy.window);
	EXPECT_EQ(p.run, c.policy.run);
	EXPECT_EQ(p.phase, c.phase);
}

INSTANTIATE_TEST_SUITE_P(Cases, InTurn, testing::ValuesIn(turn_cases), case_name<TurnCase>);

struct RangeCase {
	const char *name;
	lookahead_policy policy;
	off_t pos, advised, size;
	off_t from, to;	// from == to: nothing to ask for
};

constexpr lookahead_policy SMALL{8, 3};
constexpr lookahead_policy TURN{64 * MiB, 32 * MiB, 6 * MiB};
constexpr lookahead_policy WHOLE_TURN{40 * MiB, 40 * MiB, 32 * MiB};
constexpr lookahead_policy REACH{48 * MiB, 48 * MiB, -1, 128 * MiB},
    NEAR{48 * MiB, 48 * MiB, -1, 64 * MiB};
constexpr off_t BIG = off_t{1} << 40;

const RangeCase range_cases[] = {
	{"start", TWO_RUNS, 0, 0, BIG, 0, 32 * MiB},
	{"start_second_run", TWO_RUNS, 0, 32 * MiB, BIG, 32 * MiB, 64 * MiB},
	{"window_full", TWO_RUNS, 0, 64 * MiB, BIG, 64 * MiB, 64 * MiB},
	{"run_not_yet_free", TWO_RUNS, 32 * MiB - K64, 64 * MiB, BIG, 64 * MiB, 64 * MiB},
	{"run_just_free", TWO_RUNS, 32 * MiB, 64 * MiB, BIG, 64 * MiB, 96 * MiB},
	// Reads that got ahead of the hints: never ask for what lies behind.
	{"reads_ahead_of_hints", TWO_RUNS, 100 * MiB, 40 * MiB, BIG, 100 * MiB, 132 * MiB},
	{"advised_past_window", TWO_RUNS, 0, 80 * MiB, BIG, 80 * MiB, 80 * MiB},
	// The end of the file bounds every hint.
	{"small_file", TWO_RUNS, 0, 0, 200 << 10, 0, 200 << 10},
	{"small_file_done", TWO_RUNS, K64, 200 << 10, 200 << 10, 200 << 10, 200 << 10},
	{"last_part_run", TWO_RUNS, 40 * MiB, 64 * MiB, 70 * MiB, 64 * MiB, 70 * MiB},
	{"last_part_run_outside_window", TWO_RUNS, 0, 64 * MiB, 70 * MiB, 64 * MiB, 64 * MiB},
	// Where the run is the whole window, the last part waits, as a
	// whole run would, until the run before it has been read.
	{"last_part_waits_for_a_whole_run", {19 * MiB, 19 * MiB}, 109 * MiB, 118 * MiB,
	    128 * MiB, 118 * MiB, 118 * MiB},
	{"last_part_once_the_run_before_is_read", {19 * MiB, 19 * MiB}, 118 * MiB, 118 * MiB,
	    128 * MiB, 118 * MiB, 128 * MiB},
	{"empty_file", TWO_RUNS, 0, 0, 0, 0, 0},
	// A file's end within reach: a run that would leave no more than a
	// run takes the rest with it; one that leaves more, or an end out of
	// reach, does not.
	{"end_in_reach_taken_whole", REACH, 4 * MiB, 4 * MiB, 64 * MiB, 4 * MiB, 64 * MiB},
	{"end_in_reach_a_run_left", REACH, 4 * MiB, 4 * MiB, 100 * MiB, 4 * MiB, 100 * MiB},
	{"end_in_reach_more_than_a_run_left", REACH, 4 * MiB, 4 * MiB, 101 * MiB, 4 * MiB, 52 * MiB},
	{"end_out_of_reach", NEAR, 4 * MiB, 4 * MiB, 90 * MiB, 4 * MiB, 52 * MiB},
	// A file whose runs end 6 MiB short of multiples of 32: its first run
	// ends there, and both fit the window at once; then a whole run once
	// one is free.
	{"turn_first_run", TURN, 0, 0, BIG, 0, 26 * MiB},
	{"turn_second_run", TURN, 0, 26 * MiB, BIG, 26 * MiB, 58 * MiB},
	{"turn_run_not_yet_free", TURN, 26 * MiB - K64, 58 * MiB, BIG, 58 * MiB, 58 * MiB},
	{"turn_run_just_free", TURN, 26 * MiB, 58 * MiB, BIG, 58 * MiB, 90 * MiB},
	{"turn_back_on_the_grid", TURN, 40 * MiB, 40 * MiB, BIG, 40 * MiB, 58 * MiB},
	{"turn_last_part", TURN, 90 * MiB, 122 * MiB, 128 * MiB, 122 * MiB, 128 * MiB},
	// A run of the whole window on a grid: the first ends there, the next
	// once the read has reached it, a whole window.
	{"turn_whole_window_first_run", WHOLE_TURN, 0, 0, BIG, 0, 8 * MiB},
	{"turn_whole_window_waits", WHOLE_TURN, 8 * MiB - K64, 8 * MiB, BIG, 8 * MiB, 8 * MiB},
	{"turn_whole_window_next", WHOLE_TURN, 8 * MiB, 8 * MiB, BIG, 8 * MiB, 48 * MiB},
	// The first file's grid is the run's multiples: after a first run of
	// 4 MiB, the next ends at 32.
	{"first_turn_back_on_multiples", in_turn(TWO_RUNS, 0, 5), 0, 4 * MiB, BIG, 4 * MiB,
	    32 * MiB},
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
	for (const lookahead_policy &p : {SHARED_DEVICE, TWO_RUNS, in_turn(TWO_RUNS, 4, 5),
	    window_policy(share_window(9 * M)),
	    in_turn(SHARED_DEVICE, 4, 5), in_turn(SHARED_DEVICE, 0, 5),
	    in_turn(window_policy(share_window(9 * M)), 3, 5), REACH}) {
		off_t advised = 0;
		for (off_t pos = 0; pos < size; pos += K64) {
			for (range a; (a = next_range(pos, advised, size, p)).to > a.from;) {
				ASSERT_EQ(a.from, advised) << "at " << pos;
				ASSERT_GE(a.from, pos);
				ASSERT_LE(a.to, pos + std::max(p.window, p.reach));
				ASSERT_LE(a.to, size);
				ASSERT_TRUE(a.to - a.from == p.run || a.to == size ||
				    (a.to + p.phase) % p.run == 0);
				advised = a.to;
			}
			ASSERT_GE(advised - pos, std::min(p.window - p.run, size - pos))
			    << "at " << pos;
		}
		EXPECT_EQ(advised, size);
	}
}

// A room: window, threshold and cap, what a cut would undo to, at the
// floor, probing.
constexpr room_state
rs(off_t w, off_t t, off_t c, off_t uw = 0, off_t ut = 0, bool floor = false,
    bool probing = false, bool closed = false)
{
	return {w, t, c, uw, ut, floor, probing, closed};
}

struct RoomCase {
	const char *name;
	room_state before;
	room_event event;
	observation seen;
	room_state after;
};

constexpr room_event RUN = room_event::run, LOSS = room_event::loss,
    SPURIOUS = room_event::spurious, BUDGET = room_event::budget;
constexpr observation NOTHING{};
constexpr off_t NOT_COUNTED = -1;

const RoomCase room_cases[] = {
	{"below_the_threshold_doubles", rs(4 * MiB, W, W), RUN, NOTHING,
	    rs(8 * MiB, W, W)},
	{"doubles_no_further_than_the_threshold", rs(12 * MiB, 16 * MiB, W), RUN, NOTHING,
	    rs(16 * MiB, 16 * MiB, W)},
	{"above_it_grows_by_a_mib", rs(16 * MiB, 16 * MiB, W), RUN, NOTHING,
	    rs(17 * MiB, 16 * MiB, W)},
	{"never_past_the_cap", rs(24 * MiB, 16 * MiB, 24 * MiB), RUN, NOTHING,
	    rs(24 * MiB, 16 * MiB, 24 * MiB)},
	// The floor is a level: the window grows off it again.
	{"off_the_floor", rs(2 * MiB, 2 * MiB, 16 * MiB, 0, 0, true), RUN, NOTHING,
	    rs(3 * MiB, 2 * MiB, 16 * MiB)},
	{"loss_not_counted_halves", rs(W, W, W, 0, 0, false, true), LOSS,
	    {NOT_COUNTED, 2 * W}, rs(W / 2, W / 2, W, W, W)},
	// Near the scan's end the files cannot have held a whole window.
	{"loss_halves_what_could_be_held", rs(W, W, W), LOSS,
	    {NOT_COUNTED, 10 * MiB}, rs(5 * MiB, 5 * MiB, W, W, W)},
	{"loss_counted_three_quarters_of_the_share", rs(16 * MiB, W, W), LOSS,
	    {8 * MiB, 100 * MiB}, rs(6 * MiB, 6 * MiB, W, 16 * MiB, W)},
	{"loss_counted_wider_widens_nothing", rs(16 * MiB, W, W), LOSS,
	    {W, 100 * MiB}, rs(16 * MiB, 16 * MiB, W)},
	{"loss_below_the_smallest_to_the_floor", rs(3 * MiB, 3 * MiB, W), LOSS,
	    {NOT_COUNTED, 100 * MiB}, rs(2 * MiB, 2 * MiB, W, 3 * MiB, 3 * MiB, true)},
	{"spurious_undone", rs(8 * MiB, 8 * MiB, W, 16 * MiB, W), SPURIOUS,
	    NOTHING, rs(16 * MiB, W, W)},
	{"spurious_off_the_floor", rs(2 * MiB, 2 * MiB, W, 4 * MiB, 4 * MiB, true),
	    SPURIOUS, NOTHING, rs(4 * MiB, 4 * MiB, W)},
	{"spurious_no_wider_than_a_cap_lowered_since", rs(8 * MiB, 8 * MiB, 12 * MiB,
	    16 * MiB, W), SPURIOUS, NOTHING, rs(12 * MiB, W, 12 * MiB)},
	{"spurious_with_nothing_to_undo", rs(8 * MiB, 8 * MiB, W), SPURIOUS, NOTHING,
	    rs(8 * MiB, 8 * MiB, W)},
	{"grown_back_to_the_cut_nothing_to_undo", rs(15 * MiB, 8 * MiB, W, 16 * MiB,
	    W), RUN, NOTHING, rs(16 * MiB, 8 * MiB, W)},
	// A limit raised, and seen: the window doubles into the new room.
	{"budget_raised_and_seen", rs(6 * MiB, 6 * MiB, 8 * MiB), BUDGET,
	    {W, 0, true}, rs(6 * MiB, W, W, 0, 0, false, true)},
	// Where a limit may lie unseen, it is grown into a step at a time,
	// to the first window at most.
	{"budget_raised_unseen", rs(6 * MiB, 6 * MiB, 8 * MiB), BUDGET, {W, 0, false},
	    rs(6 * MiB, 6 * MiB, FIRST_WINDOW)},
	{"budget_lowered", rs(32 * MiB, W, W, 0, 0, false, true), BUDGET,
	    {8 * MiB, 0, true}, rs(8 * MiB, W, 8 * MiB, 0, 0, false, true)},
	{"budget_below_the_smallest_to_the_floor", rs(32 * MiB, 32 * MiB, W), BUDGET,
	    {0, 0, true}, rs(2 * MiB, 32 * MiB, 2 * MiB, 0, 0, true)},
	// Where the floor's window does not fit either, the room closes, and
	// a budget with room opens it at the floor, to grow from there.
	{"budget_that_cannot_hold_the_floor_closes", rs(32 * MiB, 32 * MiB, W), BUDGET,
	    {0, 0, true, false}, rs(2 * MiB, 32 * MiB, 2 * MiB, 0, 0, true, false, true)},
	{"budget_with_room_opens", rs(2 * MiB, 2 * MiB, 2 * MiB, 0, 0, true, false, true),
	    BUDGET, {W, 0, true}, rs(2 * MiB, W, W, 0, 0, true, true)},
};

class NextRoom : public testing::TestWithParam<RoomCase> {};

TEST_P(NextRoom, OneEventMovesTheRoom)
{
	const RoomCase &c = GetParam();
	room_state r = next_room(c.before, c.event, c.seen);
	EXPECT_EQ(r.window, c.after.window);
	EXPECT_EQ(r.thresh, c.after.thresh);
	EXPECT_EQ(r.cap, c.after.cap);
	EXPECT_EQ(r.undo_window, c.after.undo_window);
	EXPECT_EQ(r.undo_thresh, c.after.undo_thresh);
	EXPECT_EQ(r.floor, c.after.floor);
	EXPECT_EQ(r.probing, c.after.probing);
	EXPECT_EQ(r.closed, c.after.closed);
	EXPECT_EQ(room_broken(r), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextRoom, testing::ValuesIn(room_cases),
    case_name<RoomCase>);

// Any run of events keeps the invariants, and from anywhere the window
// finds its way back to the cap once the losses stop.
TEST(NextRoom, KeepsItsBoundsAndFindsItsWayBack)
{
	unsigned seed = 12345;
	auto draw = [&seed](unsigned n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 16) % n;
	};
	room_state r = rs(START_RUN, W, W, 0, 0, false, true);
	for (int k = 0; k < 20000; k++) {
		auto e = static_cast<room_event>(draw(4));
		observation seen{draw(3) == 0 ? NOT_COUNTED : static_cast<off_t>(draw(160)) * MiB,
		    static_cast<off_t>(draw(200)) * MiB, draw(2) == 0, draw(8) != 0};
		if (e == BUDGET)
			seen.held = share_window(static_cast<std::uint64_t>(draw(160)) * M);
		r = next_room(r, e, seen);
		ASSERT_EQ(room_broken(r), nullptr) << "after event " << k;
		if (k % 1000 == 999) {
			// A closed room opens once the budget holds the floor.
			room_state back = r.closed ? next_room(r, BUDGET, {r.cap, 0, true}) : r;
			for (off_t n = 0; n < W / MiB; n++)
				back = next_room(back, RUN);
			EXPECT_EQ(back.window, back.cap) << "stuck below the cap after event " << k;
		}
	}
}

struct PlanCase {
	const char *name;
	room_state room;
	run_seen seen;
	off_t room_after, window;	// the room's window as the run leaves it; the run's window
	off_t phase;	// where the run's grid lies (-1: none)
	bool moves;
	off_t reach = 0;	// how far off a file's end is taken whole
};

constexpr room_state R16 = rs(16 * MiB, W, W), AT_CAP = rs(W, W, W),
    PROBING = rs(16 * MiB, W, W, 0, 0, false, true);

const PlanCase plan_cases[] = {
	// The leading file's run doubles the room below its threshold.
	{"leading_run_grows", R16, {true, true, false, false, 1, 5}, 32 * MiB, 32 * MiB, -1, true},
	// A loss since the last: the room moves with the run, but no wider.
	{"after_a_loss_no_wider", R16, {true, true, true, false, 1, 5}, 16 * MiB, 16 * MiB, -1, true},
	{"another_file_moves_nothing", R16, {true, false, false, false, 1, 5}, 16 * MiB, 16 * MiB, -1,
	    false},
	// Before the trial is over: its short runs, and the room stays.
	{"trial_runs_short", R16, {false, true, false, false, 1, 5}, 16 * MiB, START_RUN, -1, false},
	// Nothing can look, and a limit may lie unseen: the smallest window.
	{"blind_smallest", R16, {true, false, false, true, 1, 5}, 16 * MiB, MIN_WINDOW, -1, false},
	// At its cap, each file's runs end a turns-th of a run before the next file's.
	{"at_the_cap_in_turn", AT_CAP, {true, false, false, false, 2, 5}, W, W, W * 2 / 5 / MiB * MiB, false},
	{"at_the_cap_first_turn", AT_CAP, {true, true, false, false, 0, 5}, W, W, 0, true},
	// A file's end within the cap is taken whole where the room is known
	// and no loss has shown it smaller; not in the trial, and not where a
	// limit may lie unseen.
	{"known_room_reaches_the_cap", PROBING, {true, false, false, false, 1, 5, true}, 16 * MiB,
	    16 * MiB, -1, false, W},
	{"known_room_after_a_loss_reaches_nothing", R16, {true, false, false, false, 1, 5, true},
	    16 * MiB, 16 * MiB, -1, false, 0},
	{"unseen_room_reaches_nothing", PROBING, {true, false, false, false, 1, 5, false}, 16 * MiB,
	    16 * MiB, -1, false, 0},
	{"at_the_cap_reaches_nothing", rs(W, W, W, 0, 0, false, true), {true, false, false, false, 1, 5,
	    true}, W, W, W / 5 / MiB * MiB, false, 0},
	{"leading_run_reaches_nothing", PROBING, {true, true, false, false, 0, 5, true}, 32 * MiB,
	    32 * MiB, -1, true, 0},
	{"trial_reaches_nothing", PROBING, {false, false, false, false, 1, 5, true}, 16 * MiB,
	    START_RUN, -1, false, 0},
};

class PlanRun : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanRun, SizesTheNextRun)
{
	const PlanCase &c = GetParam();
	run_plan plan = plan_run(c.room, c.seen);
	EXPECT_EQ(plan.room.window, c.room_after);
	EXPECT_EQ(plan.policy.window, c.window);
	EXPECT_EQ(plan.policy.run, c.window);
	EXPECT_EQ(plan.policy.phase, c.phase);
	EXPECT_EQ(plan.moves, c.moves);
	EXPECT_EQ(plan.policy.reach, c.reach);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanRun, testing::ValuesIn(plan_cases), case_name<PlanCase>);

// The way the scan goes, and how each stage ends: at the offset given,
// and the time then.
struct Step {
	off_t pos;
	std::int64_t ns;
	bool hints;
	judging stage;
	off_t mark;
	off_t asked_to = 0;	// how far the furthest file is asked for
	off_t read_to = 0;	// how far the furthest file has been read
	bool pays = true;	// the hints' costs since they restarted
	bool budget = false;	// a reading of the budget, not a read
	bool found_cached = false;
};

struct JudgementCase {
	const char *name;
	bool hints;	// the way it went before
	off_t from;	// where the judgement starts
	std::vector<Step> steps;
	judging stage = judging::waiting;	// the stage it starts in
	off_t trial_end = 0;
	bool proven = false;
};

constexpr off_t G = 1024 * MiB, C = 64 * 1024;
constexpr judging TRIAL = judging::trial, WAITING = judging::waiting, TIMING = judging::timing,
    SWITCHING = judging::switching, OTHER = judging::timing_other;

// How far ahead of the read the furthest file is asked for when the
// hints are turned off: the readahead is timed from there.
constexpr off_t A = 30 * MiB;

const JudgementCase judgement_cases[] = {
	// Hints three times as fast as the readahead: kept, and judged again
	// twice as far into the scan.
	{"hints_kept", true, 4 * G, {{4 * G, 0, true, TIMING, 4 * G + STRETCH},
	    {4 * G + STRETCH, 100, false, SWITCHING, 4 * G + STRETCH + A, 4 * G + STRETCH + A},
	    {4 * G + STRETCH + A, 200, false, OTHER, 4 * G + 2 * STRETCH + A},
	    {4 * G + 2 * STRETCH + A, 500, true, WAITING, 8 * G}}},
	// The readahead a tenth faster: the hints stop, to be tried again.
	{"readahead_faster_wins", true, 4 * G, {{4 * G, 0, true, TIMING, 4 * G + STRETCH},
	    {4 * G + STRETCH, 100, false, SWITCHING, 4 * G + STRETCH + A, 4 * G + STRETCH + A},
	    {4 * G + STRETCH + A, 200, false, OTHER, 4 * G + 2 * STRETCH + A},
	    {4 * G + 2 * STRETCH + A, 290, false, WAITING, 5 * G + 2 * STRETCH + A}}},
	// Faster by less than a twentieth: the hints stay.
	{"readahead_a_little_faster_loses", true, 4 * G, {{4 * G, 0, true, TIMING, 4 * G + STRETCH},
	    {4 * G + STRETCH, 100, false, SWITCHING, 4 * G + STRETCH + A, 4 * G + STRETCH + A},
	    {4 * G + STRETCH + A, 200, false, OTHER, 4 * G + 2 * STRETCH + A},
	    {4 * G + 2 * STRETCH + A, 296, true, WAITING, 8 * G}}},
	// The readahead's stretch is over at the first reading of the clock
	// that shows it lost: as long as the hints' and a twentieth less.
	{"readahead_loses_before_its_stretch_ends", true, 4 * G, {{4 * G, 0, true, TIMING,
	    4 * G + STRETCH},
	    {4 * G + STRETCH, 100, false, SWITCHING, 4 * G + STRETCH + A, 4 * G + STRETCH + A},
	    {4 * G + STRETCH + A, 200, false, OTHER, 4 * G + 2 * STRETCH + A},
	    {4 * G + STRETCH + A + C, 295, false, OTHER, 4 * G + 2 * STRETCH + A, 0, 0, true, true},
	    {4 * G + STRETCH + A + 2 * C, 296, true, WAITING, 8 * G, 0, 0, true, true}}},
	// A read before the stage's end brings no reading of the clock.
	{"readahead_stretch_read_on", true, 4 * G, {{4 * G, 0, true, TIMING, 4 * G + STRETCH},
	    {4 * G + STRETCH, 100, false, SWITCHING, 4 * G + STRETCH + A, 4 * G + STRETCH + A},
	    {4 * G + STRETCH + A, 200, false, OTHER, 4 * G + 2 * STRETCH + A},
	    {4 * G + STRETCH + A + C, 0, false, OTHER, 4 * G + 2 * STRETCH + A}}},
	// Hints tried again and slower than the readahead by more than a
	// twentieth, before their stretch ends: stopped there.
	{"hints_tried_again_lose_before_their_stretch_ends", false, G, {{G, 0, false, TIMING,
	    G + STRETCH},
	    {G + STRETCH, 100, true, SWITCHING, G + STRETCH + W},
	    {G + STRETCH + W, 200, true, OTHER, G + 2 * STRETCH + W},
	    {G + STRETCH + W + C, 305, true, OTHER, G + 2 * STRETCH + W, 0, 0, true, true},
	    {G + STRETCH + W + 2 * C, 306, false, WAITING, 2 * G + STRETCH + W + 2 * C, 0, 0, true,
	    true}}},
	// Nothing asked for ahead of the read: the readahead is timed at once.
	{"nothing_ahead", true, 4 * G, {{4 * G, 0, true, TIMING, 4 * G + STRETCH},
	    {4 * G + STRETCH, 100, false, SWITCHING, 4 * G + STRETCH, 0},
	    {4 * G + STRETCH, 100, false, OTHER, 4 * G + 2 * STRETCH}}},
	// Hints that lost are tried again, and win where the disk became one
	// that seeks.
	{"hints_tried_again_win", false, G, {{G, 0, false, TIMING, G + STRETCH},
	    {G + STRETCH, 400, true, SWITCHING, G + STRETCH + W},
	    {G + STRETCH + W, 500, true, OTHER, G + 2 * STRETCH + W},
	    {G + 2 * STRETCH + W, 600, true, WAITING, 2 * G}}},
	{"hints_tried_again_lose", false, G, {{G, 0, false, TIMING, G + STRETCH},
	    {G + STRETCH, 100, true, SWITCHING, G + STRETCH + W},
	    {G + STRETCH + W, 200, true, OTHER, G + 2 * STRETCH + W},
	    {G + 2 * STRETCH + W, 400, false, WAITING, 2 * G + 2 * STRETCH + W}}},
	// A call before the stage's end changes nothing.
	{"before_the_mark", true, 4 * G, {{4 * G - 1, 0, true, WAITING, 4 * G}}},
	// The trial, its first cold page at 3 MiB, its end at 5: judged once
	// any file has read past the cold page; hints that pay go on, to be
	// judged at JUDGE_HINTS.
	{"trial_pays", true, 3 * MiB, {{C, 0, true, TRIAL, 3 * MiB, 0, 3 * MiB},
	    {C, 0, true, WAITING, JUDGE_HINTS, 0, 3 * MiB + C}}, TRIAL, 5 * MiB},
	// Hints that seem not to pay at the cold page: judged again at the
	// trial's end, and stopped there.
	{"trial_does_not_pay", true, 3 * MiB, {
	    {C, 0, true, TRIAL, 5 * MiB, 0, 3 * MiB + C, false},
	    {2 * C, 0, true, TRIAL, 5 * MiB, 0, 4 * MiB, false},
	    {3 * C, 0, false, WAITING, 3 * C + RETRY_HINTS, 0, 5 * MiB + C, false}}, TRIAL, 5 * MiB},
	{"trial_pays_at_its_end", true, 3 * MiB, {
	    {C, 0, true, TRIAL, 5 * MiB, 0, 3 * MiB + C, false},
	    {2 * C, 0, true, WAITING, JUDGE_HINTS, 0, 5 * MiB + C}}, TRIAL, 5 * MiB},
	// A reading of the budget judges no trial.
	{"trial_not_judged_by_the_budget", true, 3 * MiB,
	    {{C, 0, true, TRIAL, 3 * MiB, 0, 4 * MiB, false, true}}, TRIAL, 5 * MiB},
	// At a reading of the budget, hints that did not pay since the last
	// stop, to be tried again ...
	{"dear_hints_stop", true, 4 * G, {{G, 0, false, WAITING, G + RETRY_HINTS, 0, 0, false, true}}},
	// ... unless some read since was of a run found cached, a stretch
	// showed them to win, or a judgement is under way.
	{"dear_beside_cached_reads", true, 4 * G,
	    {{G, 0, true, WAITING, 4 * G, 0, 0, false, true, true}}},
	{"dear_but_proven", true, 4 * G, {{G, 0, true, WAITING, 4 * G, 0, 0, false, true}},
	    WAITING, 0, true},
	{"dear_while_timed", true, 4 * G, {{4 * G + C, 0, true, TIMING, 4 * G, 0, 0, false, true}},
	    TIMING},
	{"paying_hints_go_on", true, 4 * G, {{G, 0, true, WAITING, 4 * G, 0, 0, true, true}}},
};

class NextJudgement : public testing::TestWithParam<JudgementCase> {};

TEST_P(NextJudgement, GoesTheFasterWay)
{
	const JudgementCase &c = GetParam();
	judgement j{c.hints, c.stage, c.from, 0, 0, 0, c.proven, c.trial_end};
	for (const Step &s : c.steps) {
		SCOPED_TRACE("at " + std::to_string(s.pos));
		j = next_judgement(j, {s.pos, s.ns, s.asked_to, s.read_to, s.pays, s.budget,
		    s.found_cached});
		EXPECT_EQ(j.hints, s.hints);
		EXPECT_EQ(j.stage, s.stage);
		EXPECT_EQ(j.mark, s.mark);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, NextJudgement, testing::ValuesIn(judgement_cases),
    case_name<JudgementCase>);

struct LossCase {
	const char *name;
	loss_memory memory;
	loss_seen seen;
	loss_answer answer;
	bool again_cut;	// whether the loss now asked for again made the last cut
};

constexpr page_fate KEPT = page_fate::kept, DROPPED = page_fate::dropped,
    ALONE = page_fate::alone, RECLAIMED = page_fate::reclaimed;
constexpr loss_answer LEFT = loss_answer::none, UNDO = loss_answer::undo,
    AGAIN = loss_answer::ask_again, CUT = loss_answer::cut;

// The last cut at 8 MiB; the range last asked for again [6, 7) MiB.
constexpr loss_memory CUT_AT_8{8 * MiB, {6 * MiB, 7 * MiB}, false};
constexpr loss_memory ITS_CUT{8 * MiB, {6 * MiB, 7 * MiB}, true};

const LossCase loss_cases[] = {
	{"kept", CUT_AT_8, {9 * MiB, KEPT, false, false}, LEFT, false},
	{"kept_keeps_the_cut_its_own", ITS_CUT, {9 * MiB, KEPT, false, false}, LEFT, true},
	// Reclaimed past the last cut: a new event.
	{"reclaimed_past_the_cut", CUT_AT_8, {9 * MiB, RECLAIMED, false, false}, CUT, true},
	{"reclaimed_at_the_cut", CUT_AT_8, {8 * MiB, RECLAIMED, false, false}, CUT, true},
	// Asked for before the last cut: gone in that event.
	{"reclaimed_in_the_last_event", CUT_AT_8, {5 * MiB, RECLAIMED, false, false}, AGAIN,
	    false},
	// Asked for again since: gone in another.
	{"reclaimed_after_asked_again", CUT_AT_8, {6 * MiB, RECLAIMED, false, false}, CUT, true},
	// A hint dropped, or a page gone alone, shows no memory full.
	{"dropped", CUT_AT_8, {9 * MiB, DROPPED, false, false}, AGAIN, false},
	{"alone", CUT_AT_8, {9 * MiB, ALONE, false, false}, AGAIN, false},
	// Through mincore, asked for again and still missing once the rest is
	// in: failed to read, and the cut its loss made undone.
	{"failed_undoes_its_cut", ITS_CUT, {6 * MiB, RECLAIMED, true, true}, UNDO, false},
	{"failed_undoes_nothing_else", CUT_AT_8, {6 * MiB, RECLAIMED, true, true}, UNDO, false},
	// ... still being read: asked for again from the read on, no cut, and
	// the cut still its own.
	{"pending_asks_again", ITS_CUT, {6 * MiB + 64 * 1024, RECLAIMED, true, false}, AGAIN, true},
	{"pending_cuts_nothing", CUT_AT_8, {6 * MiB + 64 * 1024, RECLAIMED, true, false}, AGAIN, false},
	// Through mincore, outside what was asked for again: as through cachestat.
	{"mincore_past_the_cut", ITS_CUT, {9 * MiB, RECLAIMED, true, false}, CUT, true},
	{"mincore_in_the_last_event", ITS_CUT, {5 * MiB, RECLAIMED, true, false}, AGAIN, false},
};

class AnswerLoss : public testing::TestWithParam<LossCase> {};

TEST_P(AnswerLoss, OnlyAReclaimOfItsOwnEventCuts)
{
	const LossCase &c = GetParam();
	loss_step step = answer_loss(c.memory, c.seen);
	EXPECT_EQ(step.answer, c.answer);
	EXPECT_EQ(step.again_cut, c.again_cut);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerLoss, testing::ValuesIn(loss_cases), case_name<LossCase>);

// Hints stop paying only where they take more than half of the scan's
// time and the scan's thread ran nine tenths of it: a thread that waits
// for the disk pays nothing for them.
TEST(HintsPay, UnlessTheyTakeHalfOfAScanBoundByTheCpu)
{
	EXPECT_TRUE(hints_pay(0, 0, 0));
	EXPECT_TRUE(hints_pay(10, 100, 100));
	EXPECT_TRUE(hints_pay(50, 100, 100));
	EXPECT_FALSE(hints_pay(51, 100, 100));
	EXPECT_FALSE(hints_pay(51, 90, 100));
	EXPECT_TRUE(hints_pay(51, 89, 100));
	EXPECT_TRUE(hints_pay(60, 70, 100));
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
	trail t{c.dropped * B, c.surveyed * B, {}, {}};
	for (int b : c.warm)
		t.warm[static_cast<std::size_t>(b % TRAIL_BLOCKS)] = true;
	range r = next_drop(t, c.upto);
	EXPECT_EQ(r.from, c.drop.from * B);
	EXPECT_EQ(r.to, c.drop.to * B);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextDrop, testing::ValuesIn(drop_cases),
    case_name<DropCase>);

// The step, driven with recorded answers: the calls it asks for, in
// order, and what the event leaves of the scan's state. Five members on
// one disk, looked into through cachestat, nothing cached before.
std::string
shown(off_t n)
{
	return n % MiB == 0 ? std::to_string(n / MiB).append("M") : std::to_string(n);
}

std::string
shown(const request &r)
{
	static const char *const names[] = {"page_lost", "page_cached", "cache_walk",
	    "cached_bytes", "run_cached", "scan_clock", "cpu_clock", "budget", "hint",
	    "give_back", "readahead"};
	std::string s = names[static_cast<int>(r.what)];
	if (r.what == call::budget)
		return s.append(" ").append(std::to_string(r.from));
	if (r.file < 0)
		return s;
	s.append(" ").append(std::to_string(r.file));
	if (r.what == call::readahead)
		return s.append(r.flag ? " random" : " sequential");
	s.append(" ").append(shown(r.from));
	if (r.what != call::page_cached)
		s.append("-").append(shown(r.to));
	return s;
}

answer
with(answer a)
{
	a.probe = cache_probe::cachestat;
	return a;
}
const answer DONE = with({});
const answer YES = with({page_fate::kept, true, 0, 0, false, false, {}});
const answer NO = DONE;
answer fate(page_fate f) { return with({f, false, 0, 0, false, false, {}}); }
answer at(off_t n) { return with({page_fate::kept, false, n, 0, false, false, {}}); }
answer clock(std::int64_t ns) { return with({page_fate::kept, false, 0, ns, false, false, {}}); }
answer share(off_t n) { return with({page_fate::kept, false, n, 0, true, true, {}}); }

member set_members[5];

// Steps through e on the answers, which must be all it asks for.
std::vector<std::string>
stepped(scan_state &s, const lookahead_event &e, const std::vector<answer> &answers)
{
	std::vector<std::string> calls;
	scan_state out;
	request next;
	for (std::size_t n = 0; !step(s, e, answers.data(), static_cast<int>(n), out, &next); n++) {
		calls.push_back(shown(next));
		if (n == answers.size()) {
			ADD_FAILURE() << "asked for more than the answers recorded";
			return calls;
		}
	}
	s = out;
	return calls;
}

const std::vector<answer> START_ANSWERS = {share(W), clock(0), DONE, DONE, DONE, DONE, DONE};

lookahead_event
event(bool start, int file = 0, off_t pos = 0)
{
	for (member &m : set_members)
		m = {-1, -1, 64 * G, 128 << 10, W, cache_probe::cachestat, true, 0, 0, {}};
	lookahead_event e{start, set_members, 5, 64 * G, file, pos, C, {}};
	for (cache_probe &p : e.probe)
		p = cache_probe::cachestat;
	return e;
}

scan_state
started()
{
	scan_state s{};
	stepped(s, event(true), START_ANSWERS);
	return s;
}

// Past the trial, each file read to at and asked for up to ahead.
void
judged_at(scan_state &s, const room_state &room, off_t at, off_t ahead)
{
	s.judge = hints_started();
	s.room = room;
	for (int i = 0; i < 5; i++) {
		s.files[i].next = at;
		s.files[i].ahead = ahead;
	}
	s.read_to = at;
}

struct StepCase {
	const char *name;
	void (*before)(scan_state &);
	int file;
	off_t pos;
	std::vector<answer> answers;
	std::vector<std::string> calls;
	room_state room;	// after
	off_t ahead;	// of the file read, after
	bool hinted;
};

const StepCase step_cases[] = {
	// The first read asks for the trial's short run, a piece at a time
	// while the room is probed, and looks at its first cold page.
	{"first_read_begins_the_trial", [](scan_state &) {}, 0, 0,
	    {NO, clock(10), at(0), clock(20), clock(10), YES, clock(30), fate(page_fate::kept)},
	    {"run_cached 0 0M-4M", "cpu_clock", "cache_walk 0 0M-4M", "scan_clock", "cpu_clock",
	    "hint 0 0M-4M", "cpu_clock", "page_lost 0 0M-4M"},
	    rs(FIRST_WINDOW, W, W, 0, 0, false, true), 4 * MiB, true},
	// A failed hint ends that file's hints, to the kernel's readahead.
	{"a_failed_hint_ends_the_files_hints", [](scan_state &) {}, 0, 0,
	    {NO, clock(10), at(0), clock(20), clock(10), NO, DONE, clock(30)},
	    {"run_cached 0 0M-4M", "cpu_clock", "cache_walk 0 0M-4M", "scan_clock", "cpu_clock",
	    "hint 0 0M-4M", "readahead 0 sequential", "cpu_clock"},
	    rs(FIRST_WINDOW, W, W, 0, 0, false, true), 4 * MiB, false},
	// A reclaimed page cuts the room to what the files were seen to
	// hold (three quarters of 8 MiB), and what was lost is asked for
	// again within the window left.
	{"a_reclaim_cuts_to_what_the_files_held",
	    [](scan_state &s) { judged_at(s, rs(16 * MiB, W, W), 32 * MiB, 48 * MiB); }, 0, 32 * MiB,
	    {clock(0), fate(page_fate::reclaimed), at(40 * MiB), share(W), clock(0), clock(0),
	    clock(0), at(8 * MiB), at(8 * MiB), at(8 * MiB), at(8 * MiB), at(8 * MiB), clock(0), YES,
	    clock(0)},
	    {"scan_clock", "page_lost 0 32M-48M", "cache_walk 0 33M-48M", "budget 5", "scan_clock",
	    "cpu_clock", "cpu_clock", "cached_bytes 0 16M-48M", "cached_bytes 1 16M-48M",
	    "cached_bytes 2 16M-48M", "cached_bytes 3 16M-48M", "cached_bytes 4 16M-48M",
	    "cpu_clock", "hint 0 32M-38M", "cpu_clock"},
	    rs(6 * MiB, 6 * MiB, W, 16 * MiB, W), 48 * MiB, true},
	// A limit lowered, read at the budget's turn, gives back what every
	// file was asked for beyond the window it leaves.
	{"a_lowered_limit_gives_back",
	    [](scan_state &s) { judged_at(s, rs(W, W, W), 64 * MiB, 112 * MiB); }, 0, 64 * MiB,
	    {clock(0), share(8 * MiB), DONE, DONE, DONE, DONE, DONE, clock(0), clock(0), clock(0),
	    fate(page_fate::kept)},
	    {"scan_clock", "budget 5", "give_back 0 72M-112M", "give_back 1 72M-112M",
	    "give_back 2 72M-112M", "give_back 3 72M-112M", "give_back 4 72M-112M", "scan_clock",
	    "cpu_clock", "cpu_clock", "page_lost 0 64M-72M"},
	    rs(8 * MiB, W, 8 * MiB), 72 * MiB, true},
	// A file not hinted asks for nothing.
	{"an_unhinted_file_asks_nothing", [](scan_state &s) { s.files[2].hinted = false; }, 2, 0,
	    {}, {}, rs(FIRST_WINDOW, W, W, 0, 0, false, true), 0, false},
};

class Stepped : public testing::TestWithParam<StepCase> {};

TEST(Stepped, StartWithRoomToSpare)
{
	scan_state s{};
	EXPECT_EQ(stepped(s, event(true), START_ANSWERS), (std::vector<std::string>{"budget 5",
	    "scan_clock", "readahead 0 random", "readahead 1 random", "readahead 2 random",
	    "readahead 3 random", "readahead 4 random"}));
	EXPECT_EQ(s.room.window, FIRST_WINDOW);
	EXPECT_EQ(s.room.cap, W);
	EXPECT_EQ(s.budget_at, BUDGET_EVERY);
	EXPECT_EQ(scan_broken(s), nullptr);
}

TEST_P(Stepped, AsksForItsCallsInOrder)
{
	const StepCase &c = GetParam();
	scan_state s = started();
	c.before(s);
	EXPECT_EQ(stepped(s, event(false, c.file, c.pos), c.answers), c.calls);
	EXPECT_EQ(s.room.window, c.room.window);
	EXPECT_EQ(s.room.thresh, c.room.thresh);
	EXPECT_EQ(s.room.cap, c.room.cap);
	EXPECT_EQ(s.room.undo_window, c.room.undo_window);
	EXPECT_EQ(s.files[c.file].ahead, c.ahead);
	EXPECT_EQ(s.files[c.file].hinted, c.hinted);
	EXPECT_EQ(s.files[c.file].next, c.hinted || c.calls.size() ? c.pos + C : c.pos);
	EXPECT_EQ(scan_broken(s), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Stepped, testing::ValuesIn(step_cases), case_name<StepCase>);

struct LagCase {
	const char *name;
	room_state room;
	judgement judge;
	bool hinted;
	off_t lag;	// how far behind its read file 2's drops may wait for a hint
};

const LagCase lag_cases[] = {
	// Taking turns at the cap, with no loss seen: two turns of a run.
	{"at_the_cap_two_turns", rs(W, W, W, 0, 0, false, true), hints_started(), true,
	    2 * W / 5 / MiB * MiB},
	{"at_a_cap_under_a_limit", rs(20 * MiB, 20 * MiB, 20 * MiB, 0, 0, false, true),
	    hints_started(), true, 8 * MiB},
	// Below the cap, after a loss, in the trial, with the hints stopped
	// or the file not hinted, the files drop at their reads.
	{"below_the_cap", rs(64 * MiB, W, W, 0, 0, false, true), hints_started(), true, 0},
	{"after_a_loss", rs(W, W, W), hints_started(), true, 0},
	{"in_the_trial", rs(W, W, W, 0, 0, false, true), trial_begun(0, MiB), true, 0},
	{"hints_stopped", rs(W, W, W, 0, 0, false, true), hints_stopped(0), true, 0},
	{"file_not_hinted", rs(W, W, W, 0, 0, false, true), hints_started(), false, 0},
};

class DropLag : public testing::TestWithParam<LagCase> {};

TEST_P(DropLag, WaitsOnlyWhereTheFilesTakeTurns)
{
	const LagCase &c = GetParam();
	scan_state s = started();
	s.room = c.room;
	s.judge = c.judge;
	s.files[2].hinted = c.hinted;
	EXPECT_EQ(drop_lag(s, 2), c.lag);
}

INSTANTIATE_TEST_SUITE_P(Cases, DropLag, testing::ValuesIn(lag_cases), case_name<LagCase>);

}  // namespace
