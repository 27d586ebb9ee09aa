// The hints that a scan of the stripe set actually gives, recorded in
// place of the kernel (fake_kernel.cpp), over a table of stripe sets:
// how far each file is asked for, that what is asked for lies inside
// the file, the window and the scan's reach, and which of the kernel's
// readahead modes each file is left in.
#include "drop_behind.h"
#include "fake_kernel.h"
#include "lookahead.h"
#include "loop.h"
#include "scratch.h"
#include "names.h"
#include "stripe_set.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t C = CHUNKSIZE;
constexpr off_t K = 1024;
constexpr off_t DIRECTORY = -1;
constexpr off_t PIPE = -2;	// holding one chunk, its writer gone
constexpr off_t WHOLE = -1;	// asked for up to the shortest file's end
constexpr off_t ANY = -2;	// how far is not what the row shows
constexpr std::uint64_t NONE = UINT64_MAX;
// The readahead mode each file is left in: the last of the sequential
// and random hints, or neither.
constexpr int S = POSIX_FADV_SEQUENTIAL;
constexpr int R = POSIX_FADV_RANDOM;
constexpr int NEITHER = -1;

using Each = std::array<off_t, NSTRIPES>;
using Modes = std::array<int, NSTRIPES>;

constexpr Each
same(off_t v)
{
	return {v, v, v, v, v};
}

constexpr Modes
modes(int m)
{
	return {m, m, m, m, m};
}

struct HintCase {
	const char *name;
	Each sizes;
	std::uint64_t memory = NONE;
	std::uint64_t memory_later = 0;	// available once stripe 0 reads from memory_from on
	off_t memory_from = -1;
	bool complete = true;	// no limit can lie beyond what was seen
	bool warm = false;
	off_t warm_to = 0;	// the head of every file cached up to here
	bool holes = false;	// only the first page of every MiB cached
	off_t follows = 0;	// the kernel's readahead this far ahead of the reads
	off_t other_from = 0, other_to = 0;	// another program's pages of every file
	int fail_stripe = -1, fail_at = 0;	// the fail_at-th WILLNEED fails
	int lose_stripe = -1, lose_too = -1;	// each loses its page at lose_at
	off_t lose_at = 0;
	off_t lose_too_at = -1;	// where lose_too loses its page instead
	off_t cached_each = -1;	// what each file holds when counted; -1: it cannot be
	bool lone_loss = false;	// the lost page alone gone, the rest around it cached
	off_t lose_len = 1;	// the lost range, a page a MiB
	bool absent_loss = false;	// lost as a hint the file system dropped: absent, not evicted
	bool failed_loss = false;	// through mincore, a read that failed: missing, and again once asked for
	bool failed_too = false;	// lose_too's loss alone such a read
	int warm_stripe = -1;	// every page of it cached before the scan
	bool mincore = false;	// the page cache looked into through mincore
	int blind_stripe = -1;	// nothing can tell what of it is cached
	std::int64_t cost_ns = 0;	// of each 128 KiB hinted, on a disk of 10 µs a chunk, no seek
	off_t costs_from = -1;	// and from here on the rotating disk's, or
	bool dearer_later = false;	// the dearer hints' and the disk that does not seek
	std::int64_t drop_ns = 0;	// CPU time of a page dropped
	bool skips_async = false;	// a file system that skips hints on a descriptor read ahead
	bool slow_disk = false;	// 16 MB/s: the budget's clock reads it every few MiB
	bool opens_late = false;	// the first hint given at a later read, from there
	off_t readahead = 64 * K;	// the device's
	off_t largest_request = 0;	// the device's, where it is known
	bool separate_disks = false;	// each file on a disk of its own
	bool loop_devices = false;	// each member a loop device (needs root)
	// What the scan must show.
	Each reach = same(WHOLE);	// how far each file is asked for
	Modes mode = modes(R);
	off_t window = SHARED_DEVICE.window;	// no hint further ahead of the reads
	bool reasked = false;	// the lost page asked for again
	bool regrows = false;	// and the window wider again after it
	off_t after_loss = 0;	// no hint further ahead than this once it was lost, until
				// the reads pass that far (the window then grows back),
				// but for a file that cannot be counted
	bool refills = false;	// and some hint that far ahead
	bool floored = false;	// back to the kernel's readahead, the smallest window kept
	bool back = false;	// and off it again, the window grown past the smallest
	bool fills = false;	// some hint reaches the window's far end: it was filled
	bool in_turn = false;	// once the window is at its widest, no two files asked for at one read
	bool drops_wait = false;	// most blocks dropped between a hint's pieces, not at reads
	bool doubles = false;	// asked for at most twice as far ahead as at the read before
	off_t narrow = 0;	// no hint further ahead than this at the reads from narrow_from
	off_t narrow_from = 0, narrow_to = 0;	// to narrow_to
	off_t widened_by = 0;	// and some hint further ahead than narrow at a read before this
	bool rejudged = false;	// hints given again after they stopped
	int given_back = 0;	// files that gave back what lay beyond their windows, at the first cut
	int gives_back = 1;	// the most times one file gives back
	off_t piece = 128 * K;	// the longest single hint, where any is given
	int seeks = 0;	// where set, the most seeks the disk makes
};

