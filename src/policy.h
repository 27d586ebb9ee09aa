// The look-ahead's decisions, each a pure function of its state and
// what was seen: the memory it may hold, the window and run that allows,
// the range to ask for at a read position, the room the files share and
// what moves it, whether hints pay, and which files share a disk.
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

// With memory to spare: 128 MiB ahead of each file, asked for in one
// run, some 0.9 s at 150 MB/s against a 10 ms seek to get there (1.1%;
// a run of 48 MiB paid 3%, and a scan of hours pays it every hour).
// Held wider, the pages a limit lowered under the scan takes back, read
// again (five windows: 4.5 s at 150 MB/s), cost more than the seeks that
// the longer runs save.
constexpr lookahead_policy SHARED_DEVICE{128 * MiB, 128 * MiB};

// The first window with memory to spare, doubled to the widest with the
// leading file's runs: at the start each file's first read waits for the
// first runs of the files before it, and four of the widest are 3.6 s at
// 150 MB/s. It is also the widest where a limit may lie unseen, as the
// room is probed until a page is lost: five of these fit 256M, and a
// limit takes back what overflows it.
constexpr off_t FIRST_WINDOW = 48 * MiB;

// The scan's first run, which shows whether hints pay on this disk, and
// the step by which a run is given while the room is not known: short,
// so that a disk that delivers faster than hints can be given has paid
// little for them when they stop, and a run that overflows an unseen
// limit loses little. It is also the first window where the room is not
// known.
constexpr off_t START_RUN = 4 * MiB;

// The smallest window: a run this short takes about as long to seek to
// as to read on a rotating disk, so cut below it the files keep it and
// the kernel's own readahead reads what they lose. It is also the window
// of a file whose lost pages nothing can show where a memory limit may
// lie beyond what the process can see: five of them fit any limit a scan
// can run under.
constexpr off_t MIN_WINDOW = 2 * MiB;

// The window that one file's share of the memory allows: the share in
// whole MiB, up to SHARED_DEVICE's window; 0 (no look-ahead) below
// MIN_WINDOW.
off_t share_window(std::uint64_t share);

// The run that a window is topped up by: the whole window. On a disk
// that seeks, the run is what pays for the seek. A window wider than its
// run would ask for the next run while the last is still being read; but
// under a memory limit the unread end of the last run is then older in
// the page cache than what the other files have read since, and is
// reclaimed before it.
lookahead_policy window_policy(off_t window);

// The policy of the turn-th of turns files that share a disk: the files'
// runs are asked for in turn, each file's ending a turns-th of a run
// before the last file's, not all at one read: a hint longer than the
// device's queue holds the scan's thread until its last requests are
// queued, and with every file's run due at the same read the thread came
// back to read (and drop) five runs' worth from the page cache with only
// the queue's last requests left to keep the disk busy. Each file's runs
// end on a grid of its own, so that the turns hold however the file's
// reads began. Where the run is the whole window the grid moves with the
// window, a shortened run (a seek) for each file each time: so turns is 0
// (no grid) but where the room is at its cap.
lookahead_policy in_turn(lookahead_policy policy, int turn, int turns);

// The memory the look-ahead may hold, in bytes, from what the process
// may still take: the tightest of its memory cgroups' limits less what
// they hold that cannot be reclaimed, and the machine's available
// memory; UINT64_MAX where neither is known. Three quarters of it, so
// that the process and the pages read and not yet dropped fit beside it.
std::uint64_t memory_budget(const memory_level levels[], int nlevels,
    std::uint64_t available);

// The budget is read again as the scan goes, as a limit can change: each
// BUDGET_EVERY of the scan, or each BUDGET_NS where it goes slower.
constexpr off_t BUDGET_EVERY = 64 * MiB;
constexpr std::int64_t BUDGET_NS = 1'000'000'000;

// A range of a file, [from, to); empty when from == to.
struct range {
	off_t from;
	off_t to;
};

