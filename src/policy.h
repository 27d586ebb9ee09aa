// The look-ahead's decisions, each a pure function of its state and
// what was seen. CONTRIBUTING.md gives the reasons and figures.
#ifndef POLICY_H
#define POLICY_H

#include "kernel.h"

#include <cstdint>

#include <sys/types.h>

// How far ahead of the read position one file is held (window), and the
// run it is topped up by once a whole run is free.
struct lookahead_policy {
	off_t window;
	off_t run;
	off_t phase = -1;	// runs end phase short of multiples of run; -1: no grid
	off_t reach = 0;	// a file's end this far from the read is taken whole
};

constexpr off_t MiB = off_t{1} << 20;

// The widest window, asked for in one run: wider, what a limit lowered
// under the scan takes back, read again, costs more than the seeks the
// longer runs save.
constexpr lookahead_policy SHARED_DEVICE{128 * MiB, 128 * MiB};

// The first window where the limit is read (started wider, each file's
// first reads wait for the others' first runs); the widest where a
// limit may lie unseen.
constexpr off_t FIRST_WINDOW = 48 * MiB;

// The trial's run, the step of a run given while the room is probed,
// and the first window where a limit may lie unseen: short, so that
// stopped hints or a run that overflows the limit cost little.
constexpr off_t START_RUN = 4 * MiB;

// The smallest window, about as long to seek to as to read on a rotating
// disk: the floor of a cut, and the window of a blind file.
constexpr off_t MIN_WINDOW = 2 * MiB;

// The window one file's share of the memory allows: whole MiB, up to
// the widest; 0 (no look-ahead) below MIN_WINDOW.
off_t share_window(std::uint64_t share);

// A run is the whole window: the unread end of a run asked for sooner
// would be older in the page cache than what the other files read since,
// and reclaimed first.
lookahead_policy window_policy(off_t window);

// The turn-th of turns files on one disk: each file's runs end on a grid
// of its own, a turns-th of a run before the next file's, so that their
// runs are not all due at one read (a hint longer than the device's queue
// holds the thread until its last requests are queued). No grid where
// turns is 0: below the cap the run is the whole window, and a grid that
// moved with the window would shorten a run (a seek) of every file.
lookahead_policy in_turn(lookahead_policy policy, int turn, int turns);

// Three quarters of what the process may still take, so that the process
// and the pages read and not yet dropped fit beside it: the tightest of
// its cgroups' limits less what they hold that cannot be reclaimed, and
// the machine's available memory; UINT64_MAX where neither is known.
std::uint64_t memory_budget(const memory_level levels[], int nlevels,
    std::uint64_t available);

// The budget is read again each BUDGET_EVERY, or BUDGET_NS if sooner.
constexpr off_t BUDGET_EVERY = 64 * MiB;
constexpr std::int64_t BUDGET_NS = 1'000'000'000;

// A range of a file, [from, to); empty when from == to.
struct range {
	off_t from;
	off_t to;
};

// The next range to ask for at read position pos, the file asked for up
// to ahead: a whole run (ending on the phase's grid), or the file's
// last part, once a whole run fits into the window; asked for sooner, it
// would be held beside the unread end of the run before it. Where the
// file's end lies within reach, a run that would leave no more than a
// run (a seek of its own) takes it along. Never before pos, past
// pos + max(window, reach), or past end.
range next_range(off_t pos, off_t ahead, off_t end, const lookahead_policy &policy);

// The room in the page cache that the hinted files share, kept as TCP
// keeps its congestion window: doubled with each run of the leading
// file below the threshold, a MiB a run above it, up to the cap (the
// budget's share). A loss cuts window and threshold to what the files
// were seen to hold, once an event; a cut shown spurious is undone. Cut
// below MIN_WINDOW the room is at the floor, the kernel's readahead
// reading what is lost; where the budget cannot hold the floor for every
// file it is closed, and nothing is asked for.
// Invariants (room_broken): MIN_WINDOW <= window <= cap <=
// SHARED_DEVICE.window; thresh >=
// MIN_WINDOW; window == MIN_WINDOW at the floor; undo_window, where set,
// above window; closed only at the floor.
struct room_state {
	off_t window, thresh, cap;
	off_t undo_window, undo_thresh;	// before the last cut; 0: nothing to undo
	bool floor;
	bool probing;	// no loss has shown the room since the threshold last rose
	bool closed = false;
};

// What moves the room: a run of the leading file; a loss, with what each
// file was counted to hold (held, -1: not counted) and how far the scan
// can still reach; a cut shown spurious; the budget read again (its
// share as held; complete: no limit beyond what was seen, else the cap
// is FIRST_WINDOW at most; whether the floor fits). A page lost alone
// moves nothing: held narrower, the scan pays a seek each run for every
// hour left, and a reclaimer that pages out what looks cold still takes
// a page here and there.
enum class room_event { run, loss, spurious, budget };
struct observation {
	off_t held = -1;
	off_t reach = SHARED_DEVICE.window;
	bool complete = false;
	bool fits = true;
};
room_state next_room(room_state r, room_event e, const observation &seen = {});
const char *room_broken(const room_state &r);