const HintCase hint_cases[] = {
	{.name = "cold_one_disk", .sizes = same(12 * MiB + 5)},
	// With memory to spare, each file is held up to the widest window
	// ahead, a whole window asked for once the run before it is read;
	// there, each later file waits its turn, and what the reads passed
	// is dropped while the next run is asked for.
	{.name = "widest_window_filled", .sizes = same(640 * MiB), .fills = true,
	    .in_turn = true, .drops_wait = true},
	// Drops dearer than the hints, made between a hint's pieces, are not
	// the hints' cost: the hints go on.
	{.name = "dear_drops_between_the_pieces", .sizes = same(640 * MiB), .drop_ns = 100000,
	    .drops_wait = true},
	// A file whose end lies within the widest window is asked for to its
	// end where a run would leave no more than a run: the rest, asked for
	// once the disk has gone on to the other files, would be a seek of
	// its own (a seek a file, and the trial's; 10 with the rest apart).
	{.name = "end_within_the_widest_window_whole", .sizes = same(96 * MiB), .seeks = 6},
	// But once the room is at its widest, the files keep their turns.
	{.name = "end_at_the_widest_window_in_turn", .sizes = same(128 * MiB), .in_turn = true},
	// Under a limit, where a run is the whole window, the files take
	// their turns too.
	{.name = "whole_window_runs_in_turn", .sizes = same(100 * MiB), .memory = 5 * 22 * MiB,
	    .in_turn = true},
	{.name = "short_member_bounds_all", .sizes = {9 * MiB, 3 * MiB + 17, 9 * MiB, 200 * K, 9 * MiB}},
	{.name = "window_of_a_tight_memory", .sizes = same(10 * MiB), .memory = 5 * 4 * MiB,
	    .window = 3 * MiB},
	{.name = "five_disks", .sizes = same(8 * MiB), .separate_disks = true,
	    .reach = same(0), .mode = modes(S)},
	// Five block devices: each node lives on /dev, but its data on the
	// device it names, so each file is alone on its disk.
	{.name = "five_block_devices", .sizes = same(8 * MiB), .loop_devices = true,
	    .reach = same(0), .mode = modes(S)},
	{.name = "warm_small_files", .sizes = same(200 * K), .warm = true, .reach = same(0)},
	{.name = "warm_large_files", .sizes = same(70 * MiB), .warm = true, .reach = same(0)},
	{.name = "cached_head_of_every_file", .sizes = same(40 * MiB), .warm_to = 20 * MiB},
	// Past a head that a reader cached through the kernel's readahead,
	// the readahead goes on ahead of the scan's reads: each run is in by
	// the time it is asked for, though it was not when the trail looked
	// at it, and is asked for by no hint.
	{.name = "kernel_readahead_ahead_of_the_reads", .sizes = same(40 * MiB),
	    .warm_to = 22 * MiB + 3 * C, .follows = 8 * MiB, .reach = same(0)},
	// Cached to a page that is no multiple of a run: the first run given
	// starts in cached pages, whose read says nothing of the disk. The
	// trial is judged at the first read of a page that was cold.
	{.name = "cached_head_judged_on_a_cold_read", .sizes = same(40 * MiB),
	    .warm_to = 22 * MiB + 3 * C},
	// Through mincore, a run is judged cached from a page at each of its
	// quarters: a head cached to the last quarter of the first run leaves
	// that run cold, and it is asked for.
	{.name = "cached_head_to_the_last_quarter_through_mincore", .sizes = same(40 * MiB),
	    .warm_to = 3 * START_RUN / 4, .mincore = true},
	// Only the first page of every MiB cached, where a sample of a page
	// at each quarter of a run would find them all: the runs are counted
	// whole, found cold, and asked for.
	{.name = "sampled_holes", .sizes = same(64 * MiB), .holes = true},
	// Another program's MiB inside a block, not at its start: the block
	// is kept whole.
	{.name = "a_mib_cached_inside_a_block", .sizes = same(8 * MiB), .other_from = 3 * MiB,
	    .other_to = 4 * MiB},
	// A share below the smallest window starts at the floor, as a cut
	// below it leaves the room: the smallest window, and the kernel's
	// own readahead, where what the process may take holds it ...
	{.name = "little_memory_the_floor", .sizes = same(8 * MiB), .memory = 12 * MiB,
	    .mode = modes(S), .window = MIN_WINDOW},
	// ... and where it does not, nothing is asked for ...
	{.name = "too_little_memory", .sizes = same(8 * MiB), .memory = 5 * MiB,
	    .reach = same(0), .mode = modes(S)},
	// ... until the budget, read again, shows a limit raised.
	{.name = "too_little_memory_at_the_start_only", .sizes = same(400 * MiB),
	    .memory = 5 * MiB, .memory_later = NONE, .memory_from = C, .opens_late = true,
	    .fills = true},
	{.name = "alone_beside_directories",
	    .sizes = {8 * MiB, DIRECTORY, DIRECTORY, DIRECTORY, DIRECTORY},
	    .reach = same(0), .mode = {S, NEITHER, NEITHER, NEITHER, NEITHER}},
	{.name = "empty_member_no_hints", .sizes = {8 * MiB, 8 * MiB, 0, 8 * MiB, 8 * MiB},
	    .reach = same(0), .mode = {S, S, NEITHER, S, S}},
	// The scan ends at the directory, after one chunk of each file
	// before it: the first file got its first run only.
	{.name = "pipe_and_directory", .sizes = {8 * MiB, 8 * MiB, 8 * MiB, PIPE, DIRECTORY},
	    .reach = {START_RUN, 8 * MiB, 8 * MiB, 0, 0}, .mode = {R, R, R, NEITHER, NEITHER}},
	// Where the device's largest request is known, each hint is one: on a
	// failing disk a request that fails takes no good pages beyond its
	// own with it. Longer or shorter than twice the readahead.
	{.name = "pieces_of_the_largest_request", .sizes = same(12 * MiB),
	    .largest_request = 1280 * K, .piece = 1280 * K},
	{.name = "pieces_of_a_request_below_the_readahead", .sizes = same(12 * MiB),
	    .readahead = MiB, .largest_request = 512 * K, .piece = 512 * K},
	// The first range of stripe 2 is asked for in pieces of 128 KiB;
	// its third fails.
	{.name = "failed_hint", .sizes = same(12 * MiB), .fail_stripe = 2, .fail_at = 3,
	    .reach = {WHOLE, WHOLE, 3 * 128 * K, WHOLE, WHOLE}, .mode = {R, R, S, R, R}},
	// The first hint fails on the file whose first run began the trial:
	// the trial is judged on the reads of the others, whose windows grow
	// to the widest.
	{.name = "trial_judged_past_a_failed_first_hint", .sizes = same(400 * MiB),
	    .warm_to = 22 * MiB + 3 * C, .fail_stripe = 0, .fail_at = 1,
	    .reach = {ANY, WHOLE, WHOLE, WHOLE, WHOLE}, .mode = {S, R, R, R, R}, .fills = true},
	// The first loss gives back what each file was asked for beyond its
	// cut window: another scan may have planned for the same room. The
	// last file's first run ends at 10 MiB, on its grid, inside the cut
	// window, and it has nothing to give back.
	{.name = "lost_page", .sizes = same(16 * MiB), .lose_stripe = 1, .lose_at = 6 * MiB,
	    .reasked = true, .given_back = 5},
	// A page gone where the rest of the MiB around it is cached went in no
	// reclaim of the memory the scan may use, but a reclaimer's that pages
	// out a few pages here and there: it is asked for again, and no window
	// is cut or given back ...
	{.name = "lone_page_gone_cuts_nothing", .sizes = same(100 * MiB), .lose_stripe = 1,
	    .lose_at = 6 * MiB, .lone_loss = true, .reasked = true},
	// ... nor holds the room narrower after it.
	{.name = "lone_page_gone_keeps_the_widest_window", .sizes = same(400 * MiB),
	    .lose_stripe = 1, .lose_at = 200 * MiB, .lone_loss = true, .reasked = true,
	    .regrows = true},
	// A page asked for that never came, as a file system may drop a
	// hint (cachestat shows it absent, not evicted): it is asked for
	// again, and no window is cut.
	{.name = "hint_dropped_asked_again", .sizes = same(400 * MiB), .lose_stripe = 1,
	    .lose_at = 6 * MiB, .absent_loss = true, .reasked = true, .fills = true},
	// The same through mincore, which shows a lost page as missing, as
	// it does one still being read or whose read failed: lost, where the
	// last page asked for has come in. Nothing is given back: a page
	// whose read failed, given back, is asked for and fails again.
	{.name = "lost_page_through_mincore", .sizes = same(16 * MiB), .lose_stripe = 1,
	    .lose_at = 6 * MiB, .mincore = true, .reasked = true},
	// Through mincore, a page missing whose read failed: taken for a
	// reclaim, it cuts the windows of 16 MiB to 8, but asked for again it
	// is still missing while the rest is in, and the cut is undone. It is
	// not asked for a third time.
	{.name = "cut_undone_for_a_failed_read", .sizes = same(40 * MiB), .memory = 5 * 22 * MiB,
	    .lose_stripe = 3, .lose_at = 6 * MiB, .lose_len = 256 * K, .failed_loss = true,
	    .mincore = true, .window = 16 * MiB, .reasked = true, .after_loss = 16 * MiB,
	    .refills = true},
	// ... also where the failed range is a whole MiB from the read: what is
	// asked for again then ends inside it, and is not in either, and no
	// second cut is made of it before the rest comes in.
	{.name = "cut_undone_for_a_failed_mib", .sizes = same(40 * MiB), .memory = 5 * 22 * MiB,
	    .lose_stripe = 3, .lose_at = 8 * MiB, .lose_len = MiB, .failed_loss = true,
	    .mincore = true, .window = 16 * MiB, .reasked = true, .after_loss = 16 * MiB,
	    .refills = true},
	// A page reclaimed cuts the windows of 16 MiB to 8; a read that fails
	// later, inside that event, made no cut, and undoes none: the windows
	// grow back from 8 as before.
	{.name = "failed_read_undoes_no_earlier_cut", .sizes = same(40 * MiB),
	    .memory = 5 * 22 * MiB, .lose_stripe = 1, .lose_too = 3, .lose_at = 6 * MiB,
	    .lose_too_at = 6 * MiB + 512 * K, .lose_len = 256 * K, .failed_too = true, .mincore = true,
	    .window = 16 * MiB, .reasked = true, .after_loss = 12 * MiB},
	// A limit lowered under the scan gives back what lay beyond the
	// narrowed windows; asked for again, a page lost there is a loss of its
	// own, not of the cut before the give-back, and cuts the windows to
	// the floor.
	{.name = "loss_after_a_give_back_cuts", .sizes = same(60 * MiB), .memory_later = 5 * 5 * MiB,
	    .memory_from = 7 * MiB, .lose_stripe = 1, .lose_too = 3, .lose_at = 6 * MiB,
	    .lose_too_at = 15 * MiB, .slow_disk = true, .reasked = true, .floored = true,
	    .back = true, .narrow = 2 * MiB, .narrow_from = 15 * MiB + C, .narrow_to = 16 * MiB,
	    .given_back = 10, .gives_back = 2},
	// Through cachestat a read that failed counts as cached: a page gone
	// again once asked for again was reclaimed again, a loss of its own,
	// and no cut is undone. Lost at each of four reads, the windows are
	// cut to the floor, and grow off it once the losses stop.
	{.name = "gone_again_through_cachestat_cuts_again", .sizes = same(40 * MiB),
	    .memory = 5 * 22 * MiB, .lose_stripe = 3, .lose_at = 6 * MiB, .lose_len = 256 * K,
	    .failed_loss = true, .window = 16 * MiB, .reasked = true, .floored = true,
	    .back = true, .given_back = 2},
	// A window of 8 MiB, halved by the loss, grows back; only the two
	// files whose runs, in their turns, reached beyond the half give back.
	{.name = "window_grows_back", .sizes = same(40 * MiB), .memory = 54 * MiB,
	    .lose_stripe = 1, .lose_at = 6 * MiB, .window = 8 * MiB, .reasked = true,
	    .regrows = true, .given_back = 2},
	// Windows of 2 MiB, and a page lost: every window cut below the
	// smallest keeps it, with the kernel's readahead back on.
	{.name = "lost_below_the_smallest_window", .sizes = same(16 * MiB), .memory = 17 * MiB,
	    .lose_stripe = 1, .lose_at = MiB, .mode = modes(S), .window = 2 * MiB,
	    .reasked = true, .floored = true},
	// ... and at a share of the smallest window, the floor is kept
	// across every later reading of the budget, which finds no more room.
	{.name = "floor_kept_across_budget_reads", .sizes = same(200 * MiB), .memory = 15 * MiB,
	    .lose_stripe = 1, .lose_at = MiB, .mode = modes(S), .window = 2 * MiB,
	    .reasked = true, .floored = true},
	// Windows of 4 MiB, and a page lost where each file holds 1 MiB: the
	// cut goes below the smallest window, to the floor, and the files stop
	// looking into their page cache; what is asked for again is still only
	// the MiB lost, not the rest of its run. The floor is a level: a run
	// later the window grows past it, and the readahead is random again.
	// One file, a run ahead in its turn, gives back the MiB beyond.
	{.name = "floor_and_the_way_back", .sizes = same(40 * MiB),
	    .memory = 27 * MiB, .lose_stripe = 1, .lose_at = 6 * MiB, .cached_each = MiB,
	    .window = 4 * MiB, .reasked = true, .floored = true, .back = true, .given_back = 1},
	// A page lost in one file cuts every file's window of 16 MiB to 8,
	// growing back to no more than 12.
	{.name = "lost_page_cuts_every_window", .sizes = same(40 * MiB), .memory = 5 * 22 * MiB,
	    .lose_stripe = 3, .lose_at = 6 * MiB, .window = 16 * MiB, .reasked = true,
	    .after_loss = 12 * MiB, .given_back = 2},
	// A second reclaim, later, cuts the windows again and gives nothing
	// back: that would drop the pages of a failed read too, and a range
	// that failed, asked for again, fails again.
	{.name = "second_reclaim_gives_nothing_back", .sizes = same(40 * MiB),
	    .memory = 5 * 22 * MiB, .lose_stripe = 3, .lose_too = 4, .lose_at = 6 * MiB,
	    .lose_too_at = 23 * MiB, .window = 16 * MiB, .reasked = true,
	    .after_loss = 12 * MiB, .given_back = 2},
	// One reclaim, seen in two files: the windows are cut once, and
	// grow back to 12 MiB, not to 6.
	{.name = "one_reclaim_cuts_once", .sizes = same(40 * MiB), .memory = 5 * 22 * MiB,
	    .lose_stripe = 3, .lose_too = 4, .lose_at = 6 * MiB, .window = 16 * MiB,
	    .reasked = true, .regrows = true, .after_loss = 12 * MiB, .given_back = 2},
	// The same with 10 MiB lost from 6 MiB on: what is asked for again
	// at once is what the cut window holds, 6 MiB; the rest as the reads
	// reach it.
	{.name = "lost_range_asked_again_within_the_cut_window", .sizes = same(40 * MiB),
	    .memory = 5 * 22 * MiB, .lose_stripe = 3, .lose_at = 6 * MiB, .cached_each = 8 * MiB,
	    .lose_len = 10 * MiB, .window = 16 * MiB, .reasked = true, .after_loss = 6 * MiB,
	    .given_back = 3},
	// A page lost in one file, and each file found to hold 8 MiB then:
	// every window is cut to its share of three quarters of that, 6 MiB,
	// and stays there.
	{.name = "lost_page_counted_room", .sizes = same(40 * MiB), .memory = 5 * 22 * MiB,
	    .lose_stripe = 3, .lose_at = 6 * MiB, .cached_each = 8 * MiB, .window = 16 * MiB,
	    .reasked = true, .after_loss = 6 * MiB, .given_back = 3},
	// The same with stripe 2 not counted: the room the other four hold is
	// shared among those four, 6 MiB each, not among all five.
	{.name = "counted_room_shared_by_the_counted", .sizes = same(40 * MiB),
	    .memory = 5 * 22 * MiB, .lose_stripe = 3, .lose_at = 6 * MiB, .cached_each = 8 * MiB,
	    .blind_stripe = 2, .mode = {R, R, S, R, R}, .window = 16 * MiB, .reasked = true,
	    .after_loss = 6 * MiB, .refills = true, .given_back = 3},
	// Counted wider than the windows, the room widens none.
	{.name = "lost_page_room_wider_than_the_windows", .sizes = same(40 * MiB),
	    .memory = 5 * 22 * MiB, .lose_stripe = 3, .lose_at = 6 * MiB,
	    .cached_each = 64 * MiB, .window = 16 * MiB, .reasked = true,
	    .after_loss = 16 * MiB},
	// Where a limit may be unseen, the window of 4 MiB doubles with
	// every run of stripe 0, each run as long as the doubled window; the
	// run of stripe 1 from 12 MiB, of 16, stops after its first 4, where
	// the page it reads next is lost, the window is cut to 3 MiB, and the
	// two files asked for beyond that give it back.
	{.name = "slow_start_stops_at_a_loss", .sizes = same(40 * MiB), .complete = false,
	    .lose_stripe = 1, .lose_at = 12 * MiB, .cached_each = 4 * MiB, .window = 16 * MiB,
	    .after_loss = 3 * MiB, .given_back = 2},
	// The same, with the page lost in the last file, found at its read
	// from 12 MiB while the others run 16 MiB ahead: the slow start looks
	// for a loss in every file, and all five give back.
	{.name = "slow_start_stops_at_a_loss_in_the_last_file", .sizes = same(40 * MiB),
	    .complete = false, .lose_stripe = 4, .lose_at = 12 * MiB, .cached_each = 4 * MiB,
	    .window = 16 * MiB, .after_loss = 3 * MiB, .given_back = 5},
	// Where a limit may be unseen and no page is lost, the window doubles
	// to the widest it may take there, once a read, each run as long as
	// its window: from 16 MiB ahead to 32, then 48, never to 48 at once,
	// and no further.
	{.name = "doubling_once_a_read", .sizes = same(400 * MiB), .complete = false,
	    .window = FIRST_WINDOW, .fills = true, .doubles = true},
	// The same with the first file cached: the window still grows, led
	// by the first file that is asked for.
	{.name = "doubling_past_a_warm_first_file", .sizes = same(400 * MiB), .complete = false,
	    .warm_stripe = 0, .reach = {0, WHOLE, WHOLE, WHOLE, WHOLE}, .window = FIRST_WINDOW,
	    .doubles = true},
	// Hints dearer than the disk stop after every file's first run ...
	{.name = "hints_dearer_than_the_disk", .sizes = same(16 * MiB), .cost_ns = 300000,
	    .reach = same(START_RUN), .mode = modes(S)},
	// ... but not for a first hint alone slower to give than the disk's
	// first answer, which is in once the hint returns: the read half a
	// run on shows the disk.
	{.name = "first_hint_slow_alone", .sizes = same(40 * MiB), .cost_ns = 300000,
	    .costs_from = C},
	// Hints that grow dearer than the disk as the scan goes stop there.
	{.name = "hints_dearer_later_stop", .sizes = same(224 * MiB), .costs_from = 16 * MiB,
	    .dearer_later = true, .reach = same(ANY), .mode = modes(S)},
	// ... also where the budget is read for a loss: nothing more is asked
	// for at that read, the lost page nor a run.
	{.name = "hints_dearer_later_stop_at_a_loss", .sizes = same(480 * MiB),
	    .lose_stripe = 1, .lose_at = 100 * MiB, .costs_from = 16 * MiB, .dearer_later = true,
	    .reach = same(ANY), .mode = modes(S), .given_back = 2},
	// Stopped, the hints are tried again a stretch of the scan later,
	// and lose again on the same disk ...
	{.name = "hints_tried_again_lose_again", .sizes = same(RETRY_HINTS + 400 * MiB),
	    .cost_ns = 300000, .reach = same(ANY), .mode = modes(S), .rejudged = true},
	// ... or win, on a disk that now seeks, and go on to the end.
	{.name = "hints_tried_again_win", .sizes = same(RETRY_HINTS + 160 * MiB),
	    .cost_ns = 300000, .costs_from = RETRY_HINTS, .rejudged = true},
	// ... where the file system skips the asynchronous part of a
	// readahead while it is behind (FUSE): the descriptor read through
	// the kernel's readahead meanwhile would have every later hint
	// skipped, so none is given on it.
	{.name = "hints_tried_again_where_readahead_state_skips_them",
	    .sizes = same(RETRY_HINTS + 160 * MiB), .cost_ns = 300000, .costs_from = RETRY_HINTS,
	    .skips_async = true, .rejudged = true},
	// A limit raised as the scan runs: the budget, read again, widens
	// the windows from 3 MiB to the widest.
	{.name = "limit_raised", .sizes = same(640 * MiB), .memory = 5 * 5 * MiB,
	    .memory_later = NONE, .memory_from = 60 * MiB, .fills = true, .narrow = 3 * MiB,
	    .narrow_to = 60 * MiB},
	// On a slow disk the budget is read each second, not only each
	// BUDGET_EVERY: a limit raised is taken up a few MiB on.
	{.name = "limit_raised_on_a_slow_disk", .sizes = same(100 * MiB), .memory = 5 * 5 * MiB,
	    .memory_later = NONE, .memory_from = 10 * MiB, .slow_disk = true, .narrow = 3 * MiB,
	    .narrow_to = 10 * MiB, .widened_by = 20 * MiB},
	// Lowered, it narrows them by the next reading of the budget, and what
	// lay beyond is given back.
	{.name = "limit_lowered", .sizes = same(200 * MiB), .memory_later = 5 * 5 * MiB,
	    .memory_from = 60 * MiB, .narrow = 3 * MiB, .narrow_from = 60 * MiB + BUDGET_EVERY + C,
	    .narrow_to = 200 * MiB, .given_back = 5},
	// Lowered below what holds the floor's window, the room closes:
	// nothing more is asked for, and the kernel's readahead reads.
	{.name = "limit_lowered_below_the_floor_closes", .sizes = same(200 * MiB),
	    .memory_later = 5 * MiB, .memory_from = 60 * MiB, .reach = same(ANY), .mode = modes(S),
	    .narrow = 0, .narrow_from = 60 * MiB + BUDGET_EVERY + C, .narrow_to = 200 * MiB,
	    .given_back = 5},
	// A member cached before the scan was never asked for: lowered, the
	// limit takes back from the others only.
	{.name = "limit_lowered_beside_a_member_cached_before", .sizes = same(200 * MiB),
	    .memory_later = 5 * 5 * MiB, .memory_from = 60 * MiB, .warm_stripe = 1,
	    .reach = {WHOLE, 0, WHOLE, WHOLE, WHOLE}, .narrow = 3 * MiB,
	    .narrow_from = 60 * MiB + BUDGET_EVERY + C, .narrow_to = 200 * MiB, .given_back = 4},
	// Where nothing can tell what is cached, the file is still asked
	// for, within a window that no unseen limit can take from it, and
	// keeps the kernel's own readahead.
	{.name = "cache_unknown_for_one_member", .sizes = same(12 * MiB), .complete = false,
	    .blind_stripe = 2, .mode = {R, R, S, R, R}},
};