// The next range to ask for, given the read position, how far the file
// has been asked for already, and how far the scan can go: a whole run
// once one fits into the window, or what is left of the file once a whole
// run would fit; asked for sooner, the last part would be held beside
// the unread end of the run before it, more than the window. With a
// phase, a run ends at the file's next run end: the last part of a file
// whose grid is not the file's end is a run (and a seek) of its own.
// Where the file's end lies within reach of pos, a run that would leave
// no more than a run of the file is asked for to the end: the rest would
// be a run (a seek) of its own, once the disk has gone on to other
// files, and where the room is below its cap the files' last runs would
// all be due at one read.
// Never before pos, never past pos + max(window, reach), never past end.
range next_range(off_t pos, off_t ahead, off_t end, const lookahead_policy &policy);

// The room in the page cache that the hinted files share, kept as TCP
// keeps its congestion window. Below the threshold the window doubles
// with each run of the leading file; from there it grows by a MiB a run,
// as TCP adds a segment a round trip, to no more than the cap: the
// budget's share, read again as the scan goes. A loss cuts window and
// threshold to what the files were seen to hold, once for each loss
// event; a cut that proves spurious is undone. Cut below MIN_WINDOW the
// room is at the floor: MIN_WINDOW, the kernel's readahead reading what
// is lost, until the window grows past it again.
// Where the budget cannot hold the floor's window for every file, the
// room is closed: nothing is asked for until a reading of the budget
// shows room for it.
// Invariants (room_broken): MIN_WINDOW <= window <= cap <=
// SHARED_DEVICE.window, and cap <= FIRST_WINDOW where held; thresh >=
// MIN_WINDOW; window == MIN_WINDOW at the floor; undo_window, where set,
// above window; closed only at the floor.
struct room_state {
	off_t window, thresh, cap;
	off_t undo_window, undo_thresh;	// before the last cut; 0: nothing to undo
	bool floor;
	bool probing;	// no loss has shown the room since the threshold last rose
	bool closed = false;
	bool held = false;	// a page lost alone: the cap FIRST_WINDOW at most
};

// What moves the room: a run of the leading file; a loss, with what each
// file was counted to hold (-1: not counted) and how far it can still
// reach (the scan's end); a cut shown to be spurious; the budget read
// again, with its share (share_window's), whether no limit can lie
// beyond what was seen (where one can, the cap is FIRST_WINDOW at most),
// and whether the floor's window fits it; a page lost alone, which
// holds the cap to FIRST_WINDOW for the rest of the scan: the pages that
// wait to be read are being taken a few at a time (by a reclaimer that
// pages out what it finds cold, as DAMON's does), each read again alone,
// and more of them the longer they wait. Held below the cap instead, the
// window would lose the files' turns.
enum class room_event { run, loss, spurious, budget, lone };
struct observation {
	off_t held = -1;
	off_t reach = SHARED_DEVICE.window;
	bool complete = false;
	bool fits = true;
};
room_state next_room(room_state r, room_event e, const observation &seen = {});
const char *room_broken(const room_state &r);

// What sizes a file's next run at a read: the room as the read leaves
// it, grown by a run where the file leads the lock-step (the first
// hinted file whose runs are asked for, not found cached: it reaches
// each run first) and no page was lost since the leading file's last
// run; the trial's short runs (START_RUN) until it is over; the smallest
// window for a file that nothing can look into where a limit may lie
// unseen (blind); the files' turns where the room is at its cap; and
// below it, the cap as the reach of a file's end, where the room is
// known (no limit can lie unseen) and no loss has shown it smaller, but
// for the run that moves the room: the leading file's runs grow the room
// to its cap, where the files take turns, and its end taken whole would
// leave the others' runs all due at one read.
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

// What became of a page before its read (page_look.h's page_lost): still
// there; never brought in, as a file system may drop a hint; gone alone;
// or reclaimed, with most of the MiB ahead of it.
enum class page_fate { kept, dropped, alone, reclaimed };