// What sizes a file's next run: the room, grown by a run where the file
// leads (the first hinted file whose runs are asked for) and no page was
// lost since the last; START_RUN until the trial
// is over; MIN_WINDOW for a blind file; turns at the cap; below it, the
// cap as the reach of a file's end where the room is known and no loss
// showed it smaller, but not for the run that moves the room (the
// leader's end taken whole would leave the others' runs due at once).
struct run_seen {
	bool over;	// the trial is over
	bool leads;	// and no run of this read moved the room yet
	bool lost;
	bool blind;
	int turn, turns;	// this file's place among the hinted
	bool known = false;	// no limit can lie beyond what was seen
};
struct run_plan {
	room_state room;
	lookahead_policy policy;
	bool moves;	// the room moves with this file's run
};
run_plan plan_run(const room_state &room, const run_seen &seen);

// What became of a page before its read: still there; never brought in,
// as a file system may drop a hint; gone alone; or reclaimed, with most
// of the MiB ahead of it.
enum class page_fate { kept, dropped, alone, reclaimed };

// One file's losses: how far it was asked for at the last cut, the range
// last asked for again, and whether that loss made the last cut.
struct loss_memory {
	off_t cut;
	range again;
	bool again_cut;
};
// A read at pos: its page's fate; whether the file is looked into
// through mincore, and there whether the last page asked for again is in.
struct loss_seen {
	off_t pos;
	page_fate fate;
	bool mincore;
	bool again_in;
};
// What a loss asks for: nothing; the cut it made undone (through mincore,
// a page asked for again and missing once the rest is in failed to read);
// what is lost asked for again; or the room cut first. Only a reclaim of
// a page asked for since the last cut, or asked for again since, cuts;
// through mincore a page asked for again and missing is being read or
// failed. again_cut: whether the loss asked for again made the last cut.
enum class loss_answer { none, undo, ask_again, cut };
struct loss_step {
	loss_answer answer;
	bool again_cut;
};
bool asked_again(const loss_memory &m, off_t pos);
loss_step answer_loss(const loss_memory &m, const loss_seen &seen);

// Whether the hints pay, from the CPU time spent giving them (a wait on
// a full device queue is no cost), the thread's CPU time and the scan's
// time since they began: not where the hints take more than half the
// time and the thread ran nine tenths of it (the disk delivers faster
// than hints can be given).
bool hints_pay(std::int64_t hint_ns, std::int64_t cpu_ns, std::int64_t total_ns);

// The one judge of whether the hints go on. The first run is a trial:
// at the first read of a page that was cold in it (the mark), hints that
// do not pay are weighed again half a run on, and stop if they still do
// not. After it, a stretch is timed the way the scan goes, then (once
// what that way left ahead is read) an equal stretch the other way, and
// the scan goes on the faster way; the readahead must win by a
// twentieth. The second stretch ends early, at a clock reading, once its
// way has lost. Hints are judged at JUDGE_HINTS, then at twice the offset
// they were last judged at; hints that lost are tried again each
// RETRY_HINTS. Until a stretch has shown them to win, hints also stop at
// a reading of the budget where they did not pay since the last, unless
// a read since was of a run found cached.
constexpr off_t JUDGE_HINTS = 4096 * MiB;
constexpr off_t RETRY_HINTS = 1024 * MiB;
constexpr off_t STRETCH = 32 * MiB;

enum class judging { untried, trial, waiting, timing, switching, timing_other };
struct judgement {
	bool hints;	// the way the scan goes
	judging stage;
	off_t mark;	// the offset at which the stage ends
	off_t began;	// where the judgement began
	std::int64_t since_ns, took_ns;	// the stage's start; the first stretch's time
	bool proven;	// hints that won a stretch are not stopped for their cost
	off_t trial_end;	// where the trial ends, whatever the costs
};
struct judge_seen {
	off_t pos;	// the read's offset
	std::int64_t now_ns;
	off_t asked_to;	// how far the furthest file is asked for
	off_t read_to;	// how far the furthest file has been read
	bool pays = true;	// hints_pay over the costs since they restarted
	bool budget = false;	// a reading of the budget, not a read
	bool found_cached = false;	// a read since then was of a run found cached
};
judgement next_judgement(judgement j, const judge_seen &seen);
// Before the first hint; the trial, its first cold page at cold; hints
// that paid in the trial; hints stopped at pos.
judgement hints_untried();
judgement trial_begun(off_t cold, off_t end);
judgement hints_started();
judgement hints_stopped(off_t pos);
bool judged(const judgement &j);	// the trial is over

// For each of n files, given its disk and whether it gets hints at all,
// whether another hinted file lives on the same disk.
void classify_devices(const dev_t disk[], const bool hinted[], int n,
    bool shared[]);

#endif