// No two stripe files did it at one read: at, each file's read positions.
void expect_in_turn(const std::set<off_t> at[], const char *did)
{
	for (int i = 1; i < NSTRIPES; i++)
		for (off_t pos : at[i])
			for (int j = 0; j < i; j++)
				EXPECT_EQ(at[j].count(pos), 0u)
				    << "stripes " << j << " and " << i << " both " << did << " at " << pos;
}

class Hints : public testing::TestWithParam<HintCase> {
protected:
	void TearDown() override
	{
		for (auto fd : fdin)
			if (fd >= 0)
				close(fd);
		kernel = {};
	}

	// Lays out the set, scans it, and returns each stripe file's hints;
	// what it dropped once read, or at the scan's end, goes to drops.
	// Where HINTS_RECORD names a directory, each row's hints (stripe, read
	// position, range, advice) and looks into the page cache go to a file
	// of the row's name there: two builds' records, compared, show what a
	// change does to every row.
	void record(const std::string &dir)
	{
		std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
		std::replace(name.begin(), name.end(), '/', '_');
		std::ofstream out(dir + "/" + name);
		for (const hint &h : kernel.hints) {
			int stripe = static_cast<int>(std::find(fdin, fdin + NSTRIPES, h.fd) - fdin);
			out << stripe << ' ' << h.pos << ' ' << h.off << ' ' << h.len << ' ' << h.advice << '\n';
		}
		out << "looks " << kernel.cached_calls << " ranges " << kernel.range_looks << " bytes "
		    << kernel.range_bytes << '\n';
	}