// What one file keeps of its losses: how far it was asked for at the last
// cut, the range last asked for again after a loss, and whether that
// loss made the last cut.
struct loss_memory {
	off_t cut;
	range again;
	bool again_cut;
};
// What a read at pos saw: the fate of its page; whether the file is
// looked into through mincore, and there, whether the last page of what
// was asked for again is in.
struct loss_seen {
	off_t pos;
	page_fate fate;
	bool mincore;
	bool again_in;
};
// What a loss asks for: nothing; the cut its loss made undone (through
// mincore a page asked for again and still missing once the rest of it
// is in failed to read: no loss of memory); what is lost from pos asked
// for again; or the room cut first, and then that. Only a reclaim cuts,
// and only where the page was asked for since the last cut (else it went
// in that event), or asked for again since; through mincore a page asked
// for again and still missing is being read or failed, no loss of its
// own. again_cut: whether the loss now asked for again made the last cut.
enum class loss_answer { none, undo, ask_again, cut };
struct loss_step {
	loss_answer answer;
	bool again_cut;
};
bool asked_again(const loss_memory &m, off_t pos);
loss_step answer_loss(const loss_memory &m, const loss_seen &seen);

// Whether the hints pay, from the CPU time spent giving them (so that
// waiting on a full device queue does not count), the CPU time of the
// scan's thread, and the scan's time, all since the hints began (less
// any wait for a CPU): not where the hints take more than half the time
// and the thread ran nine tenths of it. There the disk delivers faster
// than hints can be given, and the kernel's own readahead, which fills
// the page cache in large folios, is the better choice. Where the thread
// waits for the disk, what the hints cost overlaps the wait: the pages
// they bring in cost any reader as much.
bool hints_pay(std::int64_t hint_ns, std::int64_t cpu_ns, std::int64_t total_ns);

// The one judge of whether the hints go on, over one state (judgement)
// and what each read, or each reading of the budget, shows it.
//
// The first run is a trial (START_RUN): the first read of a page in it
// that was cold (the mark) shows what hints cost here; where they seem
// not to pay (hints_pay), the read half a run on (a hint slow to give
// finds the disk's first answer in); hints that do not pay there stop.
//
// After it, hints are judged by what they save: a stretch of the scan is
// timed the way it goes, then, once what one way left ahead is read
// (hints turned off, every file is first asked for as far as the
// furthest, so that all of them go on to the readahead at one read), an
// equal stretch the other way, and the scan goes on the way that was
// faster; the readahead must be faster by a twentieth to win, as a
// stretch is short and hints are what a seeking disk needs. The second
// stretch ends early, at a reading of the clock (the budget's), once the
// way it times has taken long enough to lose: on a disk that seeks, the
// readahead's stretch ran at a twentieth of the hints' pace, 6 s of a
// scan of 5 x 8 GiB at 300 MB/s. Hints are
// judged again at twice the offset they were last judged at, from
// JUDGE_HINTS; hints that lost are tried again each RETRY_HINTS.
//
// Until a stretch has shown them to win, hints also stop at a reading of
// the budget where they did not pay since the last, unless some read
// since was of a run found cached: reads of cached pages cost only their
// copy, and beside them the hints given for what lies beyond seem dear
// on any disk.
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
// that paid in the trial, judged again from JUDGE_HINTS; hints stopped at
// pos, tried again RETRY_HINTS on.
judgement hints_untried();
judgement trial_begun(off_t cold, off_t end);
judgement hints_started();
judgement hints_stopped(off_t pos);
// Whether the trial is over.
bool judged(const judgement &j);

// For each of n files, given the disk each lives on and whether it gets
// hints at all, whether another hinted file lives on the same disk.
void classify_devices(const dev_t disk[], const bool hinted[], int n,
    bool shared[]);

#endif