	std::vector<std::vector<hint>> scan(const HintCase &c)
	{
		std::string base = (dir / "set").string();
		int writer = -1;
		for (int i = 0; i < NSTRIPES; i++) {
			std::string name = base + "-" + std::to_string(i);
			if (c.loop_devices) {
				auto back = dir / ("disk" + std::to_string(i));
				make_sparse(back, c.sizes[i]);
				loops.push_back(std::make_unique<Loop>(back));
				if (!loops.back()->attached())
					return {};
				std::filesystem::create_symlink(loops.back()->path(), name);
			} else if (c.sizes[i] == DIRECTORY) {
				mkdir(name.c_str(), 0755);
			} else if (c.sizes[i] == PIPE) {
				mkfifo(name.c_str(), 0644);
				writer = open(name.c_str(), O_RDWR);
				std::string chunk(C, 'p');
				EXPECT_EQ(write(writer, chunk.data(), C), C);
			} else {
				make_sparse(name, c.sizes[i]);
			}
		}
		kernel.memory = c.memory;
		kernel.memory_later = c.memory_later;
		kernel.memory_from = c.memory_from;
		kernel.failed_loss = c.failed_loss;
		kernel.failed_too = c.failed_too;
		kernel.costs_from = c.costs_from;
		kernel.skips_async = c.skips_async;
		kernel.drop_ns = c.drop_ns;
		if (c.slow_disk)
			kernel.read_ns = 4000000;
		if (c.dearer_later) {
			kernel.later_cost_ns = 300000;
			kernel.later_read_ns = 10000;
			kernel.later_seek_ns = 0;
		}
		kernel.complete = c.complete;
		kernel.warm = c.warm;
		kernel.warm_to = c.warm_to;
		kernel.holes = c.holes;
		kernel.follows = c.follows;
		kernel.other_from = c.other_from;
		kernel.other_to = c.other_to;
		kernel.separate_disks = c.separate_disks;
		kernel.readahead = c.readahead;
		kernel.largest_request = c.largest_request;
		kernel.blind_stripe = c.blind_stripe;
		kernel.fail_stripe = c.fail_stripe;
		kernel.fail_at = c.fail_at;
		kernel.lose[0] = c.lose_stripe;
		kernel.lose[1] = c.lose_too;
		kernel.lose_at[0] = c.lose_at;
		kernel.lose_at[1] = c.lose_too_at >= 0 ? c.lose_too_at : c.lose_at;
		kernel.cached_each = c.cached_each;
		kernel.lone_loss = c.lone_loss;
		kernel.lose_len = c.lose_len;
		kernel.absent_loss = c.absent_loss;
		kernel.warm_stripe = c.warm_stripe;
		kernel.mincore = c.mincore;
		if (c.cost_ns > 0) {
			kernel.cost_ns = c.cost_ns;
			kernel.read_ns = 10000;
			kernel.seek_ns = 0;
		}
		filename = base.c_str();
		EXPECT_EQ(open_stripes(), 1);
		if (writer >= 0)
			close(writer);
		std::size_t last_read = kernel.hints.size();
		std::string broken;
		while (load_stripes()) {
			last_read = kernel.hints.size();
			if (const char *why = lookahead_broken(); why && broken.empty())
				broken = why;
		}
		EXPECT_EQ(broken, "") << "the look-ahead's state after a chunk";
		if (const char *dir = std::getenv("HINTS_RECORD"))
			record(dir);
		std::vector<std::vector<hint>> each(NSTRIPES);
		drops.assign(NSTRIPES, {});
		const std::vector<hint> &all = kernel.hints;
		for (std::size_t k = 0; k < all.size(); k++) {
			const hint &h = all[k];
			bool dropped = h.advice == POSIX_FADV_DONTNEED &&
			    (h.off + h.len <= h.pos || k >= last_read);
			// Between the pieces of a hint: the next piece goes on where
			// the last piece before the drop ended.
			std::size_t before = k, after = k;
			while (before > 0 && all[before - 1].advice == POSIX_FADV_DONTNEED)
				before--;
			while (after < all.size() && all[after].advice == POSIX_FADV_DONTNEED)
				after++;
			bool in_hint = dropped && before > 0 && after < all.size() &&
			    all[before - 1].advice == POSIX_FADV_WILLNEED &&
			    all[after].advice == POSIX_FADV_WILLNEED && all[after].fd == all[before - 1].fd &&
			    all[after].off == all[before - 1].off + all[before - 1].len;
			for (int i = 0; i < NSTRIPES; i++) {
				if (h.fd != fdin[i])
					continue;
				(dropped ? drops : each)[i].push_back(h);
				if (dropped && k < last_read && !in_hint && h.len == TRAIL_BLOCK)
					dropped_at[i].insert(h.pos);
				if (dropped && k < last_read)
					(in_hint ? blocks_in_hints : blocks_at_reads)[i] += h.len / TRAIL_BLOCK;
			}
		}
		return each;
	}

	Scratch dir;
	std::vector<std::unique_ptr<Loop>> loops;
	std::vector<std::vector<hint>> drops;
	off_t blocks_in_hints[NSTRIPES] = {}, blocks_at_reads[NSTRIPES] = {};	// dropped before the end
	// The reads at which a file dropped a block, but the last, and but
	// between the pieces of a hint, where the thread waits on the disk
	// anyway. What the reads passed while the drops waited for hints is
	// dropped at once where they stop waiting (a cut, the hints stopped).
	std::set<off_t> dropped_at[NSTRIPES];
};

TEST_P(Hints, ReachWindowAndMode)
{
	const HintCase &c = GetParam();
	if (c.loop_devices && geteuid() != 0)
		GTEST_SKIP() << "loop devices need root";
	auto each = scan(c);
	if (c.loop_devices && (loops.empty() || !loops.back()->attached()))
		GTEST_SKIP() << "no loop device: " << (loops.empty() ? "" : loops.back()->why());
	off_t shortest = *std::min_element(c.sizes.begin(), c.sizes.end(),
	    [](off_t a, off_t b) { return b < 0 || (a >= 0 && a < b); });

	// The read at which some file was first asked for as far ahead as
	// any was: the room at its widest.
	off_t widest_ahead = 0, widest_at = shortest;
	for (int i = 0; i < NSTRIPES; i++)
		for (const hint &h : each[i])
			if (h.advice == POSIX_FADV_WILLNEED)
				widest_ahead = std::max(widest_ahead, h.off + h.len - h.pos);
	for (int i = 0; i < NSTRIPES; i++)
		for (const hint &h : each[i])
			if (h.advice == POSIX_FADV_WILLNEED && h.off + h.len - h.pos == widest_ahead)
				widest_at = std::min(widest_at, h.pos);

	int files_given_back = 0;
	Each asked_to{};	// how far each file was asked for
	for (int i = 0; i < NSTRIPES; i++) {
		SCOPED_TRACE("stripe " + std::to_string(i));
		bool loses = i == c.lose_stripe || i == c.lose_too;
		off_t lose_at = i == c.lose_too ? kernel.lose_at[1] : c.lose_at;
		off_t window = i == c.blind_stripe && !c.complete ? MIN_WINDOW : c.window;
		off_t end = c.warm_to;	// where the last range asked for ended
		off_t furthest = c.warm_to;	// how far the file has been asked for
		off_t widest = 0;	// after the lost page was asked for again
		off_t refilled = 0;	// the furthest ahead of its read once the page was lost
		off_t filled = 0;	// the furthest any hint reached ahead of its read
		off_t read_at = -1, ahead_then = 0, ahead_before = 0;	// that, at one read and the one before
		bool failed = false, stopped = false, went_back = false, rejudged = false,
		    random = false, stopped_once = false, reasked = false, given = false, widened = false;
		int mode = NEITHER, willneed = 0, asked_lost = 0, given_back = 0, skipped = 0;
		off_t longest = 0;	// of the hints given
		for (const hint &h : each[i]) {
			// After the read that found the loss, and the lost range
			// asked for again in that read, after the cut.
			bool asks_again = loses && h.pos == c.lose_at && h.off >= c.lose_at &&
			    h.off < c.lose_at + std::max(c.lose_len, MiB);
			if (c.after_loss > 0 && i != c.blind_stripe && h.advice == POSIX_FADV_WILLNEED &&
			    (h.pos > c.lose_at || asks_again) &&
			    h.pos <= c.lose_at + c.after_loss + C) {
				EXPECT_LE(h.off + h.len, h.pos + c.after_loss) << "a window not cut by the loss";
				refilled = std::max(refilled, h.off + h.len - h.pos);
			}
			if (h.advice == S && willneed > 0)
				stopped = true;
			if (h.advice == R && stopped) {
				stopped = false;
				went_back = true;
			}
			if (h.advice == R)
				random = true;
			if (h.advice == S && random)
				stopped_once = true;
			if (h.advice == S || h.advice == R)
				mode = h.advice;
			// Given back after a loss: only what was asked for, ahead of
			// the reads, and asked for again from there.
			if (h.advice == POSIX_FADV_DONTNEED) {
				EXPECT_FALSE(c.warm || i == c.warm_stripe || h.off < c.warm_to)
				    << "gave back what was cached before the scan";
				EXPECT_GE(h.off, h.pos) << "gave back what is being read";
				EXPECT_EQ(h.off + h.len, end) << "gave back what was not asked for";
				end = h.off;
				given_back++;
			}
			if (h.advice != POSIX_FADV_WILLNEED)
				continue;
			skipped += h.skipped;
			EXPECT_FALSE(failed) << "a hint given after one failed, at " << h.off;
			EXPECT_FALSE(stopped && !c.floored && !c.rejudged) << "a hint given after the hints stopped";
			// Tried again, the hints start at the read position.
			if (stopped_once && c.rejudged && !rejudged) {
				EXPECT_GE(h.pos, RETRY_HINTS) << "hints tried again before they were due";
				EXPECT_GE(h.off, end) << "tried again over what was asked for";
				EXPECT_LE(h.off, h.pos + C) << "tried again away from the read";
				rejudged = true;
				end = h.off;
			}
			widened = widened || (h.pos < c.widened_by && h.off + h.len - h.pos > c.narrow);
			if (h.pos >= c.narrow_from && h.pos < c.narrow_to) {
				EXPECT_LE(h.off + h.len, h.pos + c.narrow) << "a window wider than the budget";
			}
			if (stopped && c.floored) {
				EXPECT_LE(h.off + h.len, h.pos + MIN_WINDOW) << "more than the smallest window";
			}
			failed = i == c.fail_stripe && ++willneed == c.fail_at;
			if (i != c.fail_stripe)
				willneed++;
			EXPECT_GT(h.len, 0);
			EXPECT_EQ(h.off / c.piece, (h.off + h.len - 1) / c.piece) << "a hint across a piece's end";
			longest = std::max(longest, h.len);
			EXPECT_GE(h.off, h.pos) << "a hint behind the read position";
			EXPECT_LE(h.off + h.len, shortest) << "a hint past where the scan can go";
			EXPECT_LE(h.off + h.len, h.pos + window) << "a hint past the window";
			off_t ahead = h.off + h.len - h.pos;
			filled = std::max(filled, ahead);
			if (h.pos != read_at) {
				read_at = h.pos;
				ahead_before = ahead_then;
				ahead_then = 0;
			}
			ahead_then = std::max(ahead_then, ahead);
			// At its widest, a file's first run on its grid is shorter.
			if (c.doubles && ahead_before > 0 && h.pos <= widest_at) {
				EXPECT_LE(ahead_then, 2 * ahead_before)
				    << "asked for more than twice as far ahead as at the read before, at " << h.pos;
			}
			bool covers = loses && h.off <= lose_at && lose_at < h.off + h.len;
			if (covers && asked_lost++ > 0)
				reasked = true;
			// Twice, and once more for each time it was given back.
			EXPECT_LE(asked_lost, 1 + c.gives_back) << "a lost page asked for a third time";
			if (reasked)
				widest = std::max(widest, h.off + h.len - h.pos);
			// Each range starts where the last ended, but for a lost
			// page asked for again: from the read position, and no more
			// than a MiB past the range lost.
			if (loses && h.off < end && h.pos >= lose_at && h.pos < lose_at + std::max(c.lose_len, C)) {
				EXPECT_LE(h.off + h.len, std::min(end, h.pos + std::max(c.lose_len, MiB)))
				    << "asked for again more than was lost";
				continue;
			}
			// The first run given may start among the cached pages, no
			// further back than one run.
			if (!given && c.warm_to > 0) {
				EXPECT_LE(h.off, c.warm_to) << "a gap after the cached head";
				EXPECT_GE(h.off, c.warm_to - START_RUN) << "asked for what was cached";
				end = h.off;
			}
			if (!given && c.opens_late) {
				EXPECT_LE(h.off, h.pos + C) << "opened away from the read";
				end = h.off;
			}
			given = true;
			EXPECT_EQ(h.off, end) << "a gap or an overlap";
			end = h.off + h.len;
			furthest = std::max(furthest, end);
		}
		asked_to[i] = furthest;
		off_t reach = c.reach[i] == WHOLE ? shortest : c.reach[i];
		if (c.reach[i] != ANY) {
			EXPECT_EQ(furthest - c.warm_to, std::max(reach - c.warm_to, off_t{0}))
			    << "asked for up to " << furthest << ", not " << reach;
		}
		EXPECT_EQ(rejudged, c.rejudged) << "hints tried again";
		EXPECT_EQ(skipped, 0) << "hints given where the file system skips them";
		if (c.widened_by > 0) {
			EXPECT_TRUE(widened) << "the raised limit not taken up by " << c.widened_by;
		}
		EXPECT_EQ(mode, c.mode[i]) << "left in the wrong readahead mode";
		if (c.floored && i != c.blind_stripe) {
			EXPECT_EQ(went_back, c.back) << "the way back from the floor";
		}
		EXPECT_LE(given_back, c.gives_back) << "given back at a later cut too";
		if (longest > 0) {
			EXPECT_EQ(longest, c.piece) << "hints of another length than the kernel takes whole";
		}
		if (c.fills && i != c.fail_stripe) {
			EXPECT_EQ(filled, window) << "the window never filled";
		}
		if (c.refills && i != c.blind_stripe) {
			EXPECT_EQ(refilled, c.after_loss) << "the cut window never filled";
		}
		if (c.doubles && reach > 0) {
			EXPECT_GT(filled, window / 2) << "the window never doubled to its widest";
		}
		files_given_back += given_back;
		if (loses) {
			EXPECT_EQ(reasked, c.reasked) << "the lost page asked for again";
			if (c.regrows) {
				EXPECT_GT(widest, window / 2) << "the window never grew back";
			}
		}
	}
	EXPECT_EQ(files_given_back, c.given_back) << "files that gave back what lay beyond their windows";
	if (c.seeks > 0) {
		EXPECT_LE(kernel.seeks, c.seeks) << "the disk sought more often";
	}
	if (c.in_turn) {
		// From the read at which the room first reached its widest: while
		// it grows, each file's runs are the window.
		std::set<off_t> asked_at[NSTRIPES];
		for (int i = 0; i < NSTRIPES; i++)
			for (const hint &h : each[i])
				if (h.advice == POSIX_FADV_WILLNEED && h.pos > widest_at)
					asked_at[i].insert(h.pos);
		expect_in_turn(asked_at, "asked for");
	}

	// What the scan brought in is dropped once read, a whole block at a
	// time and each block once; what was cached before it stays. By the
	// scan's end nothing that it brought in is left.
	constexpr off_t B = TRAIL_BLOCK;
	off_t read_to = shortest / C * C / B * B;
	for (int i = 0; i < NSTRIPES; i++) {
		SCOPED_TRACE("stripe " + std::to_string(i));
		off_t kept_to = c.warm || c.holes || i == c.warm_stripe ? read_to :
		    (c.warm_to + B - 1) / B * B;
		bool trailed = c.sizes[i] > 0 && i != c.blind_stripe;
		off_t end = kept_to;
		off_t other_block = c.other_from / B * B, other_end = (c.other_to + B - 1) / B * B;
		for (const hint &h : drops[i]) {
			EXPECT_TRUE(h.off + h.len <= other_block || h.off >= other_end)
			    << "dropped another program's pages";
			EXPECT_TRUE(trailed) << "dropped what nothing could tell was the scan's";
			EXPECT_EQ(h.off % B, 0);
			EXPECT_EQ(h.len % B, 0);
			EXPECT_GE(h.off, kept_to) << "dropped what was cached before the scan";
			EXPECT_GE(h.off, end) << "dropped twice, or out of order";
			EXPECT_LT(h.off, c.sizes[i]) << "dropped past the file's end";
			if (h.off == end)
				end = h.off + h.len;
			if (end == other_block)
				end = other_end;
		}
		if (trailed) {
			EXPECT_GE(end, std::max(read_to, asked_to[i] / B * B))
			    << "left cached what the scan brought in";
		}
		if (c.drops_wait) {
			EXPECT_GT(blocks_in_hints[i], blocks_at_reads[i])
			    << "dropped at the reads, not while the hints wait on the disk";
		}
	}
	// The files drop in turn, not all at one read, but at the scan's end.
	expect_in_turn(dropped_at, "dropped");
	// Warm, two pages of each block looked at before the scan, and one
	// looked up for a lost page in each block read, no more: a warm scan
	// pays for every look.
	if (c.warm) {
		std::int64_t blocks = (c.sizes[0] + B - 1) / B;
		EXPECT_LE(kernel.range_looks, NSTRIPES * 2 * blocks);
		EXPECT_LE(kernel.cached_calls, NSTRIPES * (blocks + 1));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Hints, testing::ValuesIn(hint_cases),
    case_name<HintCase>);

}  // namespace
